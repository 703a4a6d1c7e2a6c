// What the operating system says about processes: this program's own executable, and the process
// at the other end of a local socket. Each operating system has its form in its own folder
// (Platform/linux/Processes.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk::platform {

// This program's executable; the first word of its command line when the system does not say
// where it is.
std::filesystem::path ownExecutable();

// The program `name` in the folder of this program's executable, symbolic links resolved (as far
// as they exist): where the programs delivered with this one lie.
std::filesystem::path besideOwnExecutable(const std::string& name);

// The first executable regular file named `name` in the folders of $PATH, in order; nothing
// when there is none (or no $PATH).
std::optional<std::string> programOnPath(const std::string& name);

// The process at the other end of a connected local socket, as it was when it connected.
struct SocketPeer {
  uint32_t uid = 0;                   // its effective user id
  std::filesystem::path executable;   // symbolic links resolved
  std::optional<std::string> team;    // its code-signing team, where the system signs code
  bool validForTeam = false;          // its signature meets the requirement for that team
  // It runs in this process's PID and user namespaces (always, where the system has none): a
  // peer in a sandbox of its own is never taken for this user's program.
  bool ownNamespaces = false;
};

// Nothing when the peer's user or executable cannot be read (for example because it has
// already exited).
std::optional<SocketPeer> socketPeer(int fd);

// This process's real user id.
uint32_t realUserID();

// This process's code-signing team; none where the system does not sign code.
std::optional<std::string> ownTeam();

}  // namespace vesk::platform
