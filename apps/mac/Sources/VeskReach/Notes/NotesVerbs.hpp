// The three verbs through which the service writes to the user's notes (notes.create,
// notes.append, notes.delete) and the undo handler for what creating and appending did.
#pragma once

#include <memory>
#include <vector>

#include "VeskReach/Notes/NotesStore.hpp"
#include "VeskReach/Verbs/UndoAction.hpp"
#include "VeskReach/Verbs/VerbRegistry.hpp"

namespace vesk {

class NotesVerbs {
 public:
  explicit NotesVerbs(std::shared_ptr<NotesStore> store);

  // notes.create, notes.append, notes.delete, each of source notes.
  std::vector<Verb> verbs() const;

  // Performs notesDelete and notesSetBody; false for every other action. The store's failures
  // pass through unchanged.
  bool undo(const UndoAction& action) const;

 private:
  std::shared_ptr<NotesStore> store_;
};

}  // namespace vesk
