// What the Linux forms of the confined file operations share: the walk down a path beneath a
// folder's descriptor with openat2, and the folder and name of an item.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "Platform/ConfinedFolder.hpp"
#include "Platform/Descriptor.hpp"

namespace vesk::platform::detail {

// Closes a folder stream.
struct FolderClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using FolderStream = std::unique_ptr<DIR, FolderClose>;

// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS.
extern const uint64_t kBeneath;

// openat2 of `relative` beneath `folder` with `flags` (O_CLOEXEC added) and `resolve`. Throws
// ConfinementError for a link or a way out (ELOOP, EXDEV), ConfinementUnavailable without
// openat2, std::system_error naming `full` otherwise.
int openBeneath(int folder, const char* relative, uint64_t flags, uint64_t resolve, const std::string& full);

// `folder`'s path joined with `relative` ("" gives the folder's path).
std::string joined(const std::string& folder, std::string_view relative);

// `relative` without repeated and trailing slashes. Throws ConfinementError for a "." or ".."
// component, an absolute path or a NUL byte.
std::string plainRelative(std::string_view relative, const std::string& full);

// The folder that holds an item, opened beneath the confined folder, and the item's name in it
// ("" for the confined folder itself).
struct ItemParent {
  ItemParent(const ConfinedFolder& folder, std::string_view relative);
  // Throws ConfinementError when the item is the confined folder itself, which no act renames
  // or removes.
  void requireName() const;

  Descriptor owned;
  int fd = -1;
  std::string name;
  std::string full;
};

ItemFacts factsOf(const struct stat& st);

}  // namespace vesk::platform::detail
