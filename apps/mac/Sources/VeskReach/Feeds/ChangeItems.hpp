// How records become change items, how a pass's items are compared with what the service was
// last sent, and how they are cut into batches that fit one change message.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "VeskReach/Agents/AgentSession.hpp"
#include "VeskReach/Notes/NotesStore.hpp"
#include "VeskReach/Protocol.hpp"
#include "VeskReach/Reminders/RemindersStore.hpp"

namespace vesk {

// Id -> hash, as kept in FeedState::hashes.
using ItemHashes = std::map<std::string, std::string, std::less<>>;

namespace ItemMaker {
// The lowercase hex SHA-256 of the parts joined by U+001F.
std::string contentHash(const std::vector<std::string_view>& parts);

ChangeItem reminder(const ReminderRecord& record);
ChangeItem list(const ReminderListRecord& record);
ChangeItem note(const NoteRecord& record);
ChangeItem session(const AgentSession& session, bool shareMessage);
// An item that tells the service `id` is gone.
ChangeItem tombstone(std::string id, std::string kind);
}  // namespace ItemMaker

namespace Differ {
// The items of `current` that are new or changed, then, when `current` is complete, a tombstone
// of `goneKind` for every known id no longer present, in ascending id order.
std::vector<ChangeItem> plan(const ItemHashes& known, const std::vector<ChangeItem>& current,
                             bool complete, std::string_view goneKind);
// Records what the service has now been sent.
void apply(const std::vector<ChangeItem>& sent, ItemHashes& hashes);
}  // namespace Differ

namespace Batcher {
// Non-empty batches of at most `maxItems` items and `maxBytes` - 2000 bytes of item JSON; an
// oversized item has its body halved until it fits, and one that still does not fit travels alone.
std::vector<std::vector<ChangeItem>> batches(std::vector<ChangeItem> items, size_t maxItems,
                                             size_t maxBytes);
}  // namespace Batcher

}  // namespace vesk
