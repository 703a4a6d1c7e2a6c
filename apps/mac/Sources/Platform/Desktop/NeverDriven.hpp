// The apps of this desktop that the assistant never drives, beside the system-wide list of the
// driver (NeverList): the desktop's password managers, its settings apps and its authentication
// prompts, named as this desktop names running apps (RunningApp's `bundleID` and `name`). Each
// system has its own table (Platform/Desktop/linux/NeverDriven.cpp on Linux).
//
// A constant table; any thread; never fails.
#pragma once

#include <span>
#include <string_view>

namespace vesk::platform {

struct NeverDrivenApp {
  std::string_view bundleID;  // on Linux the program's file name
  std::string_view name;      // on Linux the class of its windows
};

std::span<const NeverDrivenApp> neverDrivenApps();

}  // namespace vesk::platform
