// The four verbs through which the service writes to the user's reminders (reminders.add,
// reminders.update, reminders.complete, reminders.delete) and the undo handler for them.
#pragma once

#include <memory>
#include <vector>

#include "VeskReach/Reminders/RemindersStore.hpp"
#include "VeskReach/Verbs/UndoAction.hpp"
#include "VeskReach/Verbs/VerbRegistry.hpp"

namespace vesk {

class RemindersVerbs {
 public:
  explicit RemindersVerbs(std::shared_ptr<RemindersStore> store);

  // reminders.add, reminders.update, reminders.complete, reminders.delete, each of source reminders.
  std::vector<Verb> verbs() const;

  // Performs remindersDelete, remindersRestore and remindersComplete; false for every other
  // action. The store's failures pass through unchanged.
  bool undo(const UndoAction& action) const;

  // What remindersRestore puts back: "title", "notes", "due", "list", the empty text for none.
  static JSONValue fields(const ReminderRecord& reminder);

 private:
  std::shared_ptr<RemindersStore> store_;
};

}  // namespace vesk
