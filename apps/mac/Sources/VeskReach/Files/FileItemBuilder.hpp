// The files feed's view of the disk: lists the regular files under a chosen folder, turns one
// file into a change item of kind "file", and gives the cheap stat key by which a pass tells
// whether a file changed since it was last sent. Has no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskReach/Protocol.hpp"

namespace vesk {

class FileItemBuilder {
 public:
  // "<size>|<whole seconds of the modification time, truncated toward zero>" of a regular
  // file (a link is not followed); none for anything else or a path that cannot be read.
  static std::optional<std::string> statKey(const std::filesystem::path& file);

  // The regular files below `root`, with the links in the root's own path resolved. Hidden
  // names, node_modules, bundles and packages are not entered and links are not followed; an
  // unreadable folder is passed over. Empty when the root cannot be opened. Not sorted.
  std::vector<std::filesystem::path> enumerate(const std::filesystem::path& root) const;

  // The change item of a file below `root` (a chosen folder as FolderPolicy gives it); none
  // when the file is excluded, not a regular file, or cannot be read.
  std::optional<ChangeItem> item(const std::filesystem::path& file, std::string_view root) const;

  // A file's change item with its stat key, both from one attribute read.
  struct KeyedItem {
    ChangeItem item;
    std::string statKey;
  };
  // The item of every file that enumerate(root) lists and item(file, root) accepts, in the
  // order of enumerate; the items are built by the calling thread with the help of a few pool
  // threads. Blocks.
  std::vector<KeyedItem> items(const std::string& root) const;

 private:
  std::vector<std::string> enumeratePaths(const std::filesystem::path& root) const;
  std::optional<KeyedItem> keyedItem(const std::string& path, std::string_view root) const;
};

}  // namespace vesk
