/*
 * Maps each setting to a key in the defaults store and gives every getter its own answer for a
 * missing or mistyped value. Switches and the Chrome choice are read through storedBool, lists
 * through stringList, and the mode directly. Every setter goes through write, so a new one that
 * called the store itself would change a value without notice to subscribers.
 */
#include "VeskDrive/DriveSettings.hpp"

namespace vesk {
namespace {

// Used for the switch keys alone; the other keys are spelled out in full in the class, so a change
// here would not move them.
constexpr std::string_view keyPrefix = "orbly.mac.drive.";

}  // namespace

std::string_view toWire(DriveSwitch value) {
  switch (value) {
    case DriveSwitch::browser: return "browser";
    case DriveSwitch::apps: return "apps";
    case DriveSwitch::messages: return "messages";
    case DriveSwitch::shell: return "shell";
  }
  return "browser";
}

std::string_view toWire(DriveMode value) { return value == DriveMode::front ? "front" : "background"; }

template <>
std::optional<DriveSwitch> fromWire<DriveSwitch>(std::string_view text) {
  // Compares against toWire, so a new switch parses once it has a text there and a place in
  // allDriveSwitches.
  for (const DriveSwitch value : allDriveSwitches) {
    if (toWire(value) == text) return value;
  }
  return std::nullopt;
}

template <>
std::optional<DriveMode> fromWire<DriveMode>(std::string_view text) {
  if (text == "background") return DriveMode::background;
  if (text == "front") return DriveMode::front;
  return std::nullopt;
}

DriveSettings::DriveSettings(std::shared_ptr<platform::DefaultsStore> defaults) : defaults_(std::move(defaults)) {}

// The wire text is part of the stored key, as in "orbly.mac.drive.on.shell": renaming it would
// leave earlier choices unread and bring back the default.
std::string DriveSettings::switchKey(DriveSwitch which) {
  return std::string(keyPrefix) + "on." + std::string(toWire(which));
}

Subscription DriveSettings::subscribeWillChange(std::function<void()> fn) {
  return willChange_.subscribe(std::move(fn));
}

std::optional<bool> DriveSettings::storedBool(const std::string& key) const {
  const auto stored = defaults_->value(key);
  if (!stored) return std::nullopt;
  if (const bool* b = std::get_if<bool>(&stored->value)) return *b;
  // A stored 2 passes both tests below and counts as absent, so isOn then gives true for browser
  // and false for shell.
  if (const double* d = std::get_if<double>(&stored->value)) {
    if (*d == 0) return false;
    if (*d == 1) return true;
  }
  return std::nullopt;
}

void DriveSettings::write(const std::string& key, platform::DefaultsValue value) {
  willChange_.emit();
  defaults_->set(key, std::move(value));
}

bool DriveSettings::isOn(DriveSwitch which) const {
  return storedBool(switchKey(which)).value_or(which == DriveSwitch::browser);
}

void DriveSettings::setOn(DriveSwitch which, bool on) { write(switchKey(which), on); }

DriveMode DriveSettings::driveMode() const {
  const auto stored = defaults_->value(std::string(modeKey));
  // The pointer looks into stored, which must outlive it.
  const std::string* text = stored ? std::get_if<std::string>(&stored->value) : nullptr;
  return text && *text == "front" ? DriveMode::front : DriveMode::background;
}

void DriveSettings::setDriveMode(DriveMode mode) { write(std::string(modeKey), std::string(toWire(mode))); }

bool DriveSettings::useTheirChrome() const { return storedBool(std::string(theirChromeKey)).value_or(true); }

void DriveSettings::setUseTheirChrome(bool use) { write(std::string(theirChromeKey), use); }

std::vector<std::string> DriveSettings::stringList(const platform::DefaultsStore& defaults, const std::string& key) {
  const auto stored = defaults.value(key);
  const auto* array = stored ? std::get_if<platform::DefaultsValue::Array>(&stored->value) : nullptr;
  if (!array) return {};
  std::vector<std::string> list;
  list.reserve(array->size());
  for (const platform::DefaultsValue& element : *array) {
    const std::string* text = std::get_if<std::string>(&element.value);
    // One element of another type empties the whole list: "/a" followed by 5 reads as no entries,
    // not as "/a" alone.
    if (!text) return {};
    list.push_back(*text);
  }
  return list;
}

std::vector<std::string> DriveSettings::shellFolders() const { return stringList(*defaults_, std::string(shellFoldersKey)); }

void DriveSettings::setShellFolders(const std::vector<std::string>& folders) {
  // An empty vector stores an empty array, which reads back the same as an absent key.
  write(std::string(shellFoldersKey), platform::DefaultsValue::Array(folders.begin(), folders.end()));
}

std::vector<std::string> DriveSettings::neverApps() const { return stringList(*defaults_, std::string(neverKey)); }

void DriveSettings::setNeverApps(const std::vector<std::string>& apps) {
  write(std::string(neverKey), platform::DefaultsValue::Array(apps.begin(), apps.end()));
}

}  // namespace vesk
