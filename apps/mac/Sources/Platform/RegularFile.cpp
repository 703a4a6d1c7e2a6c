#include "VeskReach/Files/RegularFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vesk {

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
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int error = errno;
    ::close(fd_);
    fail("cannot open", path, error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    fail("not a regular file", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  size_ = static_cast<uint64_t>(st.st_size);
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

RegularFile::~RegularFile() { ::close(fd_); }

size_t RegularFile::read(char* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) fail("cannot read", path_, errno);
  }
}

std::string RegularFile::readAll() {
  std::string bytes;
  // The size may have changed since open; read until the end whatever it is now.
  bytes.resize(size_ + 1);
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    size_t n = read(bytes.data() + used, bytes.size() - used);
    if (n == 0) break;
    used += n;
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace vesk
