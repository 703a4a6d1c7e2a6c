// Writes the hook entries that make claude, codex and cursor run the hook program on their
// session events into their settings files, and takes them out again, leaving the rest of those
// files as the user had it.
#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "VeskReach/Agents/AgentSession.hpp"

namespace vesk {

// One coding agent's settings file and how its hooks are laid out.
struct HookTarget {
  // grouped: per event, a list of groups that each hold a "hooks" list of commands (claude,
  // codex). flat: per event, a list of commands, and a file-level "version" (cursor).
  enum class Style { grouped, flat };

  AgentKind tool = AgentKind::claude;  // its name is the hook program's argument
  std::filesystem::path path;
  Style style = Style::grouped;
  std::vector<std::string> events;  // the agent's hook event names, in this order
  int timeout = 0;                  // written as "timeout" in every entry

  bool operator==(const HookTarget&) const = default;

  // The claude, codex and cursor settings files under `home`.
  static std::vector<HookTarget> defaults(const std::filesystem::path& home);
};

class HookError : public std::exception {
 public:
  enum class Kind { notJSONObject, helperNotUTF8 };

  // The settings file at `path` holds JSON whose top level is not an object.
  static HookError notJSONObject(std::string path) { return HookError(Kind::notJSONObject, std::move(path)); }
  // The hook program's path (`path` here) is not UTF-8, so no settings file can name it.
  static HookError helperNotUTF8(std::string path) { return HookError(Kind::helperNotUTF8, std::move(path)); }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const char* what() const noexcept override {
    return kind_ == Kind::notJSONObject ? "notJSONObject" : "the hook program's path is not UTF-8";
  }
  bool operator==(const HookError& other) const { return kind_ == other.kind_ && path_ == other.path_; }

 private:
  HookError(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::string path_;
};

namespace HookInstaller {

// A hook entry is this system's own when its "command" contains this text.
inline constexpr std::string_view marker = "vesk-agents";

// Failures by agent; a failing target does not stop the others.
using Failures = std::map<AgentKind, std::exception_ptr>;

// `install` for each target with the hook program at `helper`.
Failures installAll(std::string_view helper, const std::vector<HookTarget>& targets);
// `remove` for each target.
Failures removeAll(const std::vector<HookTarget>& targets);

// Makes the file hold exactly one current entry of this system per hooked event, after any
// entries of other tools. Writes nothing when the entries are already current. Throws
// JSONError for a file that is not JSON, HookError for one that is not an object or a `helper`
// that is not UTF-8 (the file is then left untouched), and
// std::filesystem::filesystem_error when the file cannot be read, backed up or written.
void install(const HookTarget& target, std::string_view helper);
// Takes every entry of this system out of the file; deletes a file left with nothing else.
void remove(const HookTarget& target);
// Whether the file holds at least one entry of this system; false on any error.
bool isInstalled(const HookTarget& target);

}  // namespace HookInstaller
}  // namespace vesk
