#include "Platform/RegularFile.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vesk::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

RegularFile::RegularFile(const fs::path& path) : path_(path) {
  // O_NONBLOCK keeps open() of a FIFO from waiting for a writer; it changes nothing for a
  // regular file.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) fail("cannot open", path, errno);
  checkRegular();
}

RegularFile::RegularFile(int descriptor, fs::path path) : path_(std::move(path)), fd_(descriptor) {
  checkRegular();
}

void RegularFile::checkRegular() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int error = errno;
    ::close(fd_);
    fail("cannot open", path_, error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    fail("not a regular file", path_, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  size_ = static_cast<uint64_t>(st.st_size);
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

size_t RegularFile::read(char* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) fail("cannot read", path_, errno);
  }
}

std::string RegularFile::readAll() {
  std::optional<std::string> bytes = readAll(UINT64_MAX - 1);
  return std::move(*bytes);
}

std::optional<std::string> RegularFile::readAll(uint64_t limit) {
  // Room for one byte past the size at open, so a file of that size ends in one pass; more is
  // read only while the file keeps growing, and never more than one byte past the limit.
  const uint64_t most = limit + 1;
  std::string bytes;
  bytes.resize(static_cast<size_t>(std::min(size_ + 1, most)));
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used >= most) return std::nullopt;
      bytes.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{bytes.size()} * 2, most)));
    }
    size_t n = read(bytes.data() + used, bytes.size() - used);
    if (n == 0) break;
    used += n;
  }
  if (used > limit) return std::nullopt;
  bytes.resize(used);
  return bytes;
}

}  // namespace vesk::platform
