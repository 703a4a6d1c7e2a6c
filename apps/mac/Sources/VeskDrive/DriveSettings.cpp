#include "VeskDrive/DriveSettings.hpp"

#include <stdexcept>

namespace vesk {

std::string_view toWire(DriveSwitch) { throw std::logic_error("not built yet"); }
std::string_view toWire(DriveMode) { throw std::logic_error("not built yet"); }
template <>
std::optional<DriveSwitch> fromWire<DriveSwitch>(std::string_view) { throw std::logic_error("not built yet"); }
template <>
std::optional<DriveMode> fromWire<DriveMode>(std::string_view) { throw std::logic_error("not built yet"); }

DriveSettings::DriveSettings(std::shared_ptr<platform::DefaultsStore> defaults) : defaults_(std::move(defaults)) {}
std::string DriveSettings::switchKey(DriveSwitch) { throw std::logic_error("not built yet"); }
Subscription DriveSettings::subscribeWillChange(std::function<void()> fn) { return willChange_.subscribe(std::move(fn)); }
bool DriveSettings::isOn(DriveSwitch) const { throw std::logic_error("not built yet"); }
void DriveSettings::setOn(DriveSwitch, bool) { throw std::logic_error("not built yet"); }
DriveMode DriveSettings::driveMode() const { throw std::logic_error("not built yet"); }
void DriveSettings::setDriveMode(DriveMode) { throw std::logic_error("not built yet"); }
bool DriveSettings::useTheirChrome() const { throw std::logic_error("not built yet"); }
void DriveSettings::setUseTheirChrome(bool) { throw std::logic_error("not built yet"); }
std::vector<std::string> DriveSettings::shellFolders() const { throw std::logic_error("not built yet"); }
void DriveSettings::setShellFolders(const std::vector<std::string>&) { throw std::logic_error("not built yet"); }
std::vector<std::string> DriveSettings::neverApps() const { throw std::logic_error("not built yet"); }
void DriveSettings::setNeverApps(const std::vector<std::string>&) { throw std::logic_error("not built yet"); }
std::vector<std::string> DriveSettings::stringList(const platform::DefaultsStore&, const std::string&) {
  throw std::logic_error("not built yet");
}
std::optional<bool> DriveSettings::storedBool(const std::string&) const { throw std::logic_error("not built yet"); }
void DriveSettings::write(const std::string&, platform::DefaultsValue) { throw std::logic_error("not built yet"); }

}  // namespace vesk
