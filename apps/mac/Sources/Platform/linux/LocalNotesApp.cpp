/*
 * Answers the note handlers from a SQLite database that is opened on the first call. handle takes
 * the mutex, reads the clock once and picks a branch by the lower-case handler name; ids and other
 * arguments are checked and converted by the helpers above it. The branches that return notes
 * build them with row, so listings, single reads and writes give the same seven-field shape.
 * Writes run in a transaction and read the changed row back before committing. Failures leave as
 * ScriptFailure, which the script engine turns into an error value.
 */
#include "Platform/linux/LocalNotesApp.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "Platform/Paths.hpp"
#include "Platform/SQLite.hpp"
#include "Base/Text.hpp"

namespace vesk::platform {

namespace {

constexpr std::string_view idPrefix = "x-notes://local/p";

// Can run again on an existing database: the tables are created only when absent, and the default
// folder is added only while folder is empty. AUTOINCREMENT keeps the pk of a deleted note from
// being reused, so an old id cannot come to name a newer note.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS folder (
  pk INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  isDefault INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS note (
  pk INTEGER PRIMARY KEY AUTOINCREMENT,
  folder INTEGER NOT NULL REFERENCES folder(pk),
  body TEXT NOT NULL,
  modified INTEGER NOT NULL,
  locked INTEGER NOT NULL DEFAULT 0,
  shared INTEGER NOT NULL DEFAULT 0);
INSERT INTO folder (name, isDefault) SELECT 'Notes', 1 WHERE NOT EXISTS (SELECT 1 FROM folder);
)sql";

// The columns every row is built from.
constexpr std::string_view rowQuery =
    "SELECT note.pk, note.body, COALESCE(folder.name, ''), note.modified, note.locked, note.shared "
    "FROM note LEFT JOIN folder ON folder.pk = note.folder ";

// The error policy given to the SQLite templates: each function throws, so a database problem
// reaches the script as a ScriptFailure with handlerFailed.
struct NotesErrors {
  [[noreturn]] static void cannotOpen(const std::string& reason) {
    throw ScriptFailure(errors::handlerFailed, "Notes could not open its database: " + reason);
  }
  [[noreturn]] static void failed(const std::string& reason) {
    throw ScriptFailure(errors::handlerFailed, "Notes could not use its database: " + reason);
  }
  [[noreturn]] static void textTooLong() {
    throw ScriptFailure(errors::handlerFailed, "The text is too long for Notes.");
  }
};
using NotesStatement = sqlite::Statement<NotesErrors>;
using NotesTransaction = sqlite::Transaction<NotesErrors>;

// Expects a lower-case tag name without attributes. Opening and closing forms both count, so "div"
// and "/div" each end a line.
bool breaksLine(std::string_view tag) {
  if (tag.starts_with('/')) tag.remove_prefix(1);
  static constexpr std::string_view blocks[] = {"br", "div", "p",  "h1", "h2", "h3", "h4", "h5",
                                                "h6", "li", "ul", "ol", "tr", "table", "blockquote"};
  return std::find(std::begin(blocks), std::end(blocks), tag) != std::end(blocks);
}

// The text of one entity between "&" and ";", or absent for one it does not know.
std::optional<std::string> entity(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "nbsp") return "\u00a0";
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  // "#65" and "#x41" both give "A": the first is read in base 10 from after "#", the second in
  // base 16 from after "#x".
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  uint32_t codePoint = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), codePoint, hex ? 16 : 10);
  // The whole name has to be digits, so "#65a" is refused. Zero, values above 0x10FFFF and the
  // surrogates D800 to DFFF are refused too, as they give no usable character in UTF-8 text.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || codePoint == 0 ||
      codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return std::nullopt;
  }
  std::string out;
  text::appendUTF8(out, codePoint);
  return out;
}

// The note's name: the first line of its body's text that is not blank.
std::string noteName(std::string_view body) {
  std::string line;
  std::string name;
  // Returns false for a blank line and has then already cleared it, so the scan goes on to the
  // next line.
  auto endLine = [&] {
    name = std::string(text::trimWhitespaceAndNewlines(line));
    line.clear();
    return !name.empty();
  };
  size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    // A "<" with no ">" after it is ordinary text.
    if (c == '<' && body.find('>', i) != std::string_view::npos) {
      const size_t close = body.find('>', i);
      std::string_view tag = body.substr(i + 1, close - i - 1);
      // Cuts the tag down to its name: "div class=x" becomes "div", and "br/" loses its slash
      // below. When nothing is found, min turns npos into the full length.
      tag = tag.substr(0, std::min(tag.find_first_of(" \t\r\n>"), tag.size()));
      if (tag.ends_with('/')) tag.remove_suffix(1);
      // Inline tags vanish without ending the line: in "<div><b>Shop</b>ping</div>" the first tag
      // ends a blank line, and the closing div ends "Shopping", which is returned.
      if (breaksLine(text::asciiLowercase(tag)) && endLine()) return name;
      i = close + 1;
    } else if (c == '&' && body.find(';', i) != std::string_view::npos && body.find(';', i) - i <= 10) {
      // The distance limit of 10 in the condition keeps a plain "&" from swallowing text up to
      // some distant semicolon.
      const size_t semi = body.find(';', i);
      const auto decoded = entity(body.substr(i + 1, semi - i - 1));
      // An unknown entity stays as it was written, with its "&" and ";".
      line += decoded ? *decoded : std::string(body.substr(i, semi - i + 1));
      i = semi + 1;
    } else if (c == '\n') {
      if (endLine()) return name;
      ++i;
    } else {
      line += c;
      ++i;
    }
  }
  // The last line may have no tag or newline to end it. A body without visible text gets the fixed
  // name.
  return endLine() ? name : "New Note";
}

// The row of the statement's current result: {id, name, body, folder, date, locked, shared}.
AEDesc row(const NotesStatement& s) {
  const std::string body = s.text(1);
  const bool locked = s.integer(4) != 0;
  // The order of the fields is the contract with callers, who get a plain list. A locked note
  // still shows its name, dates and flags, but its body and folder come out as empty text.
  return AEDesc::list({
      AEDesc::text(std::string(idPrefix) + std::to_string(s.integer(0))),
      AEDesc::text(noteName(body)),
      AEDesc::text(locked ? std::string() : body),
      AEDesc::text(locked ? std::string() : s.text(2)),
      AEDesc::date(WallTime(std::chrono::seconds(s.integer(3)))),
      AEDesc::boolean(locked),
      AEDesc::boolean(s.integer(5) != 0),
  });
}

std::string describe(const AEDesc& value) {
  if (auto s = value.stringValue()) return "\"" + *s + "\"";
  return "the value";
}

std::string textArgument(const AEDesc& value) {
  if (auto s = value.stringValue()) return *s;
  throw ScriptFailure(errors::coercionFailed, "Can't make " + describe(value) + " into type text.");
}

// The pk named by a note id; absent for text that is no id of this app.
std::optional<int64_t> primaryKey(std::string_view id) {
  if (!id.starts_with(idPrefix)) return std::nullopt;
  const std::string_view digits = id.substr(idPrefix.size());
  int64_t pk = 0;
  // from_chars accepts a minus sign for a signed type, hence the test for pk <= 0. The end test
  // refuses trailing characters, as in "p12x".
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pk);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || pk <= 0) {
    return std::nullopt;
  }
  return pk;
}

[[noreturn]] void noSuchNote(std::string_view id) {
  throw ScriptFailure(errors::noSuchObject, "Can't get note id \"" + std::string(id) + "\".");
}

// The note's pk and whether it is locked, or -1728 when there is no such note.
std::pair<int64_t, bool> findNote(sqlite3* db, std::string_view id) {
  const auto pk = primaryKey(id);
  // A malformed id and a well-formed one without a row give the same error.
  if (!pk) noSuchNote(id);
  NotesStatement s(db, "SELECT locked FROM note WHERE pk = ?1");
  s.bind(1, *pk);
  if (!s.step()) noSuchNote(id);
  return {*pk, s.integer(0) != 0};
}

// The write branches call this after their statement, so the caller receives what the database now
// holds rather than the arguments it sent.
AEDesc rowOf(sqlite3* db, int64_t pk) {
  NotesStatement s(db, std::string(rowQuery) + "WHERE note.pk = ?1");
  s.bind(1, pk);
  if (!s.step()) throw ScriptFailure(errors::noSuchObject, "Can't get the note.");
  return row(s);
}

AEDesc rows(NotesStatement& s) {
  std::vector<AEDesc> out;
  while (s.step()) out.push_back(row(s));
  return AEDesc::list(std::move(out));
}

// Times are stored in whole seconds, so several notes can share one; the higher pk then goes first
// and the order stays fixed.
constexpr std::string_view newestFirst = " ORDER BY note.modified DESC, note.pk DESC";

}  // namespace

std::filesystem::path LocalNotesApp::defaultPath() {
  return paths::applicationSupport() / "Notes" / "notes.sqlite";
}

LocalNotesApp::LocalNotesApp(std::filesystem::path path, std::shared_ptr<Clock> clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

// sqlite3_close accepts null, which is what db_ holds if no handler was ever called.
LocalNotesApp::~LocalNotesApp() { sqlite3_close(db_); }

// Call with mutex_ held, as handle does. If opening throws, db_ stays null and the next call tries
// again.
sqlite3* LocalNotesApp::database() {
  if (!db_) db_ = sqlite::open<NotesErrors>(path_, schema);
  return db_;
}

std::optional<AEDesc> LocalNotesApp::handle(std::string_view handler, const std::vector<AEDesc>& arguments) {
  // Held for the whole call, so statements of two calls never mix on the one connection.
  std::lock_guard guard(mutex_);
  sqlite3* db = database();
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(clock_->wallNow()).time_since_epoch().count();

  if (handler == "allnotes") {
    NotesStatement s(db, std::string(rowQuery).append(newestFirst));
    return rows(s);
  }
  if (handler == "changedsince") {
    // at() throws when the argument is missing, instead of reading past the end.
    const auto since = arguments.at(0).dateValue();
    if (!since) {
      throw ScriptFailure(errors::coercionFailed, "Can't make " + describe(arguments[0]) + " into type date.");
    }
    NotesStatement s(db, std::string(rowQuery) + "WHERE note.modified > ?1" + std::string(newestFirst));
    // The argument is floored to seconds like the stored times, and the comparison is strict:
    // 100.7 becomes 100, so a note modified at 101 is returned and one at 100 is not.
    s.bind(1, static_cast<int64_t>(std::chrono::floor<std::chrono::seconds>(*since).time_since_epoch().count()));
    return rows(s);
  }
  if (handler == "noteids") {
    NotesStatement s(db, "SELECT note.pk FROM note" + std::string(newestFirst));
    std::vector<AEDesc> ids;
    while (s.step()) ids.push_back(AEDesc::text(std::string(idPrefix) + std::to_string(s.integer(0))));
    return AEDesc::list(std::move(ids));
  }
  if (handler == "getnote") {
    const std::string id = textArgument(arguments.at(0));
    // findNote rejects bad ids with the id in the message; its locked flag is not needed, since
    // row blanks a locked note itself.
    return rowOf(db, findNote(db, id).first);
  }
  if (handler == "createnote") {
    const std::string folderName = textArgument(arguments.at(0));
    const std::string body = textArgument(arguments.at(1));
    NotesTransaction transaction(db);
    // An empty name picks the default folder, or the lowest pk if none is marked. Folder names are
    // not unique, so a given name takes the oldest pk. Only the second query has a ?1, hence the
    // conditional bind.
    NotesStatement folder(db, folderName.empty()
                             ? "SELECT pk FROM folder ORDER BY isDefault DESC, pk LIMIT 1"
                             : "SELECT pk FROM folder WHERE name = ?1 ORDER BY pk LIMIT 1");
    if (!folderName.empty()) folder.bind(1, folderName);
    if (!folder.step()) {
      throw ScriptFailure(errors::noSuchObject, "Can't get folder \"" + folderName + "\".");
    }
    NotesStatement insert(db, "INSERT INTO note (folder, body, modified) VALUES (?1, ?2, ?3)");
    insert.bind(1, folder.integer(0)).bind(2, body).bind(3, now).step();
    // The rowid is the note's pk. It belongs to the connection, so it has to be read before
    // another insert runs.
    AEDesc made = rowOf(db, sqlite3_last_insert_rowid(db));
    transaction.commit();
    return made;
  }
  if (handler == "setbody" || handler == "deletenote") {
    const std::string id = textArgument(arguments.at(0));
    // Begun before the lookup, so the locked check and the write belong to one transaction; a
    // throw in between skips the commit.
    NotesTransaction transaction(db);
    const auto [pk, locked] = findNote(db, id);
    if (locked) throw ScriptFailure(1001, "locked");
    if (handler == "deletenote") {
      NotesStatement(db, "DELETE FROM note WHERE pk = ?1").bind(1, pk).step();
      transaction.commit();
      // A deletion has no row to return, so the result is absent.
      return std::nullopt;
    }
    // The second argument is read only here, so deletenote works with the id alone. Setting
    // modified moves the note to the front of the listings and makes changedsince report it.
    NotesStatement(db, "UPDATE note SET body = ?1, modified = ?2 WHERE pk = ?3")
        .bind(1, textArgument(arguments.at(1)))
        .bind(2, now)
        .bind(3, pk)
        .step();
    AEDesc changed = rowOf(db, pk);
    transaction.commit();
    return changed;
  }
  // The comparisons above are exact, so a name with capitals also ends here.
  throw ScriptFailure(errors::notHandled, "Notes doesn't understand the “" + std::string(handler) + "” message.");
}

}  // namespace vesk::platform
