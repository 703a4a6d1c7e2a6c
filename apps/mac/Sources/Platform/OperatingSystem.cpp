/*
 * Names the system from the first os-release file that opens, or from uname when that gives no
 * NAME; the host name comes from gethostname. Nothing is cached between calls.
 */
#include "Platform/OperatingSystem.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace vesk::platform {
namespace {

// One value of an os-release line: shell-style, optionally quoted, with backslash escapes.
std::string unquote(const std::string& raw) {
  // The length test comes first because front() needs a character and a lone quote would match
  // itself as both ends.
  if (raw.size() < 2 || (raw.front() != '"' && raw.front() != '\'') || raw.back() != raw.front()) return raw;
  const std::string inner = raw.substr(1, raw.size() - 2);
  if (raw.front() == '\'') return inner;
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    // Skipping the backslash keeps the character after it, so a\$b gives a$b; a backslash at the
    // very end stays.
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out.push_back(inner[i]);
  }
  return out;
}

std::map<std::string, std::string> readOSRelease() {
  std::map<std::string, std::string> values;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    if (!file) continue;
    std::string line;
    while (std::getline(file, line)) {
      const size_t equals = line.find('=');
      if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
      values[line.substr(0, equals)] = unquote(line.substr(equals + 1));
    }
    // The first file that opens settles it, even without a NAME.
    break;
  }
  return values;
}

}  // namespace

OperatingSystem operatingSystem() {
  auto values = readOSRelease();
  if (!values["NAME"].empty()) {
    return {values["NAME"], !values["VERSION"].empty() ? values["VERSION"] : values["VERSION_ID"]};
  }
  utsname system{};
  if (uname(&system) == 0) return {system.sysname, system.release};
  return {"Linux", ""};
}

std::optional<std::string> hostName() {
  char name[256] = {};
  // The last byte stays zero, so a name cut short still ends.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace vesk::platform
