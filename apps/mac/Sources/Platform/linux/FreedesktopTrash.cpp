// The Linux form of the Trash: the freedesktop.org Trash layout. An item goes to
// "files/" under a free name, with its origin and date in "info/<name>.trashinfo"; both folders
// are held open, and the move itself is moveItem's.
#include "Platform/Trash.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "Platform/Encoding.hpp"
#include "Platform/ItemMove.hpp"
#include "Platform/Paths.hpp"
#include "Platform/linux/AtCalls.hpp"

namespace vesk::platform {

namespace fs = std::filesystem;

namespace {

fs::path trashFolder() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  return (dataHome && *dataHome == '/' ? fs::path(dataHome) : paths::home() / ".local/share") / "Trash";
}

// The folder with the links in its path resolved, so that it can be held open confined.
std::shared_ptr<const ConfinedFolder> openResolved(const fs::path& folder) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
  if (!resolved) throw std::system_error(errno, std::generic_category(), folder.string());
  return ConfinedFolder::open(resolved.get());
}

std::string deletionDate() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return date;
}

class FreedesktopTrash final : public Trash {
 public:
  fs::path put(const ConfinedPath& item) override {
    const fs::path trash = trashFolder();
    paths::ensureFolder(trash / "files", 0700);
    paths::ensureFolder(trash / "info", 0700);
    auto files = openResolved(trash / "files");
    auto info = openResolved(trash / "info");
    const std::string record =
        "[Trash Info]\nPath=" + encoding::percentEncode(item.path().string(), "/-._~") + "\nDeletionDate=" + deletionDate() + "\n";

    // Claim a free name by creating its info file exclusively.
    const std::string base(item.name());
    for (int n = 1;; ++n) {
      const std::string name = n == 1 ? base : base + "." + std::to_string(n);
      const std::string infoName = name + ".trashinfo";
      Descriptor fd(::openat(info->descriptor(), infoName.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0) {
        if (errno == EEXIST) continue;
        throw std::system_error(errno, std::generic_category(), "trash");
      }
      const bool written = ::write(fd.get(), record.data(), record.size()) == static_cast<ssize_t>(record.size());
      const bool closed = ::close(fd.release()) == 0;
      try {
        if (!written || !closed) throw std::system_error(EIO, std::generic_category(), "trash");
        if (files->facts(name)) {
          ::unlinkat(info->descriptor(), infoName.c_str(), 0);
          continue;
        }
        moveItem(item, {files, name});
      } catch (const std::system_error& error) {
        ::unlinkat(info->descriptor(), infoName.c_str(), 0);
        if (error.code().value() == EEXIST) continue;  // taken since it was looked at
        throw;
      } catch (const MoveLeftovers&) {
        throw;  // the copy is in the Trash: its record stays with it
      } catch (...) {
        ::unlinkat(info->descriptor(), infoName.c_str(), 0);
        throw;
      }
      return fs::path(files->path()) / name;
    }
  }

  std::optional<ConfinedPath> locate(const fs::path& trashed) override {
    try {
      return ConfinedPath{openResolved(trashed.parent_path()), trashed.filename().string()};
    } catch (const std::system_error& error) {
      if (error.code().value() == ENOENT || error.code().value() == ENOTDIR) return std::nullopt;
      throw;
    }
  }

  void forget(const fs::path& trashed) override {
    try {
      auto holder = openResolved(trashed.parent_path());
      auto files = openResolved(trashFolder() / "files");
      if (holder->path() != files->path()) return;
      auto info = openResolved(trashFolder() / "info");
      const std::string infoName = trashed.filename().string() + ".trashinfo";
      ::unlinkat(info->descriptor(), infoName.c_str(), 0);
    } catch (const std::exception&) {
      // Nothing to forget where there is no Trash.
    }
  }
};

}  // namespace

std::shared_ptr<Trash> Trash::user() { return std::make_shared<FreedesktopTrash>(); }

}  // namespace vesk::platform
