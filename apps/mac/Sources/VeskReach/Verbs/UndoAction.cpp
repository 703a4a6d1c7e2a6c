/*
 * Builds undo actions and turns them into JSON and back. The factories wrap a case's fields in the
 * variant; toJSON writes them under the case's name, and fromJSON finds that name, reads the
 * fields and goes through the same factories. The order of the variant's alternatives, of the name
 * table and of the switch in fromJSON must agree, since a case is known by its position in all
 * three.
 */
#include "VeskReach/Verbs/UndoAction.hpp"

#include <array>
#include <string_view>

#include "VeskReach/Protocol.hpp"
#include "VeskReach/Record.hpp"

namespace vesk {

UndoAction UndoAction::remindersDelete(std::string id) {
  return UndoAction(RemindersDelete{std::move(id)});
}
UndoAction UndoAction::remindersRestore(std::string id, JSONValue fields) {
  return UndoAction(RemindersRestore{std::move(id), std::move(fields)});
}
UndoAction UndoAction::remindersComplete(std::string id, bool done) {
  return UndoAction(RemindersComplete{std::move(id), done});
}
UndoAction UndoAction::notesDelete(std::string id) { return UndoAction(NotesDelete{std::move(id)}); }
UndoAction UndoAction::notesSetBody(std::string id, std::string body) {
  return UndoAction(NotesSetBody{std::move(id), std::move(body)});
}
UndoAction UndoAction::filesMove(std::string from, std::string to) {
  return UndoAction(FilesMove{std::move(from), std::move(to)});
}
UndoAction UndoAction::filesUntrash(std::string trashed, std::string original) {
  return UndoAction(FilesUntrash{std::move(trashed), std::move(original)});
}

namespace {

// The member names of the cases, in the order of UndoAction::Case.
constexpr std::array<std::string_view, 7> caseNames{
    "remindersDelete", "remindersRestore", "remindersComplete", "notesDelete",
    "notesSetBody",    "filesMove",        "filesUntrash"};

// The case is chosen at compile time, so each branch touches just the fields its own struct has.
// The member names written here are the ones fromJSON asks for, so both must change together.
JSONValue fieldsOf(const UndoAction::Case& value) {
  return std::visit(
      [](const auto& c) -> JSONValue {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, UndoAction::RemindersDelete> ||
                      std::is_same_v<T, UndoAction::NotesDelete>) {
          return JSONValue::object({{"id", c.id}});
        } else if constexpr (std::is_same_v<T, UndoAction::RemindersRestore>) {
          return JSONValue::object({{"id", c.id}, {"fields", c.fields}});
        } else if constexpr (std::is_same_v<T, UndoAction::RemindersComplete>) {
          return JSONValue::object({{"id", c.id}, {"done", c.done}});
        } else if constexpr (std::is_same_v<T, UndoAction::NotesSetBody>) {
          return JSONValue::object({{"id", c.id}, {"body", c.body}});
        } else if constexpr (std::is_same_v<T, UndoAction::FilesMove>) {
          return JSONValue::object({{"from", c.from}, {"to", c.to}});
        } else {
          // This branch takes whatever alternative is left, now FilesUntrash. A new alternative
          // without its own branch lands here and compiles only if it has `trashed` and
          // `original`.
          return JSONValue::object({{"trashed", c.trashed}, {"original", c.original}});
        }
      },
      value);
}

}  // namespace

JSONValue UndoAction::toJSON() const {
  JSONObject outer;
  // A FilesMove has index 5, which gives "filesMove". Renaming an entry of the table would make
  // lines already in a journal unreadable as undo actions.
  outer.set(std::string(caseNames[value_.index()]), fieldsOf(value_));
  return outer;
}

UndoAction UndoAction::fromJSON(const JSONValue& json) {
  const JSONObject* object = json.asObject();
  if (!object) throw RecordError("undo action: not an object");
  // Starts one past the last index, meaning no name found yet; the count check below throws before
  // it could be used as an index.
  size_t found = caseNames.size();
  int count = 0;
  for (size_t i = 0; i < caseNames.size(); ++i) {
    if (object->contains(caseNames[i])) {
      found = i;
      ++count;
    }
  }
  // Covers both none and several: {"filesMove": …, "extra": …} counts 1 and passes, while
  // "filesMove" beside "notesDelete" counts 2 and throws.
  if (count != 1) throw RecordError("Invalid number of keys found, expected one.");
  const RecordReader f(*object->find(caseNames[found]), "undo action");
  switch (found) {
    case 0: return remindersDelete(f.text("id"));
    case 1: return remindersRestore(f.text("id"), f.required("fields"));
    case 2: return remindersComplete(f.text("id"), f.boolean("done"));
    case 3: return notesDelete(f.text("id"));
    case 4: return notesSetBody(f.text("id"), f.text("body"));
    case 5: return filesMove(f.text("from"), f.text("to"));
    // Only index 6 gets here, as 0 to 5 have their own cases.
    default: return filesUntrash(f.text("trashed"), f.text("original"));
  }
}

}  // namespace vesk
