// POSIX sockets: unix-domain listeners and connections, accept4, poll-bounded non-blocking sends,
// and shutdown to wake blocked threads.
#include "Platform/LocalSocket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

namespace vesk::platform {
namespace {

// Milliseconds left until `deadline`, rounded up so that a wait never ends early.
int millisecondsUntil(MonoTime deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1'000'000));
}

// Waits until `fd` takes more bytes; false when the time ran out or the socket broke.
bool writable(int fd, MonoTime deadline) {
  for (;;) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&p, 1, millisecondsUntil(deadline));
    if (ready > 0) return (p.revents & POLLOUT) != 0;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The address for `path`, or nothing when the path does not fit with its terminating zero.
std::optional<sockaddr_un> socketAddress(std::string_view path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace

int listenLocal(const std::string& path) {
  const std::optional<sockaddr_un> address = socketAddress(path);
  if (!address) throw std::system_error(EINVAL, std::generic_category(), "socket path too long");
  ::unlink(path.c_str());  // a socket left behind by an earlier run

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const auto fail = [fd](const char* call) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), call);
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) fail("bind");
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 4) != 0) fail("listen");
  return fd;
}

int connectLocal(const std::string& path) noexcept {
  const std::optional<sockaddr_un> address = socketAddress(path);
  if (!address) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

LocalConnection::LocalConnection(int fd) : fd_(fd) {}

LocalConnection::~LocalConnection() { ::close(fd_); }

bool LocalConnection::writeAll(std::string_view bytes, MonoTime deadline) {
  {
    std::unique_lock lock(mutex_);
    if (!free_.wait_until(lock, deadline, [this] { return !writing_; })) return false;
    writing_ = true;
  }
  const size_t written = send(bytes, deadline);
  // Part of a frame went out: nothing sent after it could be read right, so the connection ends
  // before another write may start.
  if (written > 0 && written < bytes.size()) shutdown();
  {
    std::lock_guard lock(mutex_);
    writing_ = false;
  }
  free_.notify_one();
  return written == bytes.size();
}

size_t LocalConnection::send(std::string_view bytes, MonoTime deadline) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      written += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!writable(fd_, deadline)) break;
    } else if (errno != EINTR) {
      break;
    }
  }
  return written;
}

void LocalConnection::shutdown() noexcept { ::shutdown(fd_, SHUT_RDWR); }

LocalListener::LocalListener(int fd) : fd_(fd) {}

LocalListener::~LocalListener() { ::close(fd_); }

std::shared_ptr<LocalConnection> LocalListener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_shared<LocalConnection>(fd);
    if (errno != EINTR && errno != ECONNABORTED) return nullptr;
  }
}

void LocalListener::shutdown() noexcept { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace vesk::platform
