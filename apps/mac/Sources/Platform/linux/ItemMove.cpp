// The Linux form of moveItem: renameat2 with RENAME_NOREPLACE on the descriptors of the two
// folders, and a copy made with *at calls only when the two places are on different file
// systems.
#include "Platform/ItemMove.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "Platform/Encoding.hpp"
#include "Platform/linux/AtCalls.hpp"

namespace vesk::platform {

namespace {

[[noreturn]] void fail(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

// One item as it was copied: enough to tell later whether the source still holds just that.
struct Copied {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  bool folder = false;
  // A file: its size and times when the copy was finished, and whether they were the same when
  // it started (a file written to during its copy keeps its source).
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool steady = true;
  std::vector<Copied> children;
};

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool sameContent(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

// The names in an open folder, "." and ".." left out.
std::vector<std::string> namesIn(int folder, const std::string& full) {
  Descriptor copy(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (copy.get() < 0) fail(full);
  detail::FolderStream dir(::fdopendir(copy.get()));
  if (!dir) fail(full);
  copy.release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) fail(full);
  return names;
}

void writeAll(int fd, const char* data, size_t size, const std::string& full) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(full);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void copyBytes(int in, int out, const std::string& full) {
  std::vector<char> buffer(1 << 18);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(full);
    }
    if (n == 0) return;
    writeAll(out, buffer.data(), static_cast<size_t>(n), full);
  }
}

// Copies the item `name` of the folder `from` to the free name `toName` in the folder `to`.
// The copy belongs to this process, so set-user-id and set-group-id bits are not carried over.
Copied copyItem(int from, const std::string& name, int to, const std::string& toName, const std::string& full) {
  struct stat st {};
  if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(full);
  const mode_t mode = st.st_mode & 01777;
  Copied copied{.name = name, .device = st.st_dev, .inode = st.st_ino, .folder = S_ISDIR(st.st_mode)};
  if (S_ISREG(st.st_mode)) {
    Descriptor in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) fail(full);
    struct stat before {};
    if (::fstat(in.get(), &before) != 0) fail(full);
    if (before.st_ino != st.st_ino || before.st_dev != st.st_dev || !S_ISREG(before.st_mode)) fail(full, EAGAIN);
    Descriptor out(::openat(to, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) fail(full);
    copyBytes(in.get(), out.get(), full);
    if (::fchmod(out.get(), mode) != 0) fail(full);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    if (::futimens(out.get(), times) != 0) fail(full);
    if (::close(out.release()) != 0) fail(full);
    struct stat after {};
    if (::fstat(in.get(), &after) != 0) fail(full);
    copied.steady = sameContent(before, after);
    copied.size = after.st_size;
    copied.modified = after.st_mtim;
    copied.changed = after.st_ctim;
  } else if (S_ISDIR(st.st_mode)) {
    // Writable while it is filled; its own mode comes last.
    if (::mkdirat(to, toName.c_str(), 0700) != 0) fail(full);
    Descriptor source(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (source.get() < 0) fail(full);
    struct stat opened {};
    if (::fstat(source.get(), &opened) != 0) fail(full);
    if (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) fail(full, EAGAIN);
    Descriptor target(::openat(to, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (target.get() < 0) fail(full);
    for (const std::string& child : namesIn(source.get(), full)) {
      copied.children.push_back(copyItem(source.get(), child, target.get(), child, full + "/" + child));
    }
    if (::fchmod(target.get(), mode) != 0) fail(full);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(target.get(), times) != 0) fail(full);
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
      if (n < 0) fail(full);
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), to, toName.c_str()) != 0) fail(full);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(to, toName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail(full);
  } else {
    fail(full, ENOTSUP);
  }
  return copied;
}

// Removes the item `name` of `folder` and everything in it; for the private folder of a copy
// that failed. Errors are ignored: what cannot be removed stays.
void removeTree(int folder, const std::string& name) noexcept {
  try {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      Descriptor inside(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inside.get() >= 0) {
        for (const std::string& child : namesIn(inside.get(), name)) removeTree(inside.get(), child);
      }
      ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(folder, name.c_str(), 0);
    }
  } catch (const std::exception&) {
    // Best effort, as every unlink above: what cannot be listed stays behind.
  }
}

// Removes from the source what was copied and is still as it was copied; counts what stays.
void removeCopied(int folder, const Copied& copied, size_t& kept) {
  struct stat now {};
  if (::fstatat(folder, copied.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone already: its copy is at the target. Anything else it cannot be looked at: it stays.
    if (errno != ENOENT) ++kept;
    return;
  }
  if (now.st_dev != copied.device || now.st_ino != copied.inode) {
    ++kept;  // another item took its name
    return;
  }
  if (copied.folder) {
    Descriptor inside(::openat(folder, copied.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inside.get() < 0) {
      ++kept;
      return;
    }
    for (const Copied& child : copied.children) removeCopied(inside.get(), child, kept);
    // A folder that is not empty now holds what was written into it during the copy.
    if (::unlinkat(folder, copied.name.c_str(), AT_REMOVEDIR) != 0) ++kept;
    return;
  }
  const bool regular = S_ISREG(now.st_mode);
  if (regular && (!copied.steady || now.st_size != copied.size || !sameTime(now.st_mtim, copied.modified) ||
                  !sameTime(now.st_ctim, copied.changed))) {
    ++kept;
    return;
  }
  if (::unlinkat(folder, copied.name.c_str(), 0) != 0 && errno != ENOENT) ++kept;
}

void copyAcross(const ConfinedPath& from, const ConfinedPath& to, const detail::ItemParent& source,
                const detail::ItemParent& target) {
  // Through a file system mounted inside the folder, a copy would never end.
  const std::string fromPath = from.path().string();
  if (to.path().string().starts_with(fromPath + "/")) fail(source.full, EINVAL);

  std::string staging;
  for (;;) {
    staging = ".vesk-move-" + encoding::randomHex(12);
    if (::mkdirat(target.fd, staging.c_str(), 0700) == 0) break;
    if (errno != EEXIST) fail(target.full);
  }
  Copied copied;
  try {
    Descriptor place(::openat(target.fd, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (place.get() < 0) fail(target.full);
    copied = copyItem(source.fd, source.name, place.get(), "item", source.full);
    if (::renameat2(place.get(), "item", target.fd, target.name.c_str(), RENAME_NOREPLACE) != 0) fail(target.full);
  } catch (...) {
    removeTree(target.fd, staging);
    throw;
  }
  ::unlinkat(target.fd, staging.c_str(), AT_REMOVEDIR);

  size_t kept = 0;
  removeCopied(source.fd, copied, kept);
  if (kept > 0) {
    throw MoveLeftovers("the copy is in place, but " + std::to_string(kept) +
                        (kept == 1 ? " item that changed" : " items that changed") +
                        " during the move stayed in the source");
  }
}

}  // namespace

void moveItem(const ConfinedPath& from, const ConfinedPath& to) {
  detail::ItemParent source(*from.folder, from.relative);
  detail::ItemParent target(*to.folder, to.relative);
  source.requireName();
  target.requireName();
  if (::renameat2(source.fd, source.name.c_str(), target.fd, target.name.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EXDEV) fail(source.full);
  copyAcross(from, to, source, target);
}

}  // namespace vesk::platform
