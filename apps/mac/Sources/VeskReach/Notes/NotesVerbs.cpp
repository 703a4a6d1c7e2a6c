/*
 * Turns the service's JSON arguments into calls on the shared NotesStore and describes each
 * result, with an undo action where one exists. Creating and appending return what undo() later
 * needs: the new note's id, or the id with the body as it was before. A failure in the store
 * leaves a verb as an exception, so no output or undo action is made for it.
 */
#include "VeskReach/Notes/NotesVerbs.hpp"

#include "Base/JSONValue.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

NotesVerbs::NotesVerbs(std::shared_ptr<NotesStore> store) : store_(std::move(store)) {}

std::vector<Verb> NotesVerbs::verbs() const {
  // The handlers capture this shared pointer and not the object, so they stay usable after the
  // NotesVerbs that made them is gone.
  auto store = store_;
  return {
      Verb{.name = "notes.create",
           .source = Source::notes,
           .run = [store](const JSONValue& args) {
             const std::string title = require(args, "title");
             const std::string body = optionalText(args, "body").value_or("");
             const auto folder = optionalText(args, "folder");
             const NoteRecord note = store->create(title, body, folder);
             return VerbOutput{.result = idResult(note.id),
                               .summary = "Made the note " + inQuotes(note.title),
                               .undo = UndoAction::notesDelete(note.id)};
           }},
      Verb{.name = "notes.append",
           .source = Source::notes,
           .run = [store](const JSONValue& args) {
             const std::string id = require(args, "id");
             const std::string text = require(args, "text");
             // Not const, so that the old body, which may be long, can be moved into the undo
             // action.
             NoteAppend appended = store->append(id, text);
             return VerbOutput{.result = idResult(appended.note.id),
                               .summary = "Added to " + inQuotes(appended.note.title),
                               .undo = UndoAction::notesSetBody(appended.note.id, std::move(appended.oldBody))};
           }},
      Verb{.name = "notes.delete",
           .source = Source::notes,
           .run = [store](const JSONValue& args) {
             const std::string id = require(args, "id");
             // Read before the removal also because the summary needs the title.
             const NoteRecord note = store->get(id);  // not_found or locked: nothing is deleted
             store->remove(id);
             return VerbOutput{.result = JSONValue::object(),
                               .summary = "Deleted the note " + inQuotes(note.title)};
           }},
  };
}

bool NotesVerbs::undo(const UndoAction& action) const {
  if (const auto* created = action.get<UndoAction::NotesDelete>()) {
    store_->remove(created->id);
    return true;
  }
  if (const auto* appended = action.get<UndoAction::NotesSetBody>()) {
    store_->setBody(appended->id, appended->body);
    return true;
  }
  return false;
}

}  // namespace vesk
