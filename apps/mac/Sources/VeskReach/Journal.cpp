#include "VeskReach/Journal.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "Platform/Encoding.hpp"
#include "Platform/Paths.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// A stored result larger than this, as JSON, is replaced by {"truncated": true}.
constexpr size_t maxStoredResultBytes = 64'000;

// --- Reading records ---

const JSONValue* member(const JSONValue& object, std::string_view key) {
  const JSONValue* v = object[key];
  return v && !v->isNull() ? v : nullptr;  // null reads as absent
}

std::string requiredText(const JSONValue& object, std::string_view key) {
  const JSONValue* v = member(object, key);
  if (!v || !v->asString()) throw RecordError("journal: \"" + std::string(key) + "\" must be a string");
  return *v->asString();
}

std::optional<std::string> optionalMemberText(const JSONValue& object, std::string_view key) {
  const JSONValue* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->asString()) throw RecordError("journal: \"" + std::string(key) + "\" must be a string");
  return *v->asString();
}

std::optional<WallTime> optionalDate(const JSONValue& object, std::string_view key) {
  auto text = optionalMemberText(object, key);
  if (!text) return std::nullopt;
  auto date = Wire::date(*text);
  if (!date) throw RecordError("journal: \"" + std::string(key) + "\" is not a date");
  return date;
}

WallTime requiredDate(const JSONValue& object, std::string_view key) {
  auto date = optionalDate(object, key);
  if (!date) throw RecordError("journal: \"" + std::string(key) + "\" is missing");
  return *date;
}

// --- Lines ---

// One line of the file, as read: any of the four members may stand on any line.
struct Line {
  std::string kind;  // "entry", "undone" or anything else
  std::optional<JournalEntry> entry;
  std::optional<std::string> id;
  std::optional<WallTime> at;
};

std::optional<Line> readLine(std::string_view piece) {
  try {
    JSONValue json = JSONValue::parse(piece);
    if (!json.asObject()) return std::nullopt;
    Line line{requiredText(json, "k"), std::nullopt, optionalMemberText(json, "id"),
              optionalDate(json, "at")};
    if (const JSONValue* entry = member(json, "entry")) line.entry = JournalEntry::fromJSON(*entry);
    return line;
  } catch (const JSONError&) {
    return std::nullopt;
  } catch (const RecordError&) {
    return std::nullopt;
  }
}

// Calls `fn` with each non-empty piece of the text between line feeds.
template <class F>
void forEachPiece(std::string_view text, F fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    if (!piece.empty()) fn(piece);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Adds every JSON string of the form of an entry id ("j_" and 8 lowercase hex digits) in the
// text. That takes in the id of every entry line, and more: a few ids that could have been used
// are avoided, which costs nothing, while the scan is far cheaper than reading the lines as JSON.
void learnIdsIn(std::string_view text, std::unordered_set<std::string>& ids) {
  constexpr size_t idLength = 10;  // j_ and 8 digits
  auto isDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (size_t at = text.find("\"j_"); at != std::string_view::npos; at = text.find("\"j_", at + 1)) {
    if (text.size() - at < idLength + 2 || text[at + idLength + 1] != '"') continue;
    std::string_view id = text.substr(at + 1, idLength);
    if (std::all_of(id.begin() + 2, id.end(), isDigit)) ids.emplace(id);
  }
}

}  // namespace

// --- JournalEntry ---

JournalEntry::JournalEntry(std::string id_, WallTime at_, std::optional<std::string> askId_,
                           std::string verb_, std::string summary_,
                           std::optional<UndoAction> undo_)
    : id(std::move(id_)),
      at(at_),
      askId(std::move(askId_)),
      verb(std::move(verb_)),
      summary(std::move(summary_)),
      undo(std::move(undo_)) {}

bool JournalEntry::undoable() const { return undo.has_value() && !undoneAt.has_value(); }

JournalRef JournalEntry::ref() const { return JournalRef{id, summary, undoable()}; }

JSONValue JournalEntry::toJSON() const {
  JSONObject object;
  object.set("id", id);
  object.set("at", Wire::iso(at));
  if (askId) object.set("askId", *askId);
  object.set("verb", verb);
  object.set("ok", ok);
  object.set("summary", summary);
  if (undo) object.set("undo", undo->toJSON());
  if (undoneAt) object.set("undoneAt", Wire::iso(*undoneAt));
  if (answer) object.set("answer", answer->toJSON());
  return object;
}

JournalEntry JournalEntry::fromJSON(const JSONValue& json) {
  if (!json.asObject()) throw RecordError("journal: an entry must be an object");
  std::optional<UndoAction> undo;
  if (const JSONValue* u = member(json, "undo")) undo = UndoAction::fromJSON(*u);
  JournalEntry entry(requiredText(json, "id"), requiredDate(json, "at"), optionalMemberText(json, "askId"),
                     requiredText(json, "verb"), requiredText(json, "summary"), std::move(undo));
  const JSONValue* ok = member(json, "ok");
  if (!ok || !ok->asBool()) throw RecordError("journal: \"ok\" must be true or false");
  entry.ok = *ok->asBool();
  entry.undoneAt = optionalDate(json, "undoneAt");
  if (const JSONValue* answer = member(json, "answer")) entry.answer = Done::fromJSON(*answer);
  return entry;
}

// --- Journal ---

std::string Journal::randomEntryId() { return "j_" + encoding::randomHex(8); }

fs::path Journal::defaultURL() { return paths::applicationSupport() / "Vesk" / "journal.jsonl"; }

Journal::Journal(fs::path url, IdSource makeId) : url_(std::move(url)), makeId_(std::move(makeId)) {}

bool Journal::appendLine(const JSONValue& line) {
  std::string text;
  try {
    text = line.write();
  } catch (const JSONError&) {
    return false;
  }
  text.push_back('\n');
  if (!paths::makeMissingFolders(url_.parent_path(), 0700)) return false;
  int fd = ::open(url_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A file cut short mid-line (a crash during a write) would glue this line to the fragment.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    text.insert(text.begin(), '\n');
  }
  ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
  return written == static_cast<ssize_t>(text.size());
}

void Journal::learnIds() {
  int fd = ::open(url_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  auto size = static_cast<uintmax_t>(st.st_size);
  if (st.st_ino != scannedInode_ || size < scannedBytes_) {
    // Another file now stands at the path: forget what was learnt of the old one.
    knownIds_.clear();
    scannedInode_ = st.st_ino;
    scannedBytes_ = 0;
  }
  std::string tail;
  tail.resize(static_cast<size_t>(size - scannedBytes_));
  size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got,
                        static_cast<off_t>(scannedBytes_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  tail.resize(got);
  // Only complete lines: a line still being written is read again next time.
  size_t complete = tail.rfind('\n');
  if (complete == std::string::npos) return;
  tail.resize(complete + 1);
  scannedBytes_ += tail.size();
  learnIdsIn(tail, knownIds_);
}

std::string Journal::freshId() {
  learnIds();
  std::string id = makeId_();
  while (knownIds_.contains(id)) id = makeId_();
  return id;
}

JournalEntry Journal::record(std::optional<std::string> askId, std::string verb, bool ok,
                             std::string summary, std::optional<UndoAction> undo,
                             std::optional<Done> answer, WallTime at) {
  if (answer && answer->result) {
    try {
      if (answer->result->write().size() > maxStoredResultBytes) {
        answer->result = JSONValue::object({{"truncated", true}});
      }
    } catch (const JSONError&) {
      // Kept as it is; the line then cannot be written.
    }
  }
  std::lock_guard lock(mutex_);
  JournalEntry entry(freshId(), at, std::move(askId), std::move(verb), std::move(summary),
                     std::move(undo));
  entry.ok = ok;
  entry.answer = std::move(answer);
  if (appendLine(JSONValue::object({{"k", "entry"}, {"entry", entry.toJSON()}}))) {
    knownIds_.insert(entry.id);
  }
  return entry;
}

std::vector<JournalEntry> Journal::entries() const {
  std::string content;
  {
    std::lock_guard lock(mutex_);
    std::error_code ignored;
    content = paths::readFile(url_, ignored).value_or(std::string());
  }
  std::vector<JournalEntry> result;
  result.reserve(static_cast<size_t>(std::count(content.begin(), content.end(), '\n')));
  std::unordered_map<std::string, size_t> positions;
  positions.reserve(result.capacity());
  forEachPiece(content, [&](std::string_view piece) {
    auto line = readLine(piece);
    if (!line) return;
    if (line->kind == "entry" && line->entry) {
      positions.insert_or_assign(line->entry->id, result.size());
      result.push_back(std::move(*line->entry));
    } else if (line->kind == "undone" && line->id && line->at) {  // a mark without a time clears none
      auto it = positions.find(*line->id);
      if (it != positions.end()) result[it->second].undoneAt = line->at;
    }
  });
  return result;
}

// The last entry with the id: the one an undone line appended now would mark, so that an entry
// once undone stays undone even where two entries share an id.
std::optional<JournalEntry> Journal::entry(std::string_view id) const {
  auto all = entries();
  for (auto e = all.rbegin(); e != all.rend(); ++e) {
    if (e->id == id) return std::move(*e);
  }
  return std::nullopt;
}

std::vector<JournalEntry> Journal::since(WallTime time) const {
  std::vector<JournalEntry> result;
  for (auto& e : entries()) {
    if (e.at >= time) result.push_back(std::move(e));
  }
  return result;
}

std::vector<JournalAnswer> Journal::recentAnswers(size_t limit) const {
  std::vector<JournalAnswer> all;
  if (limit == 0) return all;
  for (auto& e : entries()) {
    if (e.askId && e.answer) all.push_back(JournalAnswer{std::move(*e.askId), std::move(*e.answer)});
  }
  if (all.size() > limit) all.erase(all.begin(), all.end() - static_cast<ptrdiff_t>(limit));
  return all;
}

void Journal::undo(std::string_view id, UndoExecutor& executor, WallTime at) {
  std::string key(id);
  {
    std::unique_lock lock(mutex_);
    undoEnded_.wait(lock, [&] { return !undoing_.contains(key); });
    undoing_.insert(key);
  }
  // Lets the next undo of this entry in, however this one ends.
  struct Release {
    Journal& journal;
    const std::string& key;
    ~Release() {
      {
        std::lock_guard lock(journal.mutex_);
        journal.undoing_.erase(key);
      }
      journal.undoEnded_.notify_all();
    }
  } release{*this, key};

  auto found = entry(key);
  if (!found) throw VerbError(Why::notFound, "no such entry");
  if (!found->undo) throw VerbError(Why::failed, "nothing to undo");
  if (found->undoneAt) throw VerbError(Why::failed, "already undone");
  executor.perform(*found->undo);
  std::lock_guard lock(mutex_);
  appendLine(JSONValue::object({{"k", "undone"}, {"id", key}, {"at", Wire::iso(at)}}));
}

}  // namespace vesk
