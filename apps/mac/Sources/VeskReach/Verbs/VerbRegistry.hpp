// Verbs: the named operations the service may ask for, and the registry that maps names to verbs
// and keeps the ordered chain of undo handlers through which journal entries are undone.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/JSONValue.hpp"
#include "VeskReach/Protocol.hpp"
#include "VeskReach/Verbs/UndoAction.hpp"

namespace vesk {

// What a verb gives back.
struct VerbOutput {
  JSONValue result;     // sent back to the service
  std::string summary;  // one short English sentence without a closing full stop
  std::optional<UndoAction> undo = std::nullopt;  // present when the run changed something that can be put back
};

// A blocking function run on the worker pool, possibly for several asks at once. It takes the
// ask's arguments and throws VerbError for expected failures.
using VerbFunction = std::function<VerbOutput(const JSONValue& args)>;

// One verb. `source`, when present, gates it: the ask runner refuses it while that source is off
// or refused by the operating system.
struct Verb {
  std::string name;  // "files.search": lowercase, source or area, a dot, the action
  std::optional<Source> source = std::nullopt;
  VerbFunction run;
};

// A blocking function, called from any thread: true when it recognised the action and performed
// it, false when the action is of another kind; throws when performing it failed.
using UndoHandler = std::function<bool(const UndoAction& action)>;

// Performs one undo action: returns when it was undone, throws when it failed or nobody took it.
class UndoExecutor {
 public:
  virtual ~UndoExecutor() = default;
  virtual void perform(const UndoAction& action) = 0;
};

// One per agent. Every operation may come from any thread; verbs and handlers run outside the lock.
class VerbRegistry final : public UndoExecutor {
 public:
  VerbRegistry() = default;
  VerbRegistry(const VerbRegistry&) = delete;
  VerbRegistry& operator=(const VerbRegistry&) = delete;

  // Stores each verb under its name, in list order: a later verb replaces one of the same name.
  void registerVerbs(std::vector<Verb> verbs);
  // Appends a handler to the end of the chain.
  void addUndoer(UndoHandler handler);
  // The verb stored under exactly this name (case-sensitive).
  std::optional<Verb> verb(std::string_view name) const;
  // Every registered name, sorted ascending.
  std::vector<std::string> names() const;

  // Offers the action to the handlers in the order they were added until one takes it. A
  // handler's error reaches the caller unchanged; when none takes it (or there are none), throws
  // VerbError failed "no way to undo that".
  void perform(const UndoAction& action) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Verb, std::less<>> table_;
  std::vector<UndoHandler> undoers_;
};

// The reader of a required text argument of every verb: the non-empty string under `key` of the
// arguments object. Anything else throws VerbError failed "missing <key>".
std::string require(const JSONValue& args, std::string_view key);

// An optional text argument is read by optionalText (Base/JSONValue.hpp): the string under `key`;
// any other value counts as absent. An optional number or boolean argument, read the same way:
std::optional<double> optionalNumber(const JSONValue& args, std::string_view key);
std::optional<bool> optionalBool(const JSONValue& args, std::string_view key);

// A note or reminder title as summaries show it, in typographic quotes.
std::string inQuotes(std::string_view title);

// The result of a verb that made or changed one record: {"id": id}.
JSONValue idResult(const std::string& id);

}  // namespace vesk
