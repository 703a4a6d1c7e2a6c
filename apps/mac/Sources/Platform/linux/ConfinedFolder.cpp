// The Linux form of ConfinedFolder: openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and
// RESOLVE_NO_MAGICLINKS for every walk down a path, and the *at calls on the descriptor of the
// item's folder for the act itself.
#include "Platform/ConfinedFolder.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "Platform/linux/AtCalls.hpp"

namespace vesk::platform {

namespace detail {

namespace {

[[noreturn]] void refuse(const std::string& full) {
  throw ConfinementError("a link, or a way out of the chosen folder, stands in the path " + full);
}

// Checks the text alone, piece by piece: "a/../b" and "./a" fail, while "a//b", "a/", "..." and
// the empty string pass. A NUL byte fails too, because the path later travels as a C string and
// would be cut short there, so that the path used would differ from the path checked.
bool isPlainRelative(std::string_view relative) {
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view piece = relative.substr(start, slash - start);
    if (piece == "." || piece == "..") return false;
    start = slash + 1;
  }
  return !relative.starts_with('/') && relative.find('\0') == std::string_view::npos;
}

}  // namespace

const uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// A folder that already ends in a slash gets no second one: "/" and "a" give "/a". An empty
// relative path gives the folder itself.
std::string joined(const std::string& folder, std::string_view relative) {
  if (relative.empty()) return folder;
  return folder + (folder.ends_with('/') ? "" : "/") + std::string(relative);
}

// The caller owns the descriptor returned. `full` serves only for messages. Other failures keep
// their errno in the system_error, which facts() relies on to tell a missing item from a real
// error.
int openBeneath(int folder, const char* relative, uint64_t flags, uint64_t resolve, const std::string& full) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  // EAGAIN: a rename elsewhere raced the walk; it is tried again a few times.
  for (int tries = 0;; ++tries) {
    long fd = ::syscall(SYS_openat2, folder, relative, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    const int error = errno;
    // EINTR is retried without limit, EAGAIN only while `tries` is below 64. After that it leaves
    // as a system_error, so constant renames elsewhere cannot keep the loop going.
    if (error == EINTR || (error == EAGAIN && tries < 64)) continue;
    if (error == ENOSYS) {
      throw ConfinementUnavailable(
          "this system cannot keep file access inside the chosen folders (it needs Linux 5.6 or later)");
    }
    // ELOOP: a link on the way (or at the end, when the open would follow it); EXDEV: the path
    // leaves the folder (an absolute link, "..", a mount crossing it could not check).
    if (error == ELOOP || error == EXDEV) refuse(full);
    throw std::system_error(error, std::generic_category(), full);
  }
}

// Drops empty pieces, so "a//b/" becomes "a/b". ItemParent needs this: with a trailing slash left
// in, its split at the last slash would give an empty name. The result is empty only for an empty
// `relative`.
std::string plainRelative(std::string_view relative, const std::string& full) {
  if (!isPlainRelative(relative)) refuse(full);
  std::string out;
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    if (slash > start) {
      if (!out.empty()) out += '/';
      out.append(relative.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return out;
}

// Opens everything but the last piece: "a/b/c" gives a descriptor for "a/b" and the name "c". The
// item itself is not resolved here, so a link in its place is left to the flags of the call that
// acts on it.
ItemParent::ItemParent(const ConfinedFolder& folder, std::string_view relative) {
  full = joined(folder.path(), relative);
  std::string plain = plainRelative(relative, full);
  size_t slash = plain.rfind('/');
  if (slash == std::string::npos) {
    // Borrowed, not owned: the ConfinedFolder must outlive this object.
    fd = folder.descriptor();
    name = std::move(plain);
  } else {
    owned = Descriptor(openBeneath(folder.descriptor(), plain.substr(0, slash).c_str(),
                                   O_PATH | O_DIRECTORY, detail::kBeneath, full));
    fd = owned.get();
    name = plain.substr(slash + 1);
  }
}

void ItemParent::requireName() const {
  if (name.empty()) throw ConfinementError("the chosen folder itself cannot be changed: " + full);
}

// For a link, the size and time are its own, given a `st` taken without following it. Pipes,
// sockets and devices all come out as `other`.
ItemFacts factsOf(const struct stat& st) {
  ItemFacts facts;
  facts.type = S_ISREG(st.st_mode)   ? ItemFacts::Type::regular
               : S_ISDIR(st.st_mode) ? ItemFacts::Type::folder
               : S_ISLNK(st.st_mode) ? ItemFacts::Type::link
                                     : ItemFacts::Type::other;
  facts.size = static_cast<uint64_t>(st.st_size);
  facts.modified = {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  return facts;
}

}  // namespace detail

std::shared_ptr<const ConfinedFolder> ConfinedFolder::open(const std::string& path) {
  // A relative path would be resolved from the working directory. RESOLVE_BENEATH is left out of
  // the open below because it refuses absolute paths.
  if (!path.starts_with('/')) throw std::system_error(EINVAL, std::generic_category(), path);
  // From "/": no component may be a link, the folder's own name included.
  int fd = detail::openBeneath(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY,
                              RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, path);
  return std::make_shared<const ConfinedFolder>(fd, path);
}

ConfinedFolder::~ConfinedFolder() { ::close(fd_); }

bool ConfinedFolder::namesCompareCanonically() { return false; }

std::optional<ItemFacts> ConfinedFolder::facts(std::string_view relative) const {
  // An optional, so that the parent is built inside the try and still lives for the fstatat after
  // it.
  std::optional<detail::ItemParent> parent;
  try {
    parent.emplace(*this, relative);
  } catch (const std::system_error& error) {
    // ENOTDIR means a piece on the way is not a folder, as in "file.txt/x": nothing can exist
    // there either.
    if (error.code().value() == ENOENT || error.code().value() == ENOTDIR) return std::nullopt;
    throw;
  }
  struct stat st {};
  // An empty name asks about the chosen folder itself. Without AT_EMPTY_PATH the call would fail
  // with ENOENT, and the folder would be reported as missing.
  if (::fstatat(parent->fd, parent->name.c_str(), &st,
                AT_SYMLINK_NOFOLLOW | (parent->name.empty() ? AT_EMPTY_PATH : 0)) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), parent->full);
  }
  return detail::factsOf(st);
}

RegularFile ConfinedFolder::openFile(std::string_view relative) const {
  const std::string full = detail::joined(path_, relative);
  std::string plain = detail::plainRelative(relative, full);
  // O_NONBLOCK keeps the open from waiting for a writer when the item is a named pipe, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. openat2 rejects an empty path,
  // hence ".".
  int fd = detail::openBeneath(fd_, plain.empty() ? "." : plain.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY,
                              detail::kBeneath, full);
  return RegularFile(fd, full);
}

std::shared_ptr<const ConfinedFolder> ConfinedFolder::openFolder(std::string_view relative) const {
  const std::string full = detail::joined(path_, relative);
  std::string plain = detail::plainRelative(relative, full);
  int fd = detail::openBeneath(fd_, plain.empty() ? "." : plain.c_str(), O_PATH | O_DIRECTORY, detail::kBeneath, full);
  return std::make_shared<const ConfinedFolder>(fd, full);
}

// Goes down one level at a time, each made relative to the descriptor of the one before. Existing
// folders are accepted and keep their mode, an empty path makes nothing, and levels already made
// stay when a later one fails.
void ConfinedFolder::makeFolders(std::string_view relative, mode_t mode) const {
  const std::string full = detail::joined(path_, relative);
  std::string plain = detail::plainRelative(relative, full);
  Descriptor current;
  int at = fd_;
  size_t start = 0;
  while (start < plain.size()) {
    size_t slash = plain.find('/', start);
    if (slash == std::string::npos) slash = plain.size();
    const std::string name = plain.substr(start, slash - start);
    if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), full);
    }
    // Into what is there now, never through a link: a folder swapped for one is refused.
    current = Descriptor(detail::openBeneath(at, name.c_str(), O_PATH | O_DIRECTORY, detail::kBeneath, full));
    at = current.get();
    start = slash + 1;
  }
}

void ConfinedFolder::rename(std::string_view relative, const ConfinedFolder& to, std::string_view toRelative) const {
  detail::ItemParent from(*this, relative);
  detail::ItemParent into(to, toRelative);
  from.requireName();
  into.requireName();
  // RENAME_NOREPLACE makes an existing target fail with EEXIST instead of being overwritten, with
  // no gap between check and move.
  if (::renameat2(from.fd, from.name.c_str(), into.fd, into.name.c_str(), RENAME_NOREPLACE) != 0) {
    throw std::system_error(errno, std::generic_category(), from.full);
  }
}

void ConfinedFolder::remove(std::string_view relative) const {
  detail::ItemParent item(*this, relative);
  item.requireName();
  struct stat st {};
  if (::fstatat(item.fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::system_error(errno, std::generic_category(), item.full);
  }
  // unlinkat needs to be told which kind it removes. If the item changes between folder and
  // non-folder after the fstatat, the call fails rather than removing the other kind. A folder
  // must be empty, and a link is removed itself, not its target.
  if (::unlinkat(item.fd, item.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    throw std::system_error(errno, std::generic_category(), item.full);
  }
}

}  // namespace vesk::platform
