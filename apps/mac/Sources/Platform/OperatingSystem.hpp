// The running operating system's own name and human-readable version.
#pragma once

#include <optional>
#include <string>

namespace vesk::platform {

struct OperatingSystem {
  std::string name;     // such as "Debian GNU/Linux"
  std::string version;  // such as "12 (bookworm)"; may be empty
};

// From /etc/os-release (NAME, VERSION or else VERSION_ID), else from uname.
OperatingSystem operatingSystem();

// The name this computer goes by on the network; absent when it has none.
std::optional<std::string> hostName();

}  // namespace vesk::platform
