// The reminders store over the operating system's reminders database.
#pragma once

#include <memory>

#include "Platform/ReminderDatabase.hpp"
#include "VeskReach/Reminders/RemindersStore.hpp"

namespace vesk {

// Made once by the agent root and shared. No lock of its own: the database takes any thread.
// Access is read at every call, so granting or withdrawing it counts at once.
class EventKitReminders final : public RemindersStore {
 public:
  explicit EventKitReminders(std::shared_ptr<platform::ReminderDatabase> store);

  // Asks for full access; false when refused or when asking failed.
  bool requestAccess();

  Permission permission() override;
  std::vector<ReminderListRecord> lists() override;
  std::vector<ReminderRecord> all() override;
  std::optional<ReminderRecord> get(const std::string& id) override;
  ReminderRecord add(const std::string& list, const std::string& title, const std::optional<std::string>& due,
                     const std::optional<std::string>& notes) override;
  ReminderRecord update(const std::string& id, const ReminderPatch& patch) override;
  ReminderRecord setDone(const std::string& id, bool done) override;
  void remove(const std::string& id) override;
  std::unique_ptr<ChangeSignals> changes() override;

 private:
  void requireAccess();
  platform::StoredReminder reminder(const std::string& id);  // not_found when there is none
  std::string listId(const std::string& title);              // not_found "no list called that"
  ReminderRecord record(const platform::StoredReminder& reminder);
  ReminderRecord saved(const platform::StoredReminder& reminder);  // saves, then reads it back

  const std::shared_ptr<platform::ReminderDatabase> store_;
};

}  // namespace vesk
