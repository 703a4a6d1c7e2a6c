// The user's Trash: moving an item of a chosen folder into it, finding a trashed item again, and
// forgetting it once it was put back. The files verbs decide what may be trashed and where an
// item goes back; this is only how the system keeps its Trash.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/ConfinedFolder.hpp"

namespace vesk::platform {

class Trash {
 public:
  virtual ~Trash() = default;

  // The Trash of this system's user; on Linux the freedesktop.org Trash ($XDG_DATA_HOME/Trash,
  // else ~/.local/share/Trash), looked up afresh on every call.
  static std::shared_ptr<Trash> user();

  // Moves the item (a file or a whole folder) into the Trash under a free name and gives its
  // path there. Throws on failure, with the item left where it was (but see moveItem for a
  // move across file systems that found the item changing).
  virtual std::filesystem::path put(const ConfinedPath& item) = 0;
  // The item at `trashed` (a path that `put` gave) beneath its folder in the Trash, held open;
  // none when that folder is gone.
  virtual std::optional<ConfinedPath> locate(const std::filesystem::path& trashed) = 0;
  // Drops what the Trash keeps about an item that left it; nothing for a path not in it.
  virtual void forget(const std::filesystem::path& trashed) = 0;
};

}  // namespace vesk::platform
