// The small program that the sandbox runs in place of the shell once bubblewrap has made its
// mounts: it confines its writes to the run's own places (confineWritesTo in
// Platform/linux/Confinement.hpp), which the thread that starts bubblewrap cannot do, since a
// domain that restricts the file system forbids bubblewrap's mounts; then it becomes the shell.
// Its command line, built and read here alone:
//   vesk-shell-confine LANDLOCK-VERSION WRITABLE-FOLDER... -- PROGRAM ARGUMENT...
#pragma once

#include <string>
#include <vector>

namespace vesk::platform {

inline constexpr const char* kShellLauncherName = "vesk-shell-confine";

// The command line that runs `program` (its path, then its arguments) through the launcher at
// `launcher`, writing only beneath the folders `writable`, with the Landlock version `landlock`
// (0: none, so nothing is confined).
std::vector<std::string> launcherCommand(const std::string& launcher, int landlock,
                                         const std::vector<std::string>& writable,
                                         const std::vector<std::string>& program);

// The launcher's main. Becomes the program once confined; never runs it unconfined. Gives 126
// (with the reason on standard error) when the confinement fails, 127 when the program cannot be
// run, 2 for a command line it cannot read.
int runShellLauncher(int argc, char** argv);

}  // namespace vesk::platform
