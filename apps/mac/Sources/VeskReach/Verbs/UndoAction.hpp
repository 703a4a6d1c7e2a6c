// How to put back one change that a verb made. A verb returns it, the journal keeps it (as JSON
// inside the run's line) and an undo handler of the action's source performs it later.
#pragma once

#include <string>
#include <variant>

#include "Base/JSONValue.hpp"

namespace vesk {

class UndoAction {
 public:
  struct RemindersDelete {  // delete the reminder that was added
    std::string id;
    bool operator==(const RemindersDelete&) const = default;
  };
  struct RemindersRestore {  // give the reminder back its earlier "title", "notes", "due", "list"
    std::string id;
    JSONValue fields;
    bool operator==(const RemindersRestore&) const = default;
  };
  struct RemindersComplete {  // set the reminder's completion back to `done`
    std::string id;
    bool done = false;
    bool operator==(const RemindersComplete&) const = default;
  };
  struct NotesDelete {  // delete the note that was created
    std::string id;
    bool operator==(const NotesDelete&) const = default;
  };
  struct NotesSetBody {  // set the note's HTML body back to `body`
    std::string id;
    std::string body;
    bool operator==(const NotesSetBody&) const = default;
  };
  struct FilesMove {  // move the item now at `from` back to `to`
    std::string from;
    std::string to;
    bool operator==(const FilesMove&) const = default;
  };
  struct FilesUntrash {  // move the item from its place in the Trash back to `original`
    std::string trashed;
    std::string original;
    bool operator==(const FilesUntrash&) const = default;
  };
  using Case = std::variant<RemindersDelete, RemindersRestore, RemindersComplete, NotesDelete,
                            NotesSetBody, FilesMove, FilesUntrash>;

  static UndoAction remindersDelete(std::string id);
  static UndoAction remindersRestore(std::string id, JSONValue fields);
  static UndoAction remindersComplete(std::string id, bool done);
  static UndoAction notesDelete(std::string id);
  static UndoAction notesSetBody(std::string id, std::string body);
  static UndoAction filesMove(std::string from, std::string to);
  static UndoAction filesUntrash(std::string trashed, std::string original);

  const Case& value() const { return value_; }
  // The case's fields when the action is of case T, else nullptr.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }

  bool operator==(const UndoAction&) const = default;

  // One member named after the case, holding the case's fields: {"filesMove": {"from", "to"}}.
  JSONValue toJSON() const;
  // Exactly one member may name a case (others are ignored), and that case's fields must all be
  // there with their JSON types. Throws RecordError.
  static UndoAction fromJSON(const JSONValue& json);

 private:
  explicit UndoAction(Case value) : value_(std::move(value)) {}
  Case value_;
};

}  // namespace vesk
