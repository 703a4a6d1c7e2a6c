// Linux: /proc names executables, SO_PEERCRED gives a socket peer's credentials, and nothing is
// code-signed.
#include "Platform/Processes.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace vesk::platform {

namespace fs = std::filesystem;

fs::path ownExecutable() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) return executable;
  // No /proc/self/exe: the first word of our own command line names the program.
  std::ifstream commandLine("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(commandLine, first, '\0');
  return first;
}

fs::path besideOwnExecutable(const std::string& name) {
  const fs::path program = ownExecutable().parent_path() / name;
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(program, error);
  return error ? program : resolved;
}

std::optional<std::string> programOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

// Whether the process is in the same namespace of `kind` ("pid", "user") as this one; false when
// either cannot be read.
bool sharesNamespace(pid_t pid, const std::string& kind) {
  struct stat own {}, theirs {};
  return ::stat(("/proc/self/ns/" + kind).c_str(), &own) == 0 &&
         ::stat(("/proc/" + std::to_string(pid) + "/ns/" + kind).c_str(), &theirs) == 0 &&
         own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino;
}

}  // namespace

std::optional<SocketPeer> socketPeer(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) {
    return std::nullopt;
  }
  // The kernel gives the executable's real path; an exited peer has none.
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/" + std::to_string(credentials.pid) + "/exe", error);
  if (error || executable.empty()) return std::nullopt;
  return SocketPeer{.uid = credentials.uid,
                    .executable = executable,
                    .team = std::nullopt,
                    .validForTeam = false,
                    .ownNamespaces = sharesNamespace(credentials.pid, "pid") && sharesNamespace(credentials.pid, "user")};
}

uint32_t realUserID() { return ::getuid(); }

std::optional<std::string> ownTeam() { return std::nullopt; }

}  // namespace vesk::platform
