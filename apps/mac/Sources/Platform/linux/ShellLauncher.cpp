/*
 * Writes and reads the two ends of one command line: the starting process joins the arguments, and
 * the started launcher takes them apart, confines itself and turns into the program. Confinement
 * comes before execv, so the program begins under it, and a failure at either step ends in an exit
 * status.
 */
#include "Platform/linux/ShellLauncher.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "Platform/Sandbox.hpp"
#include "Platform/linux/Confinement.hpp"

namespace vesk::platform {
namespace {

constexpr std::string_view kSeparator = "--";

bool readVersion(std::string_view text, int& version) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), version);
  // from_chars stops at the first character that is no digit, so "3x" parses as 3 and only the end
  // test refuses it.
  return error == std::errc() && end == text.data() + text.size() && version >= 0;
}

}  // namespace

std::vector<std::string> launcherCommand(const std::string& launcher, int landlock,
                                         const std::vector<std::string>& writable,
                                         const std::vector<std::string>& program) {
  std::vector<std::string> command = {launcher, std::to_string(landlock)};
  command.insert(command.end(), writable.begin(), writable.end());
  command.emplace_back(kSeparator);
  command.insert(command.end(), program.begin(), program.end());
  return command;
}

int runShellLauncher(int argc, char** argv) {
  char** const end = argv + argc;
  // The first "--" ends the folders, so a later one stays among the program's arguments. With argc
  // 0 the search starts at the end, not past it.
  char** const separator = std::find_if(argv + std::min(argc, 1), end, [](const char* a) { return a == kSeparator; });
  int landlock = 0;
  if (argc < 2 || separator + 1 >= end || !readVersion(argv[1], landlock)) {
    std::fprintf(stderr, "usage: %s LANDLOCK-VERSION WRITABLE-FOLDER... -- PROGRAM ARGUMENT...\n", kShellLauncherName);
    return 2;
  }
  try {
    // argv[1] has parsed as a number, so the separator is at argv + 2 or later; the range may be
    // empty but never reversed.
    confineWritesTo(std::vector<std::string>(argv + 2, separator), landlock);
  } catch (const SandboxError& error) {
    std::fprintf(stderr, "%s: %s\n", kShellLauncherName, error.what());
    return 126;
  }
  char** const program = separator + 1;
  ::execv(program[0], program);  // argv ends in a null pointer
  std::fprintf(stderr, "%s: %s: %s\n", kShellLauncherName, program[0], std::strerror(errno));
  return 127;
}

}  // namespace vesk::platform
