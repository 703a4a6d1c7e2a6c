// A Messages database made by the tests and the benchmark, as the Messages app keeps it: chat.db
// in write-ahead-log mode with the tables and columns the history query reads (and a few more),
// written through one connection that stays open, with the automatic checkpoint off so that new
// rows stay in chat.db-wal. Header-only, for the benchmark programs too.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/SQLite.hpp"

namespace vesk::testing {

// An archived NSAttributedString holding `text`, in the typedstream layout Messages writes: the
// stream header, the class chain NSAttributedString < NSObject, the string object of class
// NSString < NSObject with its "+" (UTF-8 bytes) type and length, then the attribute run.
// `lengthOverride` writes another length field (its bytes as they are) in place of the real one.
inline std::string typedStreamBody(std::string_view text,
                                   std::optional<std::string> lengthOverride = std::nullopt) {
  using namespace std::string_literals;
  std::string out =
      "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00\x84\x84\x08NSObject\x00\x85"
      "\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+"s;
  // Integers from -110 to 127 take one byte; others 0x81 and 16 bits, or 0x82 and 32 bits.
  const auto integer = [](size_t n) {
    std::string field;
    if (n < 0x80) return std::string(1, static_cast<char>(n));
    const size_t width = n < 0x8000 ? 2 : 4;
    field.push_back(static_cast<char>(width == 2 ? 0x81 : 0x82));
    for (size_t i = 0; i < width; ++i) field.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return field;
  };
  out += lengthOverride ? *lengthOverride : integer(text.size());
  out += text;
  out += "\x86\x84\x02iI\x01"s + integer(text.size()) +
         "\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x01\x92\x84\x96\x96\x1d__kIMMessagePartAttributeName"
         "\x86\x92\x84\x84\x84\x08NSNumber\x00\x84\x84\x07NSValue\x00\x94\x84\x01*\x84\x9b\x9b\x00\x86\x86\x86"s;
  return out;
}

class ChatDatabase {
 public:
  struct Errors {
    [[noreturn]] static void cannotOpen(const std::string& reason) { throw std::runtime_error("open: " + reason); }
    [[noreturn]] static void failed(const std::string& reason) { throw std::runtime_error("sqlite: " + reason); }
    [[noreturn]] static void textTooLong() { failed("text too long"); }
  };
  using Statement = platform::sqlite::Statement<Errors>;

  struct Message {
    std::string guid;
    std::optional<std::string> text;
    std::optional<std::string> body;  // the attributedBody blob
    int64_t date = 0;                 // as stored: seconds or nanoseconds since 2001
    int64_t handle = 0;               // a handle's row id; 0 for none
    bool fromMe = false;
    std::vector<int64_t> chats;       // the chats' row ids
  };

  static constexpr const char* kSchema = R"sql(
    PRAGMA journal_mode = WAL;
    CREATE TABLE IF NOT EXISTS handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL,
      country TEXT, service TEXT NOT NULL DEFAULT 'iMessage', uncanonicalized_id TEXT,
      person_centric_id TEXT, UNIQUE (id, service));
    CREATE TABLE IF NOT EXISTS chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
      style INTEGER, state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT,
      service_name TEXT, room_name TEXT, display_name TEXT, is_archived INTEGER DEFAULT 0);
    CREATE TABLE IF NOT EXISTS message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
      text TEXT, replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT,
      country TEXT, attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0, service TEXT,
      account TEXT, error INTEGER DEFAULT 0, date INTEGER, date_read INTEGER, date_delivered INTEGER,
      is_delivered INTEGER DEFAULT 0, is_finished INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0,
      is_read INTEGER DEFAULT 0, cache_has_attachments INTEGER DEFAULT 0);
    CREATE TABLE IF NOT EXISTS chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
      message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0,
      PRIMARY KEY (chat_id, message_id));
    CREATE INDEX IF NOT EXISTS chat_message_join_idx_message_id_only ON chat_message_join (message_id);
    CREATE INDEX IF NOT EXISTS message_idx_handle ON message (handle_id, date);
  )sql";

  // Makes the folder and chat.db (or opens the one there), checkpoints off.
  explicit ChatDatabase(const std::filesystem::path& folder) : path_(folder / "chat.db") { open(); }
  ~ChatDatabase() { close(); }
  ChatDatabase(const ChatDatabase&) = delete;
  ChatDatabase& operator=(const ChatDatabase&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Closing the last connection checkpoints the log into chat.db and deletes chat.db-wal.
  void close() {
    insertMessage_.reset();
    insertJoin_.reset();
    db_.reset();
  }
  void open() {
    if (db_) return;
    db_.reset(platform::sqlite::open<Errors>(path_, kSchema));
    exec("PRAGMA wal_autocheckpoint = 0");
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string reason = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error("sqlite: " + reason);
    }
  }

  int64_t addHandle(const std::string& id) {
    Statement(db_.get(), "INSERT INTO handle (id) VALUES (?1)").bind(1, std::string_view(id)).step();
    return sqlite3_last_insert_rowid(db_.get());
  }

  int64_t addChat(const std::string& identifier, const std::optional<std::string>& displayName = std::nullopt) {
    Statement(db_.get(), "INSERT INTO chat (guid, chat_identifier, display_name) VALUES (?1, ?2, ?3)")
        .bind(1, std::string_view("iMessage;-;" + identifier))
        .bind(2, std::string_view(identifier))
        .bind(3, displayName)
        .step();
    return sqlite3_last_insert_rowid(db_.get());
  }

  // The message's row id.
  int64_t add(const Message& message) {
    if (!insertMessage_) {
      insertMessage_ = std::make_unique<Statement>(
          db_.get(),
          "INSERT INTO message (guid, text, attributedBody, date, handle_id, is_from_me) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      insertJoin_ = std::make_unique<Statement>(
          db_.get(), "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, ?3)");
    }
    Statement& insert = *insertMessage_;
    insert.bind(1, std::string_view(message.guid)).bind(2, message.text).bind(4, message.date);
    insert.bind(5, message.handle).bind(6, int64_t{message.fromMe});
    if (message.body) {
      insert.bindBlob(3, *message.body);
    } else {
      insert.bind(3, std::optional<int64_t>());
    }
    insert.step();
    insert.reset();
    const int64_t rowid = sqlite3_last_insert_rowid(db_.get());
    for (const int64_t chat : message.chats) {
      insertJoin_->bind(1, chat).bind(2, rowid).bind(3, message.date).step();
      insertJoin_->reset();
    }
    return rowid;
  }

  // A stored date in nanoseconds since 2001-01-01, or in seconds.
  static int64_t nanoseconds(WallTime time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() -
           978'307'200LL * 1'000'000'000;
  }
  static int64_t seconds(WallTime time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count() - 978'307'200LL;
  }

 private:
  std::filesystem::path path_;
  platform::sqlite::Connection db_;
  std::unique_ptr<Statement> insertMessage_;
  std::unique_ptr<Statement> insertJoin_;
};

}  // namespace vesk::testing
