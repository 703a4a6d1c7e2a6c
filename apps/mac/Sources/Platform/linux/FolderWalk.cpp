// The Linux form of the walk: readdir on descriptors opened with openat(O_NOFOLLOW) beneath the
// folder before, so a folder swapped for a link on the way is never entered.
#include "Platform/FolderWalk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Platform/linux/AtCalls.hpp"

namespace vesk::platform {

namespace {

struct OpenFolder {
  detail::FolderStream dir;
  std::string prefix;  // the folder's relative path followed by "/", or "" for the top
};

detail::FolderStream openFolder(int at, const char* name) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir && fd >= 0) ::close(fd);
  return detail::FolderStream(dir);
}

}  // namespace

void walkFolder(const ConfinedFolder& folder,
                const std::function<bool(const std::string& relative, bool regularFile)>& visit) {
  std::vector<OpenFolder> stack;
  auto top = openFolder(folder.descriptor(), ".");
  if (!top) return;
  stack.push_back({std::move(top), std::string()});
  while (!stack.empty()) {
    OpenFolder& current = stack.back();
    const dirent* entry = ::readdir(current.dir.get());
    if (!entry) {
      stack.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(current.dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    std::string relative = current.prefix;
    relative += name;
    if (!visit(relative, type == DT_REG)) return;
    if (type == DT_DIR) {
      // `current` may move when the stack grows: take what is needed first.
      auto inside = openFolder(::dirfd(current.dir.get()), entry->d_name);
      if (inside) stack.push_back({std::move(inside), relative + "/"});
    }
  }
}

}  // namespace vesk::platform
