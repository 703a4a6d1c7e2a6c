/*
 * Starts a child process through posix_spawn with its three standard streams replaced, and turns
 * the status of an ended child into one number. The caller keeps its own descriptors and has to
 * wait for the returned pid.
 */
#include "TestSupport/Spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <system_error>

namespace vesk::testing {
namespace {

// The pointers lead into the given strings, which must outlive the call unchanged. The closing
// null marks the end of the list for posix_spawn.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

pid_t spawnProgram(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                   int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the child would inherit a test
  // process's ignored SIGPIPE.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointersTo(args).data(),
                                  pointersTo(env).data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number and does not report it through errno.
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + program);
  return pid;
}

int statusOf(int waitStatus) {
  // A child ended by SIGKILL (9) gives 137.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

}  // namespace vesk::testing
