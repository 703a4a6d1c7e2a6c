// The user's decisions about computer use (Part 6.104): four switches, the drive mode, whether the
// user's own Chrome may be used, the shell's folders and the user's never-driven apps. Everything
// lives in the user-defaults store under keys that begin "orbly.mac.drive."; nothing is cached.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Defaults.hpp"
#include "Platform/Observable.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

// The four computer-use switches, in the order of their list of all cases. Wire texts "browser",
// "apps", "messages", "shell" (used in the keys and by power.ask).
enum class DriveSwitch { browser, apps, messages, shell };
inline constexpr std::array<DriveSwitch, 4> allDriveSwitches{DriveSwitch::browser, DriveSwitch::apps,
                                                             DriveSwitch::messages, DriveSwitch::shell};

// How the app driver may use the keyboard focus: "background" (the app is never brought to the
// front; actions that need it are refused) or "front" (brought to the front for typing and keys).
enum class DriveMode { background, front };

std::string_view toWire(DriveSwitch value);
std::string_view toWire(DriveMode value);
// The value with exactly this text (case-sensitive); absent for any other text.
template <>
std::optional<DriveSwitch> fromWire<DriveSwitch>(std::string_view text);
template <>
std::optional<DriveMode> fromWire<DriveMode>(std::string_view text);

// Reads and writes go straight to the store, so a change made anywhere is seen at the next read.
// Holds no lock: each read or write is one store call; safe from any thread. Every write first
// sends one will-change notice, synchronously on the writing thread, and then stores the value, so
// a subscriber that reads inside the notice still sees the old value. Nothing in the system writes
// the settings; the writers are for the host application.
class DriveSettings final {
 public:
  // Keeps the store; reads and writes nothing.
  explicit DriveSettings(std::shared_ptr<platform::DefaultsStore> defaults);
  DriveSettings(const DriveSettings&) = delete;
  DriveSettings& operator=(const DriveSettings&) = delete;

  // The keys: "orbly.mac.drive.on.<switch>", ".mode", ".theirChrome", ".shellFolders", ".never".
  static std::string switchKey(DriveSwitch which);
  static constexpr std::string_view modeKey = "orbly.mac.drive.mode";
  static constexpr std::string_view theirChromeKey = "orbly.mac.drive.theirChrome";
  static constexpr std::string_view shellFoldersKey = "orbly.mac.drive.shellFolders";
  static constexpr std::string_view neverKey = "orbly.mac.drive.never";

  // The will-change notice (`objectWillChange`): no value; runs on the writer's thread before the
  // store holds the new value. The subscription ends when the returned value is destroyed.
  [[nodiscard]] Subscription subscribeWillChange(std::function<void()> fn);

  // A boolean key counts only when it holds a boolean, or a number equal to 0 or 1; anything else
  // reads as absent. Absent: browser on; apps, messages and shell off.
  bool isOn(DriveSwitch which) const;
  // Notice, then stores the boolean (turning off stores false; nothing is ever removed).
  void setOn(DriveSwitch which, bool on);

  // Front only when the stored value is exactly the text "front"; anything else is background.
  DriveMode driveMode() const;
  void setDriveMode(DriveMode mode);  // notice, then stores toWire(mode)

  // Absent or unreadable: true.
  bool useTheirChrome() const;
  void setUseTheirChrome(bool use);  // notice (even when unchanged), then stores

  // An array whose elements are all texts, unchanged (no trimming, duplicates kept); anything else
  // reads as empty. shell.run and the app driver read these same keys with the same rule.
  std::vector<std::string> shellFolders() const;
  void setShellFolders(const std::vector<std::string>& folders);  // notice, then stores
  std::vector<std::string> neverApps() const;
  void setNeverApps(const std::vector<std::string>& apps);  // notice, then stores

  // The list-key reading rule on any store, for readers that read a key themselves.
  static std::vector<std::string> stringList(const platform::DefaultsStore& defaults, const std::string& key);

 private:
  std::optional<bool> storedBool(const std::string& key) const;
  void write(const std::string& key, platform::DefaultsValue value);

  const std::shared_ptr<platform::DefaultsStore> defaults_;
  Signal<> willChange_;
};

}  // namespace vesk
