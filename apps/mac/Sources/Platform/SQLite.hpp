// A thin layer over SQLite for the stand-ins that keep their data in a local database: opening
// the file with its tables, prepared statements and transactions. `Errors` turns SQLite's
// failures into the owning store's own errors:
//   [[noreturn]] static void cannotOpen(const std::string& reason);
//   [[noreturn]] static void failed(const std::string& reason);
//   [[noreturn]] static void textTooLong();
// and, optionally, a statement that cannot be prepared apart from the other failures:
//   [[noreturn]] static void cannotPrepare(const std::string& reason);
#pragma once

#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::platform::sqlite {

// Opens the database at `path`, making its folder and file when missing, and runs `schema`.
template <class Errors>
sqlite3* open(const std::filesystem::path& path, const char* schema) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 5000) != SQLITE_OK || sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string reason = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    Errors::cannotOpen(reason);
  }
  return db;
}

// Opens a database file that must exist, for reading and writing but without the create flag;
// a write-ahead log beside it is applied. Waits up to 5 s for a lock another connection holds.
template <class Errors>
sqlite3* openExisting(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 5000) != SQLITE_OK) {
    const std::string reason = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    Errors::cannotOpen(reason);
  }
  return db;
}

// Closes a connection when it goes.
struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

// One prepared statement with bound parameters, finalized when it goes.
template <class Errors>
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) != SQLITE_OK) {
      if constexpr (requires(const std::string& reason) { Errors::cannotPrepare(reason); }) {
        Errors::cannotPrepare(sqlite3_errmsg(db_));
      } else {
        fail();
      }
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text) {
    if (text.size() > INT_MAX) Errors::textTooLong();
    check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bindBlob(int index, std::string_view bytes) {
    if (bytes.size() > INT_MAX) Errors::textTooLong();
    check(sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value));
    return *this;
  }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    check(sqlite3_bind_null(statement_, index));
    return *this;
  }

  // True while there is a row to read.
  bool step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail();
    return false;
  }

  // Back to before the first step, for another run; the bindings stay.
  void reset() { sqlite3_reset(statement_); }

  bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  std::optional<int> optionalInt(int column) const {
    return isNull(column) ? std::nullopt : std::optional<int>(static_cast<int>(integer(column)));
  }
  std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size)) : std::string();
  }
  std::optional<std::string> optionalText(int column) const {
    return isNull(column) ? std::nullopt : std::optional<std::string>(text(column));
  }
  // The column's bytes as a blob, valid until the next step; empty for NULL.
  std::string_view blob(int column) const {
    const void* bytes = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(size)) : std::string_view();
  }

 private:
  [[noreturn]] void fail() const { Errors::failed(sqlite3_errmsg(db_)); }
  void check(int rc) const {
    if (rc != SQLITE_OK) fail();
  }
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an error.
template <class Errors>
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { Statement<Errors>(db, "BEGIN IMMEDIATE").step(); }
  ~Transaction() {
    if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    Statement<Errors>(db_, "COMMIT").step();
    committed_ = true;
  }

 private:
  sqlite3* db_;
  bool committed_ = false;
};

}  // namespace vesk::platform::sqlite
