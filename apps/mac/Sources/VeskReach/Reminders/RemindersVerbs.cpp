/*
 * Turns the service's verb requests into store calls and answers with a result, a summary for the
 * user and, except for deletion, an undo action. Update and complete read the reminder before they
 * write, because the undo action carries its earlier state. When an action comes back, undo maps
 * it to the opposite store call.
 */
#include "VeskReach/Reminders/RemindersVerbs.hpp"

#include "Base/JSONValue.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

namespace {

// Unlike the store's get, which returns nothing for an unknown id, this throws not_found, so a
// verb stops before it writes.
ReminderRecord existing(RemindersStore& store, const std::string& id) {
  auto reminder = store.get(id);
  if (!reminder) throw VerbError(Why::notFound);
  return std::move(*reminder);
}

}  // namespace

RemindersVerbs::RemindersVerbs(std::shared_ptr<RemindersStore> store) : store_(std::move(store)) {}

// Missing notes and due are written as empty texts because an absent field in a ReminderPatch
// means "leave as it is". If a reminder had no due date and an update gave it one, the saved ""
// makes the undo remove it again.
JSONValue RemindersVerbs::fields(const ReminderRecord& reminder) {
  return JSONValue::object({{"title", reminder.title},
                            {"notes", reminder.notes.value_or("")},
                            {"due", reminder.due.value_or("")},
                            {"list", reminder.list}});
}

std::vector<Verb> RemindersVerbs::verbs() const {
  // The lambdas capture their own shared pointer and not this object, so the verbs keep working
  // after the RemindersVerbs is gone.
  auto store = store_;
  return {
      Verb{.name = "reminders.add",
           .source = Source::reminders,
           .run = [store](const JSONValue& args) {
             const std::string list = require(args, "list");
             const std::string title = require(args, "title");
             const ReminderRecord r = store->add(list, title, optionalText(args, "due"), optionalText(args, "notes"));
             // The id comes from the record the store returned, since a new reminder has none
             // before that.
             return VerbOutput{.result = idResult(r.id),
                               .summary = "Added " + inQuotes(r.title) + " to " + r.list,
                               .undo = UndoAction::remindersDelete(r.id)};
           }},
      Verb{.name = "reminders.update",
           .source = Source::reminders,
           .run = [store](const JSONValue& args) {
             const std::string id = require(args, "id");
             const ReminderRecord old = existing(*store, id);
             // Arguments left out stay absent and keep their old values. The due is set separately
             // below, since there a null must differ from a missing member.
             ReminderPatch patch{.title = optionalText(args, "title"),
                                 .notes = optionalText(args, "notes"),
                                 .list = optionalText(args, "list")};
             // Any due that is not text, null included, removes the due date.
             if (args["due"]) patch.due = optionalText(args, "due").value_or("");
             const ReminderRecord r = store->update(id, patch);
             return VerbOutput{.result = idResult(r.id),
                               .summary = "Changed " + inQuotes(r.title),
                               .undo = UndoAction::remindersRestore(id, fields(old))};
           }},
      Verb{.name = "reminders.complete",
           .source = Source::reminders,
           .run = [store](const JSONValue& args) {
             const std::string id = require(args, "id");
             const JSONValue* doneArg = args["done"];
             const std::optional<bool> doneFlag = doneArg ? doneArg->asBool() : std::nullopt;
             // A missing done, or one that is not a boolean, counts as true, so a request with
             // only an id ticks the reminder.
             const bool done = doneFlag ? *doneFlag : true;
             const ReminderRecord old = existing(*store, id);
             const ReminderRecord r = store->setDone(id, done);
             return VerbOutput{.result = JSONValue::object({{"id", r.id}, {"done", r.done}}),
                               .summary = (done ? "Ticked " : "Unticked ") + inQuotes(r.title),
                               .undo = UndoAction::remindersComplete(id, old.done)};
           }},
      Verb{.name = "reminders.delete",
           .source = Source::reminders,
           .run = [store](const JSONValue& args) {
             const std::string id = require(args, "id");
             // Read before the removal, because the summary needs a title that the store can no
             // longer give afterwards.
             const ReminderRecord old = existing(*store, id);
             store->remove(id);
             return VerbOutput{.result = JSONValue::object(), .summary = "Deleted " + inQuotes(old.title)};
           }},
  };
}

bool RemindersVerbs::undo(const UndoAction& action) const {
  if (const auto* added = action.get<UndoAction::RemindersDelete>()) {
    store_->remove(added->id);
    return true;
  }
  if (const auto* changed = action.get<UndoAction::RemindersRestore>()) {
    // The list is looked up by title again, so over EventKitReminders the undo throws not_found
    // when no list has that title by then.
    store_->update(changed->id, ReminderPatch{.title = optionalText(changed->fields, "title"),
                                              .notes = optionalText(changed->fields, "notes"),
                                              .due = optionalText(changed->fields, "due"),
                                              .list = optionalText(changed->fields, "list")});
    return true;
  }
  if (const auto* completed = action.get<UndoAction::RemindersComplete>()) {
    store_->setDone(completed->id, completed->done);
    return true;
  }
  // Not an action of these verbs; nothing was changed.
  return false;
}

}  // namespace vesk
