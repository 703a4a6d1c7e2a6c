#include "VeskReach/Verbs/Journal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "Platform/Encoding.hpp"
#include "Platform/Memory.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Queues.hpp"
#include "VeskReach/Record.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// A stored result larger than this, as JSON, is replaced by {"truncated": true}.
constexpr size_t maxStoredResultBytes = 64'000;

// --- Lines ---

// One line of the file, as read: any of the four members may stand on any line.
struct Line {
  std::string kind;  // "entry", "undone" or anything else
  std::optional<JournalEntry> entry;
  std::optional<std::string> id;
  std::optional<WallTime> at;
};

// One member of a line as last written. A repeated key replaces what an earlier one left, as in
// a parsed JSON object, so a value of the wrong type counts only when nothing replaces it.
template <class T>
struct Member {
  std::optional<T> value;
  bool wrong = false;

  // Starts the member afresh; JSON null leaves it absent.
  bool begin(JSONReader& reader, JSONValue::Kind kind) {
    value.reset();
    wrong = false;
    const JSONValue::Kind next = reader.peek();
    if (next == kind) return true;
    reader.readValue();
    wrong = next != JSONValue::Kind::null;
    return false;
  }
};

void readText(JSONReader& reader, Member<std::string>& member) {
  if (member.begin(reader, JSONValue::Kind::string)) reader.readString(member.value.emplace());
}

void readDate(JSONReader& reader, Member<WallTime>& member) {
  if (!member.begin(reader, JSONValue::Kind::string)) return;
  std::string text;
  reader.readString(text);
  member.value = Wire::date(text);
  member.wrong = !member.value;
}

void readBool(JSONReader& reader, Member<bool>& member) {
  if (member.begin(reader, JSONValue::Kind::boolean)) member.value = reader.readBool();
}

// Any value but null.
void readJSON(JSONReader& reader, Member<JSONValue>& member) {
  member.value.reset();
  member.wrong = false;
  if (JSONValue value = reader.readValue(); !value.isNull()) member.value = std::move(value);
}

// An object read member by member into `Members`, which `make` turns into the value; a wrong
// value when it gives none or throws RecordError.
template <class Members, class T>
void readObject(JSONReader& reader, Member<T>& member, std::optional<T> (Members::*make)()) {
  if (!member.begin(reader, JSONValue::Kind::object)) return;
  Members members;
  std::string key;
  reader.beginObject();
  while (reader.nextMember(key)) members.read(reader, key);
  try {
    member.value = (members.*make)();
  } catch (const RecordError&) {
    member.value.reset();
  }
  member.wrong = !member.value;
}

// The members of a stored answer, read straight from the text: any mix of them may be stored.
struct AnswerMembers {
  Member<std::string> id, why, detail;
  Member<bool> ok;
  Member<JSONValue> result, journal;

  void read(JSONReader& reader, const std::string& key) {
    if (key == "id") readText(reader, id);
    else if (key == "ok") readBool(reader, ok);
    else if (key == "result") readJSON(reader, result);
    else if (key == "journal") readJSON(reader, journal);
    else if (key == "why") readText(reader, why);
    else if (key == "detail") readText(reader, detail);
    else reader.readValue();
  }

  // None when a member is missing or of the wrong type; RecordError for a journal reference
  // that does not read.
  std::optional<Done> done() {
    if (id.wrong || why.wrong || detail.wrong || ok.wrong || !id.value || !ok.value) return std::nullopt;
    Done done(std::move(*id.value), Why::failed);
    done.ok = *ok.value;
    done.result = std::move(result.value);
    if (journal.value) done.journal = JournalRef::fromJSON(*journal.value);
    done.why.reset();
    if (why.value && !(done.why = fromWire<Why>(*why.value))) return std::nullopt;
    done.detail = std::move(detail.value);
    return done;
  }
};

// The members of an entry object, read straight from the text.
struct EntryMembers {
  Member<std::string> id, askId, verb, summary;
  Member<WallTime> at, undoneAt;
  Member<bool> ok;
  Member<JSONValue> undo;
  Member<Done> answer;

  void read(JSONReader& reader, const std::string& key) {
    if (key == "id") readText(reader, id);
    else if (key == "at") readDate(reader, at);
    else if (key == "askId") readText(reader, askId);
    else if (key == "verb") readText(reader, verb);
    else if (key == "ok") readBool(reader, ok);
    else if (key == "summary") readText(reader, summary);
    else if (key == "undo") readJSON(reader, undo);
    else if (key == "undoneAt") readDate(reader, undoneAt);
    else if (key == "answer") readObject<AnswerMembers>(reader, answer, &AnswerMembers::done);
    else reader.readValue();  // a member the journal does not know: read past it
  }

  // None when a member is missing or of the wrong type. Throws RecordError for an undo action
  // or an answer that does not read.
  std::optional<JournalEntry> entry() {
    const bool wrong = id.wrong || askId.wrong || verb.wrong || summary.wrong || at.wrong || undoneAt.wrong ||
                       ok.wrong || answer.wrong;
    if (wrong || !id.value || !at.value || !verb.value || !summary.value || !ok.value) return std::nullopt;
    std::optional<UndoAction> action;
    if (undo.value) action = UndoAction::fromJSON(*undo.value);
    JournalEntry entry(std::move(*id.value), *at.value, std::move(askId.value), std::move(*verb.value),
                       std::move(*summary.value), std::move(action));
    entry.ok = *ok.value;
    entry.undoneAt = undoneAt.value;
    entry.answer = std::move(answer.value);
    return entry;
  }
};

// A line read straight from its text, with no JSON value built for it but the stored answer and
// undo action; none when it does not read.
std::optional<Line> readLine(std::string_view piece) {
  try {
    JSONReader reader(piece);
    Member<std::string> kind, id;
    Member<WallTime> at;
    Member<JournalEntry> entry;
    std::string key;
    reader.beginObject();
    while (reader.nextMember(key)) {
      if (key == "k") readText(reader, kind);
      else if (key == "id") readText(reader, id);
      else if (key == "at") readDate(reader, at);
      else if (key == "entry") readObject<EntryMembers>(reader, entry, &EntryMembers::entry);
      else reader.readValue();
    }
    reader.end();
    if (!kind.value || kind.wrong || id.wrong || at.wrong || entry.wrong) return std::nullopt;
    return Line{std::move(*kind.value), std::move(entry.value), std::move(id.value), at.value};
  } catch (const JSONError&) {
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

// Calls `fn` with each non-empty piece between line feeds, last first, until it returns false.
template <class F>
void forEachPieceBackward(std::string_view text, F fn) {
  while (!text.empty()) {
    const size_t start = text.rfind('\n');
    const std::string_view piece = start == std::string_view::npos ? text : text.substr(start + 1);
    if (!piece.empty() && !fn(piece)) return;
    if (start == std::string_view::npos) return;
    text.remove_suffix(text.size() - start);
  }
}

// At most one line more than line feeds.
size_t lineCount(std::string_view text) {
  size_t count = 1;
  for (const char* p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))); ++p) {
    ++count;
  }
  return count;
}

// Some whole lines of the file, read into their slots: slot `firstSlot + n` takes the entry of
// the part's n-th non-empty line, when it holds one. The undo marks are kept aside.
struct ReadPart {
  struct Mark {
    size_t slot;  // the mark's own line: it marks the entries of the slots before
    std::string id;
    WallTime at;
  };
  std::string_view text;
  size_t firstSlot = 0;
  size_t slotCount = 0;  // at least its number of lines
  std::vector<Mark> marks;

  void read(std::optional<JournalEntry>* slots) {
    size_t slot = firstSlot;
    forEachPiece(text, [&](std::string_view piece) {
      std::optional<Line> line = readLine(piece);
      if (line && line->kind == "entry" && line->entry) {
        slots[slot] = std::move(line->entry);
      } else if (line && line->kind == "undone" && line->id && line->at) {  // a mark without a time clears none
        marks.push_back(Mark{slot, std::move(*line->id), *line->at});
      }
      ++slot;
    });
  }
};

// The text cut into about `count` parts, each of whole lines, with their slots numbered on.
std::vector<ReadPart> wholeLineParts(std::string_view text, size_t count) {
  std::vector<ReadPart> parts;
  const size_t size = std::max<size_t>(1, text.size() / count);
  size_t slots = 0;
  while (!text.empty()) {
    const size_t end = size >= text.size() ? std::string_view::npos : text.find('\n', size);
    const size_t length = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view piece = text.substr(0, length);
    parts.push_back(ReadPart{.text = piece, .firstSlot = slots, .slotCount = lineCount(piece), .marks = {}});
    slots += parts.back().slotCount;
    text.remove_prefix(length);
  }
  return parts;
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
  const RecordReader r(json, "journal entry");
  std::optional<UndoAction> undo;
  if (const JSONValue* u = r.optional("undo")) undo = UndoAction::fromJSON(*u);
  JournalEntry entry(r.text("id"), r.date("at"), r.optionalText("askId"), r.text("verb"), r.text("summary"),
                     std::move(undo));
  entry.ok = r.boolean("ok");
  entry.undoneAt = r.optionalDate("undoneAt");
  if (const JSONValue* answer = r.optional("answer")) entry.answer = Done::fromJSON(*answer);
  return entry;
}

// --- Journal ---

std::string Journal::randomEntryId() { return "j_" + encoding::randomHex(8); }

fs::path Journal::defaultPath() { return paths::veskSupport() / "journal.jsonl"; }

Journal::Journal(fs::path path, IdSource makeId) : path_(std::move(path)), makeId_(std::move(makeId)) {}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

// Appends with one write on the descriptor that learnIds() has just checked.
bool Journal::appendLine(const JSONValue& line) {
  std::string text;
  try {
    text = line.write();
  } catch (const JSONError&) {
    return false;
  }
  text.push_back('\n');
  // A file cut short mid-line (a crash during a write) would glue this line to the fragment.
  if (fileBytes_ > scannedBytes_) text.insert(text.begin(), '\n');
  ssize_t written = ::write(fd_, text.data(), text.size());
  if (written != static_cast<ssize_t>(text.size())) return false;
  // The line needs no scan when it landed right after what was scanned (no other writer came
  // between): its id is learnt by the caller.
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end >= 0 && static_cast<uintmax_t>(end) == fileBytes_ + text.size()) {
    scannedBytes_ = fileBytes_ = static_cast<uintmax_t>(end);
  }
  return true;
}

// Holds the file that stands at the path open for appending, made when missing.
bool Journal::openFile(bool exists, ino_t inode, dev_t device) {
  if (fd_ >= 0 && exists && inode == fdInode_ && device == fdDevice_) return true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!paths::makeMissingFolders(path_.parent_path(), 0700)) return false;
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  fdInode_ = st.st_ino;
  fdDevice_ = st.st_dev;
  fileBytes_ = static_cast<uintmax_t>(st.st_size);
  return true;
}

// One stat of the path tells whether the file there is still the one held, and what it holds
// past the scanned lines.
bool Journal::learnIds() {
  struct stat st {};
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  if (!openFile(exists, st.st_ino, st.st_dev)) return false;
  if (exists) fileBytes_ = static_cast<uintmax_t>(st.st_size);
  if (fdInode_ != scannedInode_ || fdDevice_ != scannedDevice_ || fileBytes_ < scannedBytes_) {
    // Another file now stands at the path: forget what was learnt of the old one.
    knownIds_.clear();
    scannedInode_ = fdInode_;
    scannedDevice_ = fdDevice_;
    scannedBytes_ = 0;
  }
  if (fileBytes_ == scannedBytes_) return true;
  std::string tail;
  tail.resize(static_cast<size_t>(fileBytes_ - scannedBytes_));
  size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd_, tail.data() + got, tail.size() - got, static_cast<off_t>(scannedBytes_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  tail.resize(got);
  fileBytes_ = scannedBytes_ + got;
  // Only complete lines: a line still being written is read again next time.
  size_t complete = tail.rfind('\n');
  if (complete == std::string::npos) return true;
  tail.resize(complete + 1);
  scannedBytes_ += tail.size();
  learnIdsIn(tail, knownIds_);
  return true;
}

std::string Journal::freshId() {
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
  const bool open = learnIds();  // a file that cannot be opened has no ids to avoid
  JournalEntry entry(freshId(), at, std::move(askId), std::move(verb), std::move(summary),
                     std::move(undo));
  entry.ok = ok;
  entry.answer = std::move(answer);
  if (open && appendLine(JSONValue::object({{"k", "entry"}, {"entry", entry.toJSON()}}))) {
    knownIds_.insert(entry.id);
  }
  return entry;
}

std::string Journal::content() const {
  std::lock_guard lock(mutex_);
  std::error_code ignored;
  return paths::readFile(path_, ignored).value_or(std::string());
}

// The lines are read in parts by the calling thread and a few pool threads, each line into a
// slot of its own, then put together in file order with the undo marks applied.
std::vector<JournalEntry> Journal::entries() const {
  const std::string text = content();
  std::vector<ReadPart> parts = wholeLineParts(text, 64);
  std::vector<std::optional<JournalEntry>> slots;
  slots.reserve(parts.empty() ? 0 : parts.back().firstSlot + parts.back().slotCount);
  // Tens of megabytes filled once: large pages spare the thousands of faults of small ones.
  platform::preferLargePages(slots.data(), slots.capacity() * sizeof(slots[0]));
  slots.resize(slots.capacity());
  parallelFor(parts.size(), 3, [&](size_t i) { parts[i].read(slots.data()); });

  std::vector<JournalEntry> result;
  result.reserve(static_cast<size_t>(std::count_if(slots.begin(), slots.end(), [](auto& s) { return s.has_value(); })));
  platform::preferLargePages(result.data(), result.capacity() * sizeof(JournalEntry));
  // Only the entries that an undo mark names are looked up, so only their places are kept.
  std::unordered_map<std::string_view, size_t> positions;
  for (const ReadPart& part : parts) {
    for (const ReadPart::Mark& m : part.marks) positions.emplace(m.id, SIZE_MAX);
  }
  for (const ReadPart& part : parts) {
    auto nextMark = part.marks.begin();
    for (size_t slot = part.firstSlot; slot < part.firstSlot + part.slotCount; ++slot) {
      for (; nextMark != part.marks.end() && nextMark->slot == slot; ++nextMark) {
        if (size_t at = positions.find(nextMark->id)->second; at != SIZE_MAX) result[at].undoneAt = nextMark->at;
      }
      if (!slots[slot]) continue;
      result.push_back(std::move(*slots[slot]));
      slots[slot].reset();
      if (auto it = positions.find(result.back().id); it != positions.end()) it->second = result.size() - 1;
    }
  }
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

// Read from the end, so that only the lines of the answers kept are parsed: undo marks change no
// answer.
std::vector<JournalAnswer> Journal::recentAnswers(size_t limit) const {
  std::vector<JournalAnswer> found;
  if (limit == 0) return found;
  const std::string text = content();
  forEachPieceBackward(text, [&](std::string_view piece) {
    auto line = readLine(piece);
    if (line && line->kind == "entry" && line->entry && line->entry->askId && line->entry->answer) {
      found.push_back(JournalAnswer{std::move(*line->entry->askId), std::move(*line->entry->answer)});
    }
    return found.size() < limit;
  });
  std::reverse(found.begin(), found.end());
  return found;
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
  if (learnIds()) appendLine(JSONValue::object({{"k", "undone"}, {"id", key}, {"at", Wire::iso(at)}}));
}

}  // namespace vesk
