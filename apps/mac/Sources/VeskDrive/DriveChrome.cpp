// The facade's side of the user's own Chrome: the bridge to the browser extension, kept out of
// every browser verb while the user does not let computer use into their Chrome.
#include "VeskDrive/Browser/ChromeBridge.hpp"
#include "VeskDrive/Drive.hpp"

namespace vesk {

bool Drive::theirsAllowed() const { return parts_.settings->useTheirChrome(); }

bool Drive::theirsConnected() const { return parts_.chrome && parts_.chrome->connected(); }

void Drive::requireTheirs() const {
  if (!theirsAllowed()) throw VerbError(Why::locked, "their_chrome_off");
}

ChromeBridge& Drive::bridge() const {
  // A Drive built without a bridge answers as the bridge does while no Chrome is connected.
  if (!parts_.chrome) throw VerbError(Why::failed, "chrome_not_connected");
  return *parts_.chrome;
}

bool Drive::listen() {
  if (!parts_.chrome) return false;
  if (parts_.settings->isOn(DriveSwitch::browser)) {
    try {
      parts_.chrome->installHost();
    } catch (const std::exception&) {
      // Without a manifest Chrome cannot start the host; the rest of computer use still works.
    }
  }
  try {
    parts_.chrome->start();
    return true;
  } catch (const std::exception&) {
    return false;  // no listener: the user's Chrome stays out of reach until the next start
  }
}

}  // namespace vesk
