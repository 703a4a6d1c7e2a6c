/*
 * Edits the JSON settings files of the coding agents so that they call the hook program. An
 * install loads the file, strips this system's earlier entries, appends a fresh one per event and
 * writes the result; a removal stops after the strip, and deletes the file when nothing else is
 * left in it. Both compare the result with what was loaded and leave the file untouched when the
 * two are equal. Everything rests on recognising own entries by the marker in their command, so
 * the helper's path has to contain that marker.
 */
#include "VeskReach/Agents/HookInstaller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "Base/Text.hpp"
#include "VeskReach/Agents/SettingsJSON.hpp"
#include "Platform/Paths.hpp"

namespace vesk {

std::vector<HookTarget> HookTarget::defaults(const std::filesystem::path& home) {
  return {
      {AgentKind::claude, home / ".claude/settings.json", Style::grouped,
       {"SessionStart", "SessionEnd", "Stop", "Notification", "PermissionRequest"}, 5},
      {AgentKind::codex, home / ".codex/hooks.json", Style::grouped,
       {"SessionStart", "SessionEnd", "Stop", "PermissionRequest"}, 2},
      {AgentKind::cursor, home / ".cursor/hooks.json", Style::flat, {"sessionStart", "sessionEnd", "stop"}, 5},
  };
}

namespace HookInstaller {
namespace {

namespace fs = std::filesystem;

// A hook without a "command" string counts as someone else's and is kept. The marker may stand
// anywhere in the command, so entries that name an older location of the program are found as
// well.
bool isOwnCommand(const SettingsJSON& hook) {
  const SettingsJSON* command = hook.find("command");
  const std::string* text = command ? command->asString() : nullptr;
  return text && text->find(marker) != std::string::npos;
}

// The shell command that runs the hook program: its path in single quotes (each single quote in
// it written as '\'') and the agent's name.
std::string hookCommand(const HookTarget& target, std::string_view helper) {
  std::string command = "'";
  for (const char c : helper) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: /x/it's becomes
      // '/x/it'\''s'.
      command += "'\\''";
    } else {
      command.push_back(c);
    }
  }
  command += "' ";
  command += toWire(target.tool);
  return command;
}

// A flat entry is the command object itself. A grouped entry adds "type" and is wrapped in a group
// of its own, so it never joins a group the user wrote.
SettingsJSON hookEntry(const HookTarget& target, std::string_view helper) {
  SettingsJSON::Object command{{"command", hookCommand(target, helper)},
                               {"timeout", SettingsJSON::integer(target.timeout)}};
  if (target.style == HookTarget::Style::flat) return SettingsJSON(std::move(command));
  command.emplace_back("type", "command");
  return SettingsJSON(SettingsJSON::Object{{"hooks", SettingsJSON::Array{SettingsJSON(std::move(command))}}});
}

// The file's content; nothing when there is no file. Other read failures are thrown, so that a
// file that exists is never taken for a missing one and overwritten.
std::optional<std::string> readFile(const fs::path& path) {
  std::error_code error;
  std::optional<std::string> bytes = paths::readFile(path, error);
  if (!bytes && error != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot read", path, error);
  return bytes;
}

// Absent means there is no file, which callers treat differently from an empty object. Parse
// errors pass through to the caller, before anything has been written.
std::optional<SettingsJSON> load(const HookTarget& target) {
  std::optional<std::string> bytes = readFile(target.path);
  if (!bytes) return std::nullopt;
  // A file of nothing but white space would fail to parse, so it counts as an empty object.
  if (bytes->find_first_not_of(" \t\n\r") == std::string::npos) return SettingsJSON(SettingsJSON::Object{});
  SettingsJSON root = SettingsJSON::parse(*bytes);
  if (!root.asObject()) throw HookError::notJSONObject(target.path.string());
  return root;
}

// One group of the grouped style without this system's commands. Gives false when nothing was
// dropped; `group` is then unchanged.
bool stripGroup(SettingsJSON& group, bool& emptied) {
  SettingsJSON* inner = group.find("hooks");
  SettingsJSON::Array* commands = inner ? inner->asArray() : nullptr;
  // A group whose list was empty from the start drops nothing and so is kept; only a group emptied
  // here is reported as emptied.
  if (!commands || std::erase_if(*commands, isOwnCommand) == 0) return false;
  emptied = commands->empty();
  return true;
}

// The root without this system's entries: an emptied group, event list or "hooks" object goes
// too. Lists that nothing was dropped from are left as they are.
SettingsJSON strip(const SettingsJSON& root, HookTarget::Style style) {
  const SettingsJSON* hooks = root.find("hooks");
  const SettingsJSON::Object* events = hooks ? hooks->asObject() : nullptr;
  if (!events) return root;
  // The edits go into a copy, because the caller still needs the unchanged root to compare with
  // the result.
  SettingsJSON::Object kept = *events;
  bool droppedAny = false;
  for (auto member = kept.begin(); member != kept.end();) {
    SettingsJSON::Array* list = member->second.asArray();
    bool dropped = false;
    if (list && style == HookTarget::Style::flat) {
      dropped = std::erase_if(*list, isOwnCommand) > 0;
    } else if (list) {
      std::erase_if(*list, [&](SettingsJSON& item) {
        bool emptied = false;
        // stripGroup has to stand first: with `dropped` in front, the short circuit would skip all
        // groups after the first one that lost a command.
        dropped = stripGroup(item, emptied) || dropped;
        return emptied;
      });
    }
    droppedAny = droppedAny || dropped;
    // `dropped` is part of the test so that a list the user left empty survives.
    if (dropped && list && list->empty()) {
      member = kept.erase(member);
    } else {
      ++member;
    }
  }
  if (!droppedAny) return root;
  SettingsJSON stripped = root;
  if (kept.empty()) {
    stripped.erase("hooks");
  } else {
    stripped.set("hooks", SettingsJSON(std::move(kept)));
  }
  return stripped;
}

// The steps run from harmless to final: backup, folder, then the atomic replacement. A failed copy
// throws while the settings file is still as it was.
void write(const SettingsJSON& root, const HookTarget& target, bool backup) {
  const fs::path& path = target.path;
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (backup && exists) {
    fs::path copy = path;
    copy += ".vesk-backup";
    std::error_code ignored;
    // With the old backup gone, the copy goes into a new file rather than through a link that may
    // sit at that name. Each write with a backup replaces the previous one, so it holds the
    // content before the latest change.
    fs::remove(copy, ignored);
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  }
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // The new file has the old one's permissions before any byte is in it; a new file gets the
  // usual ones.
  const mode_t mode = exists ? (info.st_mode & 07777) : 0644;
  paths::writeFileAtomically(path, root.writePretty(), mode);
}

}  // namespace

void install(const HookTarget& target, std::string_view helper) {
  if (!text::isValidUTF8(helper)) throw HookError::helperNotUTF8(std::string(helper));
  const std::optional<SettingsJSON> loaded = load(target);
  // Stripping before adding is what makes a repeated install replace its entries instead of piling
  // them up.
  SettingsJSON root = loaded ? strip(*loaded, target.style) : SettingsJSON(SettingsJSON::Object{});

  const SettingsJSON* oldHooks = root.find("hooks");
  // A "hooks" value that is no object, like an event value below that is no list, gives way to a
  // fresh empty one.
  SettingsJSON hooks = oldHooks && oldHooks->asObject() ? *oldHooks : SettingsJSON(SettingsJSON::Object{});
  for (const std::string& event : target.events) {
    const SettingsJSON* oldList = hooks.find(event);
    SettingsJSON list = oldList && oldList->asArray() ? *oldList : SettingsJSON(SettingsJSON::Array{});
    list.asArray()->push_back(hookEntry(target, helper));
    hooks.set(event, std::move(list));
  }
  root.set("hooks", std::move(hooks));
  // A version the file already states is kept, whatever its value.
  if (target.style == HookTarget::Style::flat && !root.find("version")) {
    root.set("version", SettingsJSON::integer(1));
  }

  // Equality ignores member order and number spelling, so a file that differs only in those keeps
  // the user's own formatting. A missing file has no loaded value and is always written.
  if (loaded && root == *loaded) return;
  write(root, target, loaded.has_value());
}

void remove(const HookTarget& target) {
  const std::optional<SettingsJSON> loaded = load(target);
  if (!loaded) return;
  const SettingsJSON stripped = strip(*loaded, target.style);
  if (stripped == *loaded) return;

  const SettingsJSON* version = stripped.find("version");
  // {"version": 1} alone is what an install into a missing flat file leaves once its hooks are
  // stripped, so it counts as empty.
  const bool onlyVersionOne = target.style == HookTarget::Style::flat && stripped.size() == 1 &&
                              version && *version == SettingsJSON::integer(1);
  if (stripped.size() == 0 || onlyVersionOne) {
    std::error_code ignored;
    fs::remove(target.path, ignored);
    return;
  }
  write(stripped, target, true);
}

// Looks through every event in the file, not just the target's own, so an entry left under an
// event that is no longer hooked counts too.
bool isInstalled(const HookTarget& target) {
  try {
    const std::optional<SettingsJSON> root = load(target);
    const SettingsJSON* hooks = root ? root->find("hooks") : nullptr;
    if (!hooks || !hooks->asObject()) return false;
    for (const auto& [event, value] : *hooks->asObject()) {
      const SettingsJSON::Array* list = value.asArray();
      if (!list) continue;
      for (const SettingsJSON& item : *list) {
        if (target.style == HookTarget::Style::flat) {
          if (isOwnCommand(item)) return true;
          continue;
        }
        const SettingsJSON* inner = item.find("hooks");
        const SettingsJSON::Array* commands = inner ? inner->asArray() : nullptr;
        if (commands && std::any_of(commands->begin(), commands->end(), isOwnCommand)) return true;
      }
    }
  } catch (const HookError&) {
    // HookError derives from std::exception directly, so the std::runtime_error handler would not
    // catch it.
    return false;  // a settings file that is no object holds no hook of ours
  } catch (const std::runtime_error&) {
    return false;  // unreadable, or not JSON: no hook of ours is in it
  }
  return false;
}

Failures installAll(std::string_view helper, const std::vector<HookTarget>& targets) {
  Failures failures;
  for (const HookTarget& target : targets) {
    try {
      install(target, helper);
    } catch (...) {
      // Keyed by agent: with two failing targets for one agent, the later failure replaces the
      // earlier.
      failures[target.tool] = std::current_exception();
    }
  }
  return failures;
}

Failures removeAll(const std::vector<HookTarget>& targets) {
  Failures failures;
  for (const HookTarget& target : targets) {
    try {
      remove(target);
    } catch (...) {
      failures[target.tool] = std::current_exception();
    }
  }
  return failures;
}

}  // namespace HookInstaller
}  // namespace vesk
