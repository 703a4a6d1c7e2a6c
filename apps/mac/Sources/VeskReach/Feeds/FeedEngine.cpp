/*
 * Keeps the service's picture of four sources up to date: it turns their contents into change
 * items, sends these in batches through the sink and stores what was sent, so that a later pass
 * need send only differences. The run methods and filesChanged wrap a request as Work for guarded,
 * which lets one thread at a time work for a source and merges what arrives meanwhile. A pass
 * notes the source's generation, loads its state, builds the items and ends in deliver. clear and
 * needsFull raise the generation, which stops an older pass from saving. commitMutex_ covers
 * generations and state writes; mutex_ covers the queue and the session tracker.
 */
#include "VeskReach/Feeds/FeedEngine.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <sys/stat.h>
#include <unordered_set>
#include <utility>

#include "Platform/Encoding.hpp"
#include "Platform/Faults.hpp"
#include "Platform/Memory.hpp"
#include "VeskReach/Feeds/ChangeItems.hpp"
#include "VeskReach/Files/FileRules.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

size_t indexOf(Source source) { return static_cast<size_t>(source); }

// An absent id loses to a present one: none and 7 give 7, as do 5 and 7.
std::optional<uint64_t> highest(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// Decimal text that filesCursor parses back. An absent id gives no cursor, and deliver then leaves
// the stored one as it is.
std::optional<std::string> eventCursor(std::optional<uint64_t> eventId) {
  if (!eventId) return std::nullopt;
  return std::to_string(*eventId);
}

// The stored ids that lie below `folder` ("<folder>/..."), in order.
template <class Map, class Fn>
void forEachBelow(const Map& map, const std::string& folder, Fn&& fn) {
  // The slash keeps siblings out: for "/a/b" the range holds "/a/b/c" but neither "/a/bc" nor
  // "/a/b" itself. Ids sharing a prefix are neighbours in the ordered map, so the walk ends at the
  // first that lacks it. `fn` must not erase from the map.
  const std::string prefix = folder + "/";
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix); ++it) fn(it->first);
}

// stat follows links, so a link whose target is gone counts as absent.
bool existsAt(const std::string& path) {
  struct stat attributes {};
  return ::stat(path.c_str(), &attributes) == 0;
}

}  // namespace

FeedEngine::FeedEngine(Parts parts) : parts_(std::move(parts)) {}

// MARK: - State generations

void FeedEngine::clear(Source source) {
  // commitMutex_ is taken before mutex_ here; code that took them the other way round could
  // deadlock with this.
  std::lock_guard commit(commitMutex_);
  ++generations_[indexOf(source)];
  // Agent sessions also live in memory; if the tracker kept them, the next pass would send them
  // again after the clear.
  if (source == Source::agents) {
    std::lock_guard lock(mutex_);
    tracker_ = SessionTracker{};
  }
  parts_.states->clear(source);
}

void FeedEngine::needsFull(Source source) {
  std::lock_guard commit(commitMutex_);
  // A pass already under way would otherwise save its own state at its end and undo the cleared
  // fullDone. The lock is held from load to save so that no other commit falls between.
  ++generations_[indexOf(source)];
  FeedState state = parts_.states->load(source);
  state.fullDone = false;
  parts_.states->save(source, std::move(state));
}

uint64_t FeedEngine::generation(Source source) {
  std::lock_guard commit(commitMutex_);
  return generations_[indexOf(source)];
}

void FeedEngine::saveIfCurrent(Source source, FeedState state, uint64_t generation) {
  // The comparison and the save share one lock, so a clear cannot slip in between and have its
  // result overwritten by an older pass.
  std::lock_guard commit(commitMutex_);
  if (generations_[indexOf(source)] == generation) parts_.states->save(source, std::move(state));
}

// MARK: - Guarded runs

void FeedEngine::guarded(Source source, Work work) {
  const size_t index = indexOf(source);
  {
    std::lock_guard lock(mutex_);
    // Another thread is working for this source: the request is merged into the pending one and
    // the caller returns at once, before its pass has run. That thread picks it up.
    if (busy_[index]) {
      Work& pending = pending_[index];
      if (work.run) {
        if (!pending.run) {
          pending.run = std::move(work.run);
        } else {
          // The merged run must satisfy both requests: full if either was, with the later time and
          // the higher event id. A pending plain run with event 40 joined by a full one with event
          // 55 becomes a full run with event 55.
          pending.run->full = pending.run->full || work.run->full;
          pending.run->now = std::max(pending.run->now, work.run->now);
          pending.run->idsEvery = work.run->idsEvery;
          pending.run->eventId = highest(pending.run->eventId, work.run->eventId);
        }
      }
      if (work.change) {
        if (!pending.change) pending.change = Change{};
        // The paths are united along with the higher event id, since the cursor saved for that id
        // has to cover the changes of both requests.
        pending.change->paths.merge(work.change->paths);
        pending.change->eventId = highest(pending.change->eventId, work.change->eventId);
      }
      return;
    }
    busy_[index] = true;
  }
  for (;;) {
    // Runs without mutex_, so that other threads can queue work meanwhile and agentsPass can take
    // the mutex itself.
    perform(source, work);
    std::lock_guard lock(mutex_);
    // Looking for pending work and clearing the busy flag happen under one lock; otherwise a
    // request queued between the two would wait until the next call.
    if (pending_[index].empty()) {
      busy_[index] = false;
      return;
    }
    work = std::exchange(pending_[index], Work{});
  }
}

void FeedEngine::perform(Source source, const Work& work) {
  // The run goes before the change because changePass does nothing until a full pass is stored.
  // Each has its own guard, so a failed run does not keep the change from being tried.
  if (work.run) {
    guarded("a feed pass", [&] {
      switch (source) {
        case Source::reminders: remindersPass(*work.run); break;
        case Source::notes: notesPass(*work.run); break;
        case Source::files: filesPass(*work.run); break;
        case Source::agents: agentsPass(*work.run); break;
      }
    });
  }
  if (work.change) guarded("a files change pass", [&] { changePass(*work.change); });
}

// A batch the sink could not send (the link went down, say) fails the pass as the world failed it,
// whatever the sink threw: the next pass sends it again.
void FeedEngine::sendOrThrow(const Changes& changes) {
  try {
    // Waits for the send to complete, so deliver records a batch only after the sink has reported
    // success.
    parts_.sink->send(changes).get();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the batch was not sent: ") + e.what());
  }
}

// Swallowing the exception also keeps the loop of the other `guarded` alive; if it escaped there,
// busy_ would stay set and later requests would only pile up. The order of the handlers matters:
// runtime_error derives from exception, so the general handler must come last to record only what
// is left, such as a logic_error.
template <class Pass>
void FeedEngine::guarded(const char* what, Pass&& pass) {
  // A pass that failed leaves its state as it was; a later pass repeats its work.
  try {
    pass();
  } catch (const VerbError&) {
    // The source's store refused or could not be reached.
  } catch (const std::runtime_error&) {
    // The world failed it: a file, the network, a database, text that did not read.
  } catch (const std::exception&) {
    // A fault of this program, which would fail every later pass the same way.
    faults::record(what);
  }
}

// MARK: - Delivering

void FeedEngine::deliver(Source source, std::vector<ChangeItem> items, bool full, std::optional<std::string> cursor,
                         FeedState& state, uint64_t generation, const StatKeys* statKeys) {
  // Batching may shorten a body but leaves the item's hash alone, so the hash recorded below still
  // matches the whole record in the next comparison.
  std::vector<std::vector<ChangeItem>> batches = Batcher::batches(std::move(items), maxChangeItems, maxChangeBytes);
  std::optional<std::string> pass;
  if (full) {
    pass = "p_" + encoding::randomHex(8);
    // A full pass rebuilds both maps from what it sends, which drops ids that no longer exist
    // without tombstones. With no items it still sends one empty batch, so that there is a message
    // marked as last.
    state.hashes.clear();
    state.stats.clear();
    if (batches.empty()) batches.emplace_back();
  } else if (batches.empty()) {
    // Nothing to send, but the new cursor and other changes to the state, such as the notes'
    // idsCheckedAt, are still stored.
    if (cursor) state.cursor = std::move(cursor);
    saveIfCurrent(source, std::move(state), generation);
    return;
  }

  for (size_t i = 0; i < batches.size(); ++i) {
    // A source cleared or sent back to a full pass meanwhile gets nothing more from this pass.
    if (this->generation(source) != generation) return;
    // Three batches of a full pass share one pass id and carry last as false, false, true; in a
    // partial delivery full, pass and last are all absent.
    Changes changes{.source = source,
                    .cursor = cursor,
                    .full = full ? std::optional(true) : std::nullopt,
                    .pass = pass,
                    .last = full ? std::optional(i + 1 == batches.size()) : std::nullopt,
                    .items = std::move(batches[i])};
    sendOrThrow(changes);
    // Changes only the caller's copy of the state. If batch 2 of 3 fails, the exception skips the
    // save below, and a later pass sends batch 1 again as well.
    Differ::apply(changes.items, state.hashes);
    if (source != Source::files) continue;
    for (const ChangeItem& item : changes.items) {
      if (item.gone.value_or(false)) {
        state.stats.erase(item.id);
      } else if (statKeys) {
        if (auto key = statKeys->find(item.id); key != statKeys->end()) state.stats[item.id] = key->second;
      }
    }
  }
  if (cursor) state.cursor = std::move(cursor);
  if (full) state.fullDone = true;
  saveIfCurrent(source, std::move(state), generation);
}

// MARK: - Passes

void FeedEngine::runReminders(bool full, WallTime now) {
  if (!parts_.reminders) return;
  guarded(Source::reminders, Work{.run = Run{.full = full, .now = now}, .change = std::nullopt});
}

void FeedEngine::remindersPass(const Run& run) {
  // The generation must be read before the state: the other way round, a clear between the two
  // would let this pass save old state under the new generation.
  const uint64_t generation = this->generation(Source::reminders);
  FeedState state = parts_.states->load(Source::reminders);
  std::vector<ChangeItem> items;
  // Lists and reminders share one hash map; the "list:" prefix on list ids keeps the two apart.
  for (const ReminderListRecord& list : parts_.reminders->lists()) items.push_back(ItemMaker::list(list));
  for (const ReminderRecord& reminder : parts_.reminders->all()) items.push_back(ItemMaker::reminder(reminder));
  std::string cursor = Wire::iso(run.now);

  if (run.full || !state.fullDone) {
    deliver(Source::reminders, std::move(items), true, std::move(cursor), state, generation);
    return;
  }
  std::vector<ChangeItem> plan = Differ::plan(state.hashes, items, true, "reminder");
  if (plan.empty()) return;
  deliver(Source::reminders, std::move(plan), false, std::move(cursor), state, generation);
}

void FeedEngine::runNotes(bool full, WallTime now, Duration idsEvery) {
  if (!parts_.notes) return;
  guarded(Source::notes, Work{.run = Run{.full = full, .now = now, .idsEvery = idsEvery}, .change = std::nullopt});
}

void FeedEngine::notesPass(const Run& run) {
  const uint64_t generation = this->generation(Source::notes);
  FeedState state = parts_.states->load(Source::notes);
  std::string cursor = Wire::iso(run.now);

  if (run.full || !state.fullDone) {
    std::vector<ChangeItem> items;
    for (const NoteRecord& note : parts_.notes->all()) items.push_back(ItemMaker::note(note));
    // A full listing also shows which ids exist, so the next id check is due only after another
    // idsEvery.
    state.idsCheckedAt = run.now;
    deliver(Source::notes, std::move(items), true, std::move(cursor), state, generation);
    return;
  }

  // Notes changed a little before the last pass are asked for again, in case of clock skew.
  constexpr Duration overlap = std::chrono::seconds(5);
  // Without a readable cursor every note is asked for, and the hash comparison below drops the
  // unchanged ones. A cursor of 12:00:00 gives 11:59:55; the test against the minimum keeps the
  // subtraction from overflowing.
  WallTime since = WallTime::min();
  if (state.cursor) {
    if (std::optional<WallTime> last = Wire::date(*state.cursor); last && *last > WallTime::min() + overlap) {
      since = *last - overlap;
    }
  }
  std::vector<ChangeItem> kept;
  std::unordered_set<std::string> keptIds;
  for (const NoteRecord& note : parts_.notes->changed(since)) {
    ChangeItem item = ItemMaker::note(note);
    auto known = state.hashes.find(item.id);
    if (known != state.hashes.end() && known->second == item.hash) continue;
    keptIds.insert(item.id);
    kept.push_back(std::move(item));
  }

  // Deleted notes show only as ids missing from the full list, which is asked for now and then.
  if (!state.idsCheckedAt || *state.idsCheckedAt <= run.now - run.idsEvery) {
    // With idsEvery at 600 seconds and a check at 12:00:00, a pass at 12:09:59 skips this and one
    // at 12:10:00 does it.
    std::vector<std::string> listed = parts_.notes->ids();
    const std::unordered_set<std::string> present(listed.begin(), listed.end());
    for (const auto& [id, hash] : state.hashes) {
      // A note about to be sent as changed gets no tombstone in the same delivery, even if the id
      // list lacks it.
      if (!present.contains(id) && !keptIds.contains(id)) kept.push_back(ItemMaker::tombstone(id, "note"));
    }
    state.idsCheckedAt = run.now;
  }
  // Called even when nothing is kept, so that the cursor and the time of the id check move on. If
  // sending fails neither is stored, and the check is repeated.
  deliver(Source::notes, std::move(kept), false, std::move(cursor), state, generation);
}

void FeedEngine::runFiles(bool full, std::optional<uint64_t> eventId) {
  // The event id becomes the stored cursor, so it must be taken before the scan, as the
  // coordinator does: a change made during the scan then has a later id and is not skipped.
  guarded(Source::files, Work{.run = Run{.full = full, .eventId = eventId}, .change = std::nullopt});
}

void FeedEngine::filesPass(const Run& run) {
  const uint64_t generation = this->generation(Source::files);
  // The pass replaces every hash and stat key: it needs no copy of the stored ones.
  FeedState state = parts_.states->loadWithoutItems(Source::files);
  const FolderPolicy policy = parts_.policy ? parts_.policy() : FolderPolicy({});
  // There is no partial scan: once a full pass is stored, changes arrive through filesChanged.
  if (!run.full && state.fullDone) return;

  std::vector<ChangeItem> items;
  StatKeys statKeys;
  for (const std::string& root : policy.roots()) {
    // The key comes from the attribute read the item was built from.
    std::vector<FileItemBuilder::KeyedItem> keyedItems = parts_.builder.items(root);
    items.reserve(items.size() + keyedItems.size());
    platform::preferLargePages(items.data(), items.capacity() * sizeof(ChangeItem));
    statKeys.reserve(statKeys.size() + keyedItems.size());
    for (FileItemBuilder::KeyedItem& keyed : keyedItems) {
      // Must come before the item is moved away on the next line, since its id is the key here.
      statKeys[keyed.item.id] = std::move(keyed.statKey);
      items.push_back(std::move(keyed.item));
    }
  }
  deliver(Source::files, std::move(items), true, eventCursor(run.eventId), state, generation, &statKeys);
}

void FeedEngine::filesChanged(std::vector<std::string> paths, std::optional<uint64_t> eventId) {
  Change change{.paths = std::set<std::string>(std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end())),
                .eventId = eventId};
  guarded(Source::files, Work{.run = std::nullopt, .change = std::move(change)});
}

void FeedEngine::changePass(const Change& change) {
  const uint64_t generation = this->generation(Source::files);
  FeedState state = parts_.states->load(Source::files);
  // Until a full pass was delivered, the service has nothing that a change could amend.
  if (!state.fullDone) return;
  const FolderPolicy policy = parts_.policy ? parts_.policy() : FolderPolicy({});

  std::unordered_set<std::string> seen;  // paths looked at or buried in this pass
  std::vector<ChangeItem> candidates;
  std::vector<ChangeItem> tombstones;
  StatKeys statKeys;

  auto lookAt = [&](const fs::path& file, const std::string& root) {
    if (!seen.insert(file.native()).second) return;
    // Read before the item is built: if the file changes in between, the older key is stored, and
    // the next look finds a difference and reads the file again.
    std::optional<std::string> key = FileItemBuilder::statKey(file);
    if (key) {
      auto stored = state.stats.find(file.native());
      // The same stat key and a recorded hash mean the file was already sent in this form, so its
      // item is not built again.
      if (stored != state.stats.end() && stored->second == *key && state.hashes.contains(file.native())) return;
    }
    std::optional<ChangeItem> item = parts_.builder.item(file, root);
    if (!item) return;
    if (key) statKeys[item->id] = std::move(*key);
    candidates.push_back(std::move(*item));
  };
  auto bury = [&](const std::string& id) {
    if (seen.insert(id).second) tombstones.push_back(ItemMaker::tombstone(id, "file"));
  };

  for (const std::string& path : change.paths) {
    std::optional<std::string> root = policy.root(path);
    if (!root || FileRules::excluded(path, *root)) continue;
    struct stat attributes {};
    if (::stat(path.c_str(), &attributes) == 0) {
      // For a folder, its present files are looked at and stored ids below it that no longer exist
      // are buried.
      if (S_ISDIR(attributes.st_mode)) {
        for (const fs::path& file : parts_.builder.enumerate(path)) lookAt(file, *root);
        forEachBelow(state.hashes, path, [&](const std::string& id) {
          if (!existsAt(id)) bury(id);
        });
      } else {
        lookAt(path, *root);
      }
    } else {
      // The missing path may have been a file or a folder, so both its own id and all stored ids
      // below it are buried.
      if (state.hashes.contains(path)) bury(path);
      forEachBelow(state.hashes, path, bury);
    }
  }

  std::vector<ChangeItem> items;
  for (ChangeItem& item : candidates) {
    auto known = state.hashes.find(item.id);
    // A file that was only touched has a new stat key but the same hash, and is dropped here.
    if (known == state.hashes.end() || known->second != item.hash) items.push_back(std::move(item));
  }
  std::move(tombstones.begin(), tombstones.end(), std::back_inserter(items));
  // Returns without saving, so the stored cursor stays at the last delivered event.
  if (items.empty()) return;
  deliver(Source::files, std::move(items), false, eventCursor(change.eventId), state, generation, &statKeys);
}

// MARK: - Agents

void FeedEngine::agentsApply(const std::vector<SpoolEvent>& events) {
  // Only updates the tracker; the sessions are sent by the runAgents call that follows.
  std::lock_guard lock(mutex_);
  for (const SpoolEvent& event : events) tracker_.apply(event);
}

void FeedEngine::runAgents(WallTime now) {
  guarded(Source::agents, Work{.run = Run{.full = false, .now = now}, .change = std::nullopt});
}

void FeedEngine::agentsPass(const Run& run) {
  const uint64_t generation = this->generation(Source::agents);
  FeedState state = parts_.states->load(Source::agents);
  std::function<bool()> share;
  std::vector<AgentSession> current;
  {
    std::lock_guard lock(mutex_);
    share = parts_.shareAgentMessages;
    current = tracker_.current(run.now);
  }
  // A shared message is part of a session's hash, so turning sharing on or off makes sessions that
  // have a message count as changed.
  const bool shareMessages = share && share();  // asked outside the lock: it may take its own
  std::vector<ChangeItem> items;
  items.reserve(current.size());
  for (const AgentSession& session : current) items.push_back(ItemMaker::session(session, shareMessages));
  std::string cursor = Wire::iso(run.now);

  // run.full is not consulted: a full agents pass has to be asked for with needsFull first, as
  // syncFull does.
  if (!state.fullDone) {
    deliver(Source::agents, std::move(items), true, std::move(cursor), state, generation);
    return;
  }
  std::vector<ChangeItem> plan = Differ::plan(state.hashes, items, true, "session");
  if (plan.empty()) return;
  deliver(Source::agents, std::move(plan), false, std::move(cursor), state, generation);
}

std::vector<AgentSession> FeedEngine::sessions(WallTime now) const {
  std::lock_guard lock(mutex_);
  return tracker_.current(now);
}

void FeedEngine::setShareAgentMessages(std::function<bool()> share) {
  std::lock_guard lock(mutex_);
  parts_.shareAgentMessages = std::move(share);
}

std::optional<uint64_t> FeedEngine::filesCursor() const {
  std::optional<std::string> cursor = parts_.states->loadWithoutItems(Source::files).cursor;
  if (!cursor || cursor->empty()) return std::nullopt;
  uint64_t value = 0;
  const char* end = cursor->data() + cursor->size();
  auto [stop, error] = std::from_chars(cursor->data(), end, value);
  // The whole text must be a number that fits 64 bits: "123" gives 123, while "12a" gives none and
  // the files feed then watches from the present event id.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace vesk
