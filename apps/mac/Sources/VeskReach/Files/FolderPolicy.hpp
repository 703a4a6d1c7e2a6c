// Confines every file operation to the folders the user chose: which chosen folder contains a
// path, and whether a path the service asked for may be touched at all. Built afresh from the
// stored folder list for each operation; an immutable value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class FolderPolicy {
 public:
  // Each path made canonical, in order; nothing is dropped, not even a missing folder.
  explicit FolderPolicy(const std::vector<std::string>& paths);

  // The chosen folders in canonical form; duplicates stay.
  const std::vector<std::string>& roots() const { return roots_; }

  // The absolute path with "~" expanded, "." and ".." folded, and the symbolic links of its
  // deepest existing ancestor resolved; names below that ancestor follow as given. Never fails.
  static std::string canonical(std::string_view path);

  // The first root that equals `path` or is followed in it by "/". `path` is compared as it
  // comes, not made canonical, and as the file system compares names (ConfinedFolder): by its
  // bytes on Linux.
  std::optional<std::string> root(std::string_view path) const;
  // Whether `path` is one of the chosen folders itself, compared as root() compares.
  bool isRoot(std::string_view path) const;

  // The canonical form of a full path ("/..." or "~...") from the service when it lies in a
  // chosen folder. Throws VerbError (denied) otherwise, and when the path cannot be resolved for
  // another reason than a missing name (a name too long, a loop of links, no permission).
  std::filesystem::path resolve(std::string_view path) const;

 private:
  // canonical(), with `unresolved` set to the first error other than a missing name met while
  // resolving (0 when there was none).
  static std::string canonical(std::string_view path, int& unresolved);

  // Index of the first root that is `path` or an ancestor of it.
  std::optional<size_t> rootIndex(std::string_view path) const;

  std::vector<std::string> roots_;
  std::vector<std::string> comparableRoots_;  // roots_ in the form the file system compares
};

}  // namespace vesk
