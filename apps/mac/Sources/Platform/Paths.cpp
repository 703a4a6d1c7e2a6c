#include "Platform/Paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Encoding.hpp"
#include "Platform/Memory.hpp"

namespace vesk::paths {
namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

// Closes the descriptor and removes the temporary file unless the write went through.
class TempFile {
 public:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Closes the descriptor, reporting a failed close (the last chance to see a write error).
  int close() { return ::close(std::exchange(fd_, -1)); }
  void commit() { committed_ = true; }

 private:
  fs::path path_;
  int fd_;
  bool committed_ = false;
};

}  // namespace

fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || !found || !found->pw_dir || !*found->pw_dir) {
    throw std::runtime_error("cannot find the home folder of this user");
  }
  return found->pw_dir;
}

fs::path applicationSupport() { return home() / "Library" / "Application Support"; }

fs::path veskSupport() { return applicationSupport() / "Vesk"; }

fs::path logs() { return home() / "Library" / "Logs"; }

void ensureFolder(const fs::path& path, mode_t mode) {
  const fs::path folder = path.has_filename() ? path : path.parent_path();  // "a/b/" names "a/b"
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
  // Create it with at most `mode` (the umask only narrows it), then set exactly `mode`.
  if (::mkdir(folder.c_str(), mode) != 0) {
    const int error = errno;
    if (error != EEXIST) fail("mkdir", folder, error);
    if (!fs::is_directory(folder)) fail("mkdir", folder, ENOTDIR);
  }
  if (::chmod(folder.c_str(), mode) != 0) fail("chmod", folder, errno);
}

void ensurePrivateFolder(const fs::path& path) {
  const fs::path folder = path.has_filename() ? path : path.parent_path();
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir", folder, errno);
  // Judged by a descriptor of the folder itself, so that what is judged is what is changed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("not this user's own folder", folder, errno == ELOOP || errno == ENOTDIR ? EACCES : errno);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) {
    ::close(fd);
    fail("not this user's own folder", folder, EACCES);
  }
  const int error = ::fchmod(fd, 0700) == 0 ? 0 : errno;
  ::close(fd);
  if (error) fail("chmod", folder, error);
}

bool appendToFile(const fs::path& path, std::string_view bytes, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool complete = true;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      complete = false;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  // A close that reports an error after a complete write is not a lost append on a local disk;
  // the result says whether every byte was handed to the system.
  ::close(fd);
  return complete;
}

namespace {

// Makes the missing folders; `exact` sets each new one to `mode` whatever the umask left of it.
bool makeFolders(const fs::path& folder, mode_t mode, bool exact, std::error_code& error) noexcept {
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) == 0) return true;
  const fs::path parent = folder.parent_path();
  if (parent != folder && !makeFolders(parent, mode, exact, error)) return false;
  if (::mkdir(folder.c_str(), mode) == 0) {
    if (exact) ::chmod(folder.c_str(), mode);  // the umask may have narrowed it
    return true;
  }
  if (errno == EEXIST) return true;
  error.assign(errno, std::generic_category());
  return false;
}

}  // namespace

bool makeMissingFolders(const fs::path& folder, mode_t mode, std::error_code& error) noexcept {
  error.clear();
  return makeFolders(folder, mode, true, error);
}

bool makeMissingFoldersWithDefaultMode(const fs::path& folder) noexcept {
  std::error_code ignored;
  return makeFolders(folder, 0777, false, ignored);
}

bool makeMissingFolders(const fs::path& folder, mode_t mode) noexcept {
  std::error_code ignored;
  return makeMissingFolders(folder, mode, ignored);
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // A hidden name beside the target, so the rename stays on one file system.
  const std::string base = "." + path.filename().string() + ".";
  int fd = -1;
  fs::path tempPath;
  do {
    tempPath = folder / (base + encoding::randomHex(12) + ".tmp");
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) fail("open", tempPath, errno);
  TempFile temp(tempPath, fd);

  // The umask narrowed the mode given to open; set it exactly.
  if (::fchmod(temp.fd(), mode) != 0) fail("fchmod", tempPath, errno);
  for (size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(temp.fd(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", tempPath, errno);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(temp.fd()) != 0) fail("fsync", tempPath, errno);
  if (temp.close() != 0) fail("close", tempPath, errno);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) fail("rename", path, errno);
  temp.commit();
}

std::optional<std::string> readFile(const fs::path& path, std::error_code& error) {
  error.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return std::nullopt;
  }
  // Read straight into the text, sized by the file's size and grown when the file grows.
  std::string bytes;
  struct stat st {};
  const size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // One byte more than expected, so that the end is seen without another buffer.
  bytes.reserve(expected > 0 ? expected + 1 : 4096);
  platform::preferLargePages(bytes.data(), bytes.capacity());
  bytes.resize(expected > 0 ? expected + 1 : 4096);
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error.assign(errno, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
  }
  bytes.resize(got);
  ::close(fd);
  return bytes;
}

namespace {

// The folder `name` in `parent` opened for reading, never through a link; a folder without read
// or search access gets its owner's full access first. Used once what could swap a folder for a
// link in between has ended.
int openFolderIn(int parent, const char* name) {
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int fd = ::openat(parent, name, kFolder);
  if (fd >= 0 || errno != EACCES) return fd;
  struct stat status {};
  if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) return -1;
  return ::fchmodat(parent, name, 0700, 0) == 0 ? ::openat(parent, name, kFolder) : -1;
}

// The name of one entry of the folder other than "." and ".."; empty when it holds none.
std::optional<std::string> firstEntry(int folder) {
  DIR* listing = ::fdopendir(::dup(folder));
  if (!listing) return std::nullopt;
  ::rewinddir(listing);
  std::string name;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      name = entry->d_name;
      break;
    }
  }
  ::closedir(listing);
  return name;
}

}  // namespace

bool removeTree(const fs::path& folder) noexcept {
  try {
    int fd = openFolderIn(AT_FDCWD, folder.c_str());
    if (fd < 0) return errno == ENOENT;
    std::vector<std::string> way;  // the folders entered below `folder`
    for (bool removing = true; removing;) {
      ::fchmod(fd, 0700);  // a folder without write access keeps its entries
      const auto entry = firstEntry(fd);
      if (!entry) break;
      int next = -1;
      if (!entry->empty()) {
        if (::unlinkat(fd, entry->c_str(), 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) break;
        next = openFolderIn(fd, entry->c_str());
        if (next < 0) break;
        way.push_back(*entry);
      } else if (!way.empty()) {
        next = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 || ::unlinkat(next, way.back().c_str(), AT_REMOVEDIR) != 0) removing = false;
        way.pop_back();
      } else {
        ::close(fd);
        return ::rmdir(folder.c_str()) == 0;
      }
      ::close(fd);
      fd = next;
      if (fd < 0) return false;
    }
    ::close(fd);
    return false;
  } catch (const std::exception&) {
    return false;  // out of memory for a name
  }
}

}  // namespace vesk::paths
