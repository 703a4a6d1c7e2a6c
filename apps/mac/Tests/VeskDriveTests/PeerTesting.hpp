// Helpers for tests whose peers run as another user or connect to a socket themselves.
#pragma once

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "TestSupport/Spawn.hpp"

namespace vesk::testing {

inline sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  return address;
}

// Forks a child that becomes the user "nobody" (65534) and connects to `path`. The child exits
// with 1 when it cannot switch users, 2 when the connection is refused for lack of permission, 3
// on any other failure, and otherwise, when `stay` is set, waits until the socket's other end
// closes before it exits with 0.
inline pid_t connectAsNobody(const std::string& path, bool stay) {
  const sockaddr_un address = unixAddress(path);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here on.
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) ::_exit(3);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::_exit(errno == EACCES ? 2 : 3);
  }
  char byte;
  while (stay && ::read(fd, &byte, 1) > 0) {
  }
  ::_exit(0);
}

inline int exitStatus(pid_t pid) {
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return statusOf(raw);
}

}  // namespace vesk::testing
