/*
 * Keeps the verbs by name and the undo handlers in the order they were added, both behind one
 * mutex. Lookups hand out copies, so a caller's verb stays valid when its name is registered
 * again.
 */
#include "VeskReach/Verbs/VerbRegistry.hpp"

namespace vesk {

void VerbRegistry::registerVerbs(std::vector<Verb> verbs) {
  std::lock_guard lock(mutex_);
  for (auto& verb : verbs) {
    // The key needs its own copy because the verb is moved into the table. A name already there
    // gets the new verb.
    std::string name = verb.name;
    table_.insert_or_assign(std::move(name), std::move(verb));
  }
}

void VerbRegistry::addUndoer(UndoHandler handler) {
  std::lock_guard lock(mutex_);
  undoers_.push_back(std::move(handler));
}

std::optional<Verb> VerbRegistry::verb(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> VerbRegistry::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(table_.size());
  for (const auto& [name, verb] : table_) names.push_back(name);  // the map keeps them sorted
  return names;
}

void VerbRegistry::perform(const UndoAction& action) {
  std::vector<UndoHandler> handlers;
  {
    // Handlers run on a copy, outside the lock: one that called back into the registry would
    // otherwise deadlock on the mutex.
    std::lock_guard lock(mutex_);
    handlers = undoers_;
  }
  for (const auto& handler : handlers) {
    // The first handler to return true ends the search; an exception from one also ends it and
    // reaches the caller.
    if (handler(action)) return;
  }
  throw VerbError(Why::failed, "no way to undo that");
}

std::string require(const JSONValue& args, std::string_view key) {
  const std::string* text = args.stringAt(key);
  // Empty text is refused just like an absent one.
  if (!text || text->empty()) throw VerbError(Why::failed, "missing " + std::string(key));
  return *text;
}

std::optional<double> optionalNumber(const JSONValue& args, std::string_view key) {
  const JSONValue* value = args[key];
  return value ? value->asDouble() : std::nullopt;
}

std::optional<bool> optionalBool(const JSONValue& args, std::string_view key) {
  const JSONValue* value = args[key];
  return value ? value->asBool() : std::nullopt;
}

std::string inQuotes(std::string_view title) { return "\u201c" + std::string(title) + "\u201d"; }

JSONValue idResult(const std::string& id) { return JSONValue::object({{"id", id}}); }

}  // namespace vesk
