// The parts of ConfinedFolder.hpp that are the same on every system; the acts themselves are in
// the system's own form (linux/ConfinedFolder.cpp).
#include "Platform/ConfinedFolder.hpp"

namespace vesk::platform {

std::filesystem::path ConfinedPath::path() const {
  if (relative.empty()) return folder->path();
  return std::filesystem::path(folder->path()) / relative;
}

std::string_view ConfinedPath::name() const {
  std::string_view rest = relative;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  size_t slash = rest.rfind('/');
  return slash == std::string_view::npos ? rest : rest.substr(slash + 1);
}

ConfinedPath ConfinedPath::parent() const {
  std::string_view rest = relative;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  size_t slash = rest.rfind('/');
  return {folder, slash == std::string_view::npos ? std::string() : std::string(rest.substr(0, slash))};
}

}  // namespace vesk::platform
