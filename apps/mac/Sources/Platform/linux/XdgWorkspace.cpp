// The workspace on Linux: Google Chrome's launcher when it is on the PATH (it hands the address
// to a running Chrome and raises its window, or becomes the browser itself), else xdg-open.
// Both are started in a session of their own with nothing of ours open in them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Processes.hpp"
#include "Platform/Workspace.hpp"

extern char** environ;

namespace vesk::platform {
namespace {

// How long the default handler has to hand the address over before it counts as having done so
// (a handler that runs the browser in the foreground never ends on its own).
constexpr auto handOverLimit = std::chrono::seconds(10);

std::optional<std::string> chromeLauncher() {
  for (const char* name : {"google-chrome-stable", "google-chrome"}) {
    if (auto path = programOnPath(name)) return path;
  }
  return std::nullopt;
}

// The exit status of a started program, or -1 when a signal ended it.
int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Starts `program` with `url` as its one argument in a new session, its standard streams on
// /dev/null and no other descriptor of ours, and reaps it on a thread of its own whenever it
// ends. Gives its future exit status. Throws std::system_error when it cannot be started.
std::future<int> launch(const std::string& program, const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<std::string> strings{program, url};
  std::vector<char*> argv{strings[0].data(), strings[1].data(), nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), program);

  auto ended = std::make_shared<std::promise<int>>();
  std::future<int> status = ended->get_future();
  std::thread([pid, ended] {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    ended->set_value(exitStatus(raw));
  }).detach();
  return status;
}

class XdgWorkspace final : public Workspace {
 public:
  bool hasChrome() override { return chromeLauncher().has_value(); }

  void openInChrome(const std::string& url) override {
    const auto program = chromeLauncher();
    if (!program) throw std::runtime_error("Chrome is not installed");
    // Started is taken: the launcher either passes the address on and ends, or is Chrome.
    launch(*program, url);
  }

  bool openWithDefault(const std::string& url) override {
    const auto program = programOnPath("xdg-open");
    if (!program) return false;
    try {
      std::future<int> status = launch(*program, url);
      if (status.wait_for(handOverLimit) != std::future_status::ready) return true;
      return status.get() == 0;
    } catch (const std::system_error&) {
      return false;  // the handler could not even be started: the address was not opened
    }
  }
};

}  // namespace

std::shared_ptr<Workspace> Workspace::system() { return std::make_shared<XdgWorkspace>(); }

}  // namespace vesk::platform
