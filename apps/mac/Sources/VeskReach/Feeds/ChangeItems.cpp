#include "VeskReach/Feeds/ChangeItems.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "VeskReach/Files/Hashing.hpp"
#include "Base/Text.hpp"

namespace vesk {

namespace ItemMaker {

std::string contentHash(const std::vector<std::string_view>& parts) {
  constexpr char separator = '\x1f';
  std::string joined;
  size_t size = parts.empty() ? 0 : parts.size() - 1;
  for (std::string_view part : parts) size += part.size();
  joined.reserve(size);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return Hashing::sha256(joined);
}

ChangeItem reminder(const ReminderRecord& record) {
  JSONObject meta;
  meta.set("list", record.list);
  meta.set("done", record.done);
  if (record.due) meta.set("due", *record.due);
  if (record.modified) meta.set("modified", Wire::iso(*record.modified));
  return {.id = record.id,
          .hash = contentHash({record.list, record.title, record.notes.value_or(""),
                               record.due.value_or(""), record.done ? "1" : "0"}),
          .kind = "reminder",
          .title = record.title,
          .body = record.notes,
          .meta = std::move(meta)};
}

ChangeItem list(const ReminderListRecord& record) {
  return {.id = "list:" + record.id,
          .hash = Hashing::sha256(record.title),
          .kind = "list",
          .title = record.title};
}

ChangeItem note(const NoteRecord& record) {
  JSONObject meta;
  meta.set("folder", record.folder);
  meta.set("shared", record.shared);
  if (record.modified) meta.set("modified", Wire::iso(*record.modified));
  return {.id = record.id,
          .hash = contentHash({record.title, record.folder, record.body}),
          .kind = "note",
          .title = record.title,
          .body = record.body,
          .meta = std::move(meta)};
}

ChangeItem session(const AgentSession& session, bool shareMessage) {
  const std::optional<std::string> message = shareMessage ? session.message : std::nullopt;
  const std::string_view state = toWire(session.state);
  // Whole seconds since 1970, the fraction cut off toward zero.
  const std::string seconds = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(session.at.time_since_epoch()).count());
  JSONObject meta;
  meta.set("agent", toWire(session.agent));
  meta.set("project", session.project);
  meta.set("state", state);
  meta.set("at", Wire::iso(session.at));
  if (message) meta.set("message", *message);
  return {.id = session.id,
          .hash = contentHash({state, seconds, message.value_or("")}),
          .kind = "session",
          .title = session.project,
          .body = message,
          .meta = std::move(meta)};
}

ChangeItem tombstone(std::string id, std::string kind) {
  return {.id = std::move(id), .kind = std::move(kind), .gone = true};
}

}  // namespace ItemMaker

namespace Differ {

std::vector<ChangeItem> plan(const ItemHashes& known, const std::vector<ChangeItem>& current,
                             bool complete, std::string_view goneKind) {
  std::vector<ChangeItem> send;
  for (const ChangeItem& item : current) {
    const auto found = known.find(item.id);
    if (found == known.end() || found->second != item.hash) send.push_back(item);
  }
  if (!complete) return send;

  std::unordered_set<std::string_view> present;
  present.reserve(current.size());
  for (const ChangeItem& item : current) present.insert(item.id);
  // `known` is ordered by bytes, which for UTF-8 is the order of code points.
  for (const auto& [id, hash] : known) {
    if (!present.contains(id)) send.push_back(ItemMaker::tombstone(id, std::string(goneKind)));
  }
  return send;
}

void apply(const std::vector<ChangeItem>& sent, ItemHashes& hashes) {
  for (const ChangeItem& item : sent) {
    if (item.gone.value_or(false)) {
      if (const auto found = hashes.find(item.id); found != hashes.end()) hashes.erase(found);
    } else {
      hashes.insert_or_assign(item.id, item.hash);
    }
  }
}

}  // namespace Differ

namespace Batcher {
namespace {

// Room left in a change message for everything around its items.
constexpr size_t envelopeBytes = 2000;

// Measures items by the bytes of their JSON, item.toJSON() written with the platform encoder's
// default, into one buffer reused for the whole batching call; written member by member, so
// that no item is copied into a JSON value to be measured.
class Measure {
 public:
  size_t operator()(const ChangeItem& item) {
    buffer_.clear();
    try {
      text("id", item.id);
      text("hash", item.hash);
      text("kind", item.kind);
      text("title", item.title);
      if (item.body) text("body", *item.body);
      buffer_ += ",\"meta\":";
      item.meta.writeTo(buffer_, options_);
      if (item.gone) buffer_ += *item.gone ? ",\"gone\":true" : ",\"gone\":false";
      buffer_ += '}';
    } catch (const JSONError&) {
      return 0;  // a number that cannot be written; the message's own encoding will report it
    }
    return buffer_.size();
  }

 private:
  void text(std::string_view key, std::string_view value) {
    buffer_ += buffer_.empty() ? "{\"" : ",\"";
    buffer_ += key;
    buffer_ += "\":";
    JSONValue::writeString(buffer_, value, options_);
  }

  const JSONWriteOptions options_ = JSONWriteOptions::defaultEncoding();
  std::string buffer_;
};

}  // namespace

std::vector<std::vector<ChangeItem>> batches(std::vector<ChangeItem> items, size_t maxItems,
                                             size_t maxBytes) {
  const size_t budget = maxBytes > envelopeBytes ? maxBytes - envelopeBytes : 0;
  Measure measure;
  std::vector<std::vector<ChangeItem>> result;
  std::vector<ChangeItem> current;
  size_t total = 0;

  for (ChangeItem& item : items) {
    size_t size = measure(item);
    if (size > budget && item.body) {
      // Halve the body, by user-perceived characters, until the item fits or the body is gone.
      // A prefix cut at a character boundary has exactly that many characters.
      size_t characters = text::graphemeCount(*item.body);
      while (size > budget && characters > 0) {
        characters /= 2;
        item.body = text::graphemePrefix(*item.body, characters);
        size = measure(item);
      }
    }
    if (!current.empty() && (current.size() >= maxItems || total + size > budget)) {
      result.push_back(std::move(current));
      current = {};
      current.reserve(std::min(maxItems, items.size()));
      total = 0;
    }
    current.push_back(std::move(item));
    total += size;
  }
  if (!current.empty()) result.push_back(std::move(current));
  return result;
}

}  // namespace Batcher

}  // namespace vesk
