#include "VeskDrive/Messages/MessagesStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "Base/Text.hpp"
#include "Platform/Encoding.hpp"
#include "Platform/FileWatcher.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Queues.hpp"
#include "Platform/SQLite.hpp"
#include "VeskDrive/Messages/TypedStream.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// The three files of the database, in the order they are stamped and copied.
constexpr std::array<const char*, 3> kDatabaseFiles = {"chat.db", "chat.db-wal", "chat.db-shm"};

// Seconds from 1970-01-01 to Apple's reference date, 2001-01-01 00:00 UTC.
constexpr int64_t kReferenceSeconds = 978'307'200;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// A stored date below this counts seconds, from it on nanoseconds.
constexpr int64_t kFirstNanosecondDate = 10'000'000'001;

// The rows the search reads before filtering, and the watcher reads per event.
constexpr int64_t kSearchRows = 5000;
constexpr int64_t kWatchRows = 200;

constexpr size_t kMaxRecipient = 200;
constexpr size_t kMaxText = 10'000;

// The Part's query, with the date of its filter and its order taken in one unit: a date stored
// in seconds counts as that many nanoseconds, so that it meets a "since" in nanoseconds.
constexpr std::string_view kQuery =
    "SELECT m.ROWID, m.guid, m.text, m.attributedBody, m.date, m.is_from_me, IFNULL(h.id, ''), "
    "IFNULL(c.chat_identifier, ''), c.display_name\n"
    "FROM message m\n"
    "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
    "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID\n"
    "LEFT JOIN chat c ON c.ROWID = cmj.chat_id\n"
    "WHERE (CASE WHEN m.date < 10000000001 THEN m.date * 1000000000 ELSE m.date END) >= ?1 AND m.ROWID > ?2\n"
    "ORDER BY (CASE WHEN m.date < 10000000001 THEN m.date * 1000000000 ELSE m.date END) DESC\n"
    "LIMIT ?3";

constexpr std::string_view kNewestRowQuery = "SELECT IFNULL(MAX(ROWID), 0) FROM message";

const std::string kSendScript =
    "on vesk_send(theTarget, theText)\n"
    "    tell application \"Messages\"\n"
    "        if theTarget contains \";\" then\n"
    "            send theText to chat id theTarget\n"
    "        else\n"
    "            set s to 1st account whose service type = iMessage\n"
    "            send theText to participant theTarget of s\n"
    "        end if\n"
    "    end tell\n"
    "end vesk_send";

// How the query's failures reach the verbs.
struct QueryErrors {
  [[noreturn]] static void cannotOpen(const std::string&) { throw VerbError(Why::failed, "messages database"); }
  [[noreturn]] static void cannotPrepare(const std::string&) { throw VerbError(Why::failed, "messages schema"); }
  // Stepping included: a row that cannot be read fails the whole query.
  [[noreturn]] static void failed(const std::string&) { throw VerbError(Why::failed, "messages database"); }
  [[noreturn]] static void textTooLong() { failed({}); }
};

using Statement = platform::sqlite::Statement<QueryErrors>;

// What tells one state of a file from another: its modification time, and (since Linux keeps
// those only to the clock tick) its size and identity.
struct FileStamp {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  off_t size = 0;
  ino_t inode = 0;
  dev_t device = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stampOf(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size, info.st_ino, info.st_dev};
}

bool canRead(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Without U+FFFC (the stand-in for an attachment) and the white space at both ends.
std::string cleaned(std::string text) {
  static constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";
  for (size_t at; (at = text.find(kObjectReplacement)) != std::string::npos;) {
    text.erase(at, kObjectReplacement.size());
  }
  return std::string(text::trimWhitespaceAndNewlines(text));
}

// The record of the statement's current row; absent for a row without text.
std::optional<MessageRecord> recordOf(const Statement& row) {
  std::string body = row.text(2);
  if (body.empty() && !row.isNull(3)) body = attributedBodyText(row.blob(3)).value_or(std::string());
  std::string text = cleaned(std::move(body));
  if (text.empty()) return std::nullopt;
  std::optional<std::string> chatName = row.optionalText(8);
  if (chatName && chatName->empty()) chatName.reset();
  return MessageRecord{
      .id = row.text(1),
      .rowid = row.integer(0),
      .chat = row.text(7),
      .chatName = std::move(chatName),
      .who = row.text(6),
      .when = MessagesStore::dateOfStored(row.integer(4)),
      .text = std::move(text),
      .fromMe = row.integer(5) != 0,
  };
}

// The highest message row id of the database; 0 when it has none.
int64_t newestRow(const fs::path& database) {
  const platform::sqlite::Connection db(platform::sqlite::openExisting<QueryErrors>(database));
  Statement statement(db.get(), kNewestRowQuery);
  return statement.step() ? statement.integer(0) : 0;
}

// The handle filter: the same text ignoring case, or the same trailing digits.
bool matchesHandle(const MessageRecord& record, const std::string& handle, const std::string& handleDigits) {
  if (text::equalIgnoringCase(record.who, handle)) return true;
  return !handleDigits.empty() && text::numberCharacters(record.who).ends_with(handleDigits);
}

bool matchesChat(const MessageRecord& record, const std::string& chat) {
  return record.chat == chat || (record.chatName && text::equalIgnoringCase(*record.chatName, chat));
}

}  // namespace

// --- MessageRecord ---

JSONValue MessageRecord::json() const {
  return JSONValue::object({
      {"id", id},
      {"chat", chat},
      {"who", who},
      {"when", Wire::iso(when)},
      {"text", text},
      {"from_me", fromMe},
      {"chat_name", chatName ? JSONValue(*chatName) : JSONValue(nullptr)},
  });
}

// --- The store's state, shared with the watcher's handlers and its pending re-arm ---

struct MessagesStore::State : std::enable_shared_from_this<State> {
  State(fs::path messagesFolder, std::shared_ptr<Clock> stateClock)
      : folder(std::move(messagesFolder)), clock(std::move(stateClock)) {}

  fs::path fresh();
  // Opens the log file and installs its watcher, unless the watch of `generation` has ended.
  void arm(const Callback& callback, uint64_t generation);
  void onEvent(platform::FileEvents events, const std::shared_ptr<platform::FileWatcher>& source,
               const Callback& callback, uint64_t generation);
  // Ends the watch under way and a pending re-arm, and begins a new generation whose watch
  // reports the rows after `startRow`; with `ending`, for good. Gives the new generation.
  uint64_t stop(bool ending, int64_t startRow = 0);
  // Whether the watch of `generation` is still the current one. Under `lock`.
  bool current(uint64_t generation) const { return !ended && generation == watchGeneration; }

  const fs::path folder;
  const std::shared_ptr<Clock> clock;

  std::mutex lock;
  std::optional<fs::path> copyDir;
  std::vector<std::optional<FileStamp>> copiedStamp;
  std::shared_ptr<platform::FileWatcher> watcher;
  int64_t lastRow = 0;
  // Each watch() and stop() begins a new generation: the handlers and re-arms of an older one
  // neither report nor arm.
  uint64_t watchGeneration = 0;
  std::shared_ptr<Timer> rearm;
  bool ended = false;
};

fs::path MessagesStore::State::fresh() {
  const fs::path database = folder / kDatabaseFiles[0];
  if (!canRead(database)) throw VerbError(Why::denied, "full_disk_access");
  std::vector<std::optional<FileStamp>> stamps;
  for (const char* name : kDatabaseFiles) stamps.push_back(stampOf(folder / name));

  std::lock_guard guard(lock);
  if (copyDir && copiedStamp == stamps) return *copyDir / kDatabaseFiles[0];
  std::error_code ignored;
  if (copyDir) fs::remove_all(*copyDir, ignored);

  const fs::path parent = copyParent();
  paths::ensurePrivateFolder(parent);
  const fs::path dir = parent / (std::string(copyPrefix) + encoding::uuidString());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    throw fs::filesystem_error("cannot make the copy folder", dir, std::error_code(errno, std::generic_category()));
  }
  try {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    for (const char* name : kDatabaseFiles) {
      const fs::path source = folder / name;
      if (fs::exists(source)) fs::copy_file(source, dir / name);
    }
  } catch (...) {
    // No part of the history stays behind; the old copy is gone already, so the next call copies.
    fs::remove_all(dir, ignored);
    throw;
  }
  copyDir = dir;
  copiedStamp = std::move(stamps);
  return dir / kDatabaseFiles[0];
}

void MessagesStore::State::arm(const Callback& callback, uint64_t generation) {
  {
    std::lock_guard guard(lock);
    if (!current(generation)) return;
  }
  // The handler learns its own source through this slot, filled before the source resumes.
  auto self = std::make_shared<std::weak_ptr<platform::FileWatcher>>();
  using namespace platform::fileEvent;
  auto source = platform::FileWatcher::open(
      folder / kDatabaseFiles[1], write | extend | deleted | renamed,
      [weak = weak_from_this(), self, callback, generation](platform::FileEvents events) {
        if (auto state = weak.lock()) state->onEvent(events, self->lock(), callback, generation);
      });
  if (!source) return;  // no log file: no watch, and no retry
  *self = source;

  // A re-arm replaces the source that cancelled itself when its file went: its handler may still
  // be reading, so it is waited out first and two never report at once. Meanwhile it stays in
  // `watcher`, where a stop finds it.
  std::shared_ptr<platform::FileWatcher> previous;
  {
    std::lock_guard guard(lock);
    previous = watcher;
  }
  if (previous) previous->cancel();
  {
    std::lock_guard guard(lock);
    if (current(generation)) {
      watcher = source;
      source->resume();
      return;
    }
  }
  source->cancel();
}

void MessagesStore::State::onEvent(platform::FileEvents events,
                                   const std::shared_ptr<platform::FileWatcher>& source,
                                   const Callback& callback, uint64_t generation) {
  if (source && (events & (platform::fileEvent::deleted | platform::fileEvent::renamed))) {
    // The log was removed or replaced: watch the file under its name again a second later.
    source->cancel();
    std::lock_guard guard(lock);
    if (current(generation)) {
      rearm = clock->schedule(std::chrono::seconds(1), WorkerPool::shared(),
                              [weak = weak_from_this(), callback, generation] {
                                if (auto state = weak.lock()) state->arm(callback, generation);
                              });
    }
  }
  int64_t after = 0;
  {
    std::lock_guard guard(lock);
    if (!current(generation)) return;
    after = lastRow;
  }
  std::vector<MessageRecord> found;
  try {
    found = rows(fresh(), WallTime::min(), after, kWatchRows);
  } catch (const VerbError&) {
    return;  // dropped; lastRow stays, so the next event reads these rows again
  } catch (const std::system_error&) {
    return;  // the copy could not be made: dropped as well
  }
  if (found.empty()) return;
  {
    std::lock_guard guard(lock);
    if (!current(generation)) return;
    for (const MessageRecord& record : found) lastRow = std::max(lastRow, record.rowid);
  }
  std::reverse(found.begin(), found.end());
  callback(std::move(found));
}

uint64_t MessagesStore::State::stop(bool ending, int64_t startRow) {
  std::shared_ptr<platform::FileWatcher> source;
  std::shared_ptr<Timer> pending;
  uint64_t generation = 0;
  {
    std::lock_guard guard(lock);
    generation = ++watchGeneration;
    if (ending) ended = true;
    lastRow = startRow;
    source = std::exchange(watcher, nullptr);
    pending = std::exchange(rearm, nullptr);
  }
  if (pending) pending->cancel();
  if (source) source->cancel();  // waits out a handler under way
  return generation;
}

// --- MessagesStore ---

MessagesStore::MessagesStore(fs::path folder, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>(std::move(folder), std::move(clock))) {}

MessagesStore::~MessagesStore() {
  state_->stop(true);
  std::lock_guard guard(state_->lock);
  std::error_code ignored;
  if (state_->copyDir) fs::remove_all(*state_->copyDir, ignored);
  state_->copyDir.reset();
}

fs::path MessagesStore::defaultFolder() { return paths::home() / "Library" / "Messages"; }

std::vector<fs::path> MessagesStore::copyParents() {
  std::vector<fs::path> parents;
  // The runtime folder is the user's alone from the start: no one else can make this one first.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    parents.push_back(fs::path(runtime) / "vesk-messages");
  }
  if (const char* temporary = std::getenv("TMPDIR"); temporary && *temporary == '/') {
    parents.push_back(fs::path(temporary) / "vesk-messages");
  }
  parents.push_back(fs::path("/tmp") / "vesk-messages");
  return parents;
}

fs::path MessagesStore::copyParent() {
  // Only a folder that exists and is reached through no link: one that appears later, or a link
  // on the way that is changed, would take the copies where a command run meanwhile may look.
  const std::vector<fs::path> parents = copyParents();
  for (const fs::path& parent : parents) {
    const fs::path folder = parent.parent_path();
    std::error_code error;  // a folder that cannot be examined is none
    const fs::path real = fs::canonical(folder, error);
    if (!error && fs::is_directory(real, error) && real == (folder / "").lexically_normal().parent_path()) return parent;
  }
  return parents.back();
}

bool MessagesStore::allowed() const { return canRead(state_->folder / kDatabaseFiles[0]); }

fs::path MessagesStore::fresh() { return state_->fresh(); }

WallTime MessagesStore::dateOfStored(int64_t stored) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMaxSeconds = kMax / kNanosecondsPerSecond;
  int64_t nanoseconds = 0;
  if (stored < kFirstNanosecondDate) {
    if (stored > kMaxSeconds - kReferenceSeconds) {
      nanoseconds = kMax;
    } else if (stored < -kMaxSeconds - kReferenceSeconds) {
      nanoseconds = -kMax;
    } else {
      nanoseconds = (stored + kReferenceSeconds) * kNanosecondsPerSecond;
    }
  } else {
    constexpr int64_t kReferenceNanoseconds = kReferenceSeconds * kNanosecondsPerSecond;
    nanoseconds = stored > kMax - kReferenceNanoseconds ? kMax : stored + kReferenceNanoseconds;
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(nanoseconds)));
}

int64_t MessagesStore::storedOfDate(WallTime since) {
  const double t =
      std::chrono::duration<double>(since.time_since_epoch()).count() - static_cast<double>(kReferenceSeconds);
  if (t <= -9e9) return -9'000'000'000'000'000'000;
  return static_cast<int64_t>(std::min(t, 9e9) * 1e9);
}

std::string_view MessagesStore::historyQuery() { return kQuery; }

std::vector<MessageRecord> MessagesStore::rows(const fs::path& database, WallTime since, int64_t afterRow,
                                               int64_t limit) {
  const platform::sqlite::Connection db(platform::sqlite::openExisting<QueryErrors>(database));
  Statement statement(db.get(), kQuery);
  statement.bind(1, storedOfDate(since)).bind(2, afterRow).bind(3, limit);
  std::vector<MessageRecord> records;
  while (statement.step()) {
    if (auto record = recordOf(statement)) records.push_back(std::move(*record));
  }
  return records;
}

std::vector<MessageRecord> MessagesStore::search(std::string_view query, WallTime since, int64_t limit,
                                                 const std::optional<std::string>& handle,
                                                 const std::optional<std::string>& chat) {
  return search(fresh(), query, since, limit, handle, chat);
}

std::vector<MessageRecord> MessagesStore::search(const fs::path& database, std::string_view query,
                                                 WallTime since, int64_t limit,
                                                 const std::optional<std::string>& handle,
                                                 const std::optional<std::string>& chat) {
  const std::string_view trimmed = text::trimWhitespace(query);
  const std::string needle = trimmed.empty() ? std::string() : text::fold(trimmed);
  const std::string handleDigits = handle ? text::numberCharacters(*handle) : std::string();
  std::vector<MessageRecord> kept;
  for (MessageRecord& record : rows(database, since, 0, kSearchRows)) {
    if (static_cast<int64_t>(kept.size()) >= limit) break;
    if (!trimmed.empty() && text::fold(record.text).find(needle) == std::string::npos) continue;
    if (handle && !matchesHandle(record, *handle, handleDigits)) continue;
    if (chat && !matchesChat(record, *chat)) continue;
    kept.push_back(std::move(record));
  }
  return kept;
}

const std::string& MessagesStore::sendScript() { return kSendScript; }

void MessagesStore::send(const std::string& to, const std::string& text,
                         const std::shared_ptr<platform::AppleScriptEngine>& engine) {
  const size_t recipientLength = text::graphemeCount(to);
  const size_t textLength = text::graphemeCount(text);
  if (recipientLength == 0 || recipientLength > kMaxRecipient || textLength == 0 || textLength > kMaxText) {
    throw VerbError(Why::failed, "bad message");
  }
  // Made and compiled anew for every message.
  auto compiled = engine->compile(kSendScript);
  auto* script = std::get_if<std::shared_ptr<platform::CompiledScript>>(&compiled);
  if (!script || !*script) throw VerbError(Why::failed, "script");

  using platform::AEDesc;
  platform::AppleEvent event{.eventClass = platform::ae::appleScriptSuite,
                             .eventID = platform::ae::subroutineEvent,
                             .parameters = {}};
  event.parameters.emplace(platform::ae::subroutineName, AEDesc::text("vesk_send"));
  event.parameters.emplace(platform::ae::directObject, AEDesc::list({AEDesc::text(to), AEDesc::text(text)}));
  const platform::ScriptOutcome outcome = (*script)->execute(event);
  if (const auto* error = std::get_if<platform::ScriptError>(&outcome)) {
    if (error->number == platform::errors::notAllowed) throw VerbError(Why::denied, "automation");
    throw VerbError(Why::failed, "messages did not send");
  }
}

void MessagesStore::watch(Callback callback) {
  // Only what arrives from now on is reported: the watch begins after the newest row there is.
  const int64_t newest = newestRow(state_->fresh());
  // A watch under way ends here, also when no new one can be armed.
  const uint64_t generation = state_->stop(false, newest);
  state_->arm(callback, generation);
}

void MessagesStore::stopWatching() { state_->stop(false); }

}  // namespace vesk
