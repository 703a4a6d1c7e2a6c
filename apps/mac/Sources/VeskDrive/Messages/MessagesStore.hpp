// The user's Messages: the history read from a private copy of the Messages app's database
// (chat.db with its write-ahead log and shared memory), sending through one AppleScript handler,
// and watching the log for new messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/JSONValue.hpp"
#include "Platform/AppleScript.hpp"
#include "Platform/Clock.hpp"

namespace vesk {

// One row of the history. A message in several chats gives one record per chat, same `id`.
struct MessageRecord {
  std::string id;                       // the message's guid ("" when NULL)
  int64_t rowid = 0;                    // the message's ROWID
  std::string chat;                     // the chat's identifier ("" without a chat)
  std::optional<std::string> chatName;  // the chat's display name; absent when NULL or empty
  std::string who;                      // the handle's id ("" without a handle)
  WallTime when;
  std::string text;  // never empty
  bool fromMe = false;

  bool operator==(const MessageRecord&) const = default;

  // {"id", "chat", "who", "when" (wire date), "text", "from_me", "chat_name" (string or null)};
  // the row id is not part of it.
  JSONValue json() const;
};

// Thread-safe. Its end stops its watch (no callback begins after the destructor returns) and
// deletes its copy.
class MessagesStore final {
 public:
  using Callback = std::function<void(std::vector<MessageRecord> messages)>;

  // A store over a Messages folder (the one that holds chat.db); touches nothing on disk. The
  // clock times the watch's re-arm after its log file was deleted or replaced.
  explicit MessagesStore(std::filesystem::path folder, std::shared_ptr<Clock> clock = Clock::system());
  ~MessagesStore();
  MessagesStore(const MessagesStore&) = delete;
  MessagesStore& operator=(const MessagesStore&) = delete;

  // ~/Library/Messages.
  static std::filesystem::path defaultFolder();
  // Where the private copies go: one folder of this user's own, of mode 0700, "vesk-messages" in
  // the user's runtime folder ($XDG_RUNTIME_DIR) when there is one, else in the temporary folder
  // ($TMPDIR, else /tmp), where a folder of that name that another user made is refused; a
  // runtime or temporary folder whose path passes a link is none. Each copy is in a folder of
  // mode 0700 named "vesk-messages-" and a new UUID.
  static std::filesystem::path copyParent();
  // Every place copyParent() may name now or once a folder appears: the sandboxed shell hides
  // them all.
  static std::vector<std::filesystem::path> copyParents();
  static constexpr std::string_view copyPrefix = "vesk-messages-";

  // Whether chat.db can be opened for reading (the Full Disk Access probe).
  bool allowed() const;

  // The copied chat.db: made, or renewed when one of the three files changed, appeared or went
  // since the last copy. Throws denied "full_disk_access" when chat.db cannot be opened, and
  // the file system's error when the copy cannot be made (then no new copy folder is left).
  std::filesystem::path fresh();

  // The messages of a database file dated at or after `since` with a row id above `afterRow`,
  // newest first, at most `limit` rows before those without text are dropped. Throws failed
  // "messages database" when the file cannot be opened or read, "messages schema" when the
  // query does not fit its tables.
  static std::vector<MessageRecord> rows(const std::filesystem::path& database, WallTime since,
                                         int64_t afterRow, int64_t limit);

  // The query rows() runs: ?1 the bound since (storedOfDate), ?2 the row id to read after,
  // ?3 the limit.
  static std::string_view historyQuery();

  // A fresh copy, then the static search on it.
  std::vector<MessageRecord> search(std::string_view query, WallTime since, int64_t limit,
                                    const std::optional<std::string>& handle,
                                    const std::optional<std::string>& chat);
  // The 5000 newest messages of `database` since `since` that pass every given filter (text
  // ignoring case and diacritics; handle ignoring case, or by its trailing digits; chat by
  // identifier, or display name ignoring case), newest first, at most `limit` of them.
  static std::vector<MessageRecord> search(const std::filesystem::path& database, std::string_view query,
                                           WallTime since, int64_t limit,
                                           const std::optional<std::string>& handle,
                                           const std::optional<std::string>& chat);

  // The stored date: seconds when below 10,000,000,001, else nanoseconds, since 2001-01-01 UTC.
  static WallTime dateOfStored(int64_t stored);
  // The nanoseconds since 2001-01-01 UTC bound for `since`, held to -9e18 ... 9e18.
  static int64_t storedOfDate(WallTime since);

  // The AppleScript that sends, byte for byte; recipient and text reach it as arguments only.
  static const std::string& sendScript();
  // Sends one message: to a chat when `to` holds ";", else to that participant of the iMessage
  // account. Throws failed "bad message" (empty, or over 200 characters of recipient or 10,000
  // of text), failed "script", denied "automation", or failed "messages did not send".
  static void send(const std::string& to, const std::string& text,
                   const std::shared_ptr<platform::AppleScriptEngine>& engine =
                       platform::AppleScriptEngine::system());

  // Reports the messages that arrive from now on, in batches of at most 200, oldest first, on a
  // thread of its own; replaces a watch under way. Throws what fresh() and rows() throw.
  void watch(Callback callback);
  // Ends the watch, a re-arm still pending included. Does nothing when none runs.
  void stopWatching();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vesk
