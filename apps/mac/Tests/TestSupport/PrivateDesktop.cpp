#include "TestSupport/PrivateDesktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "TestSupport/Spawn.hpp"

extern char** environ;

namespace vesk::testing {
namespace {

// Reads one line from `fd`, waiting at most `limit`; empty when none came.
std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count()))) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

void pipeOrThrow(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// Xvfb with -displayfd, ended by the kernel when the calling thread (the main one) ends.
std::string startXvfb() {
  int out[2];
  pipeOrThrow(out);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(out[1], 3);  // -displayfd writes the number here
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 1), ::dup2(devNull, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
             "+extension", "Composite", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  const std::string number = readLine(out[0], std::chrono::milliseconds(20000));
  ::close(out[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  return ":" + number;
}

// A session bus that lives while this process holds the write end of its standard input.
std::string startSessionBus() {
  int in[2], out[2];
  pipeOrThrow(in);
  pipeOrThrow(out);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  spawnProgram("/usr/bin/dbus-run-session",
               {"dbus-run-session", "--", "sh", "-c", "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"}, env,
               in[0], out[1], devNull);
  ::close(in[0]), ::close(out[1]), ::close(devNull);
  // in[1] stays open (close-on-exec) for the life of this process.
  const std::string address = readLine(out[0], std::chrono::milliseconds(20000));
  ::close(out[0]);
  if (address.empty()) throw std::runtime_error("the session bus did not start");
  return address;
}

// A new runtime folder of mode 0700, removed when the process exits: never one that an earlier
// process (with this process's number, say) left behind with its sockets in it.
std::string makeRuntimeFolder() {
  static std::string folder = (std::filesystem::temp_directory_path() / "vesk-xdg-XXXXXX").string();
  if (!::mkdtemp(folder.data())) throw std::runtime_error("cannot make the runtime folder");
  std::atexit([] {
    std::error_code ignored;  // the session's processes may still be writing there as it goes
    std::filesystem::remove_all(folder, ignored);
  });
  return folder;
}

}  // namespace

PrivateDesktop& PrivateDesktop::shared() {
  static PrivateDesktop* desktop = new PrivateDesktop();  // lives until the process ends
  return *desktop;
}

PrivateDesktop::PrivateDesktop() {
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("XDG_RUNTIME_DIR", makeRuntimeFolder().c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  display_ = startXvfb();
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", startSessionBus().c_str(), 1);
}

std::vector<std::string> PrivateDesktop::environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("NO_AT_BRIDGE=")) env.emplace_back(*e);
  return env;
}

namespace {

// Runs the fixture program with `args`; gives its pid and the read end of its standard output.
std::pair<pid_t, int> runFixture(std::vector<std::string> args, const std::string& program = VESK_GTK_FIXTURE_PATH) {
  int out[2];
  pipeOrThrow(out);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  args.insert(args.begin(), program);
  const pid_t pid = spawnProgram(program, args, PrivateDesktop::shared().environment(), devNull, out[1],
                                 STDERR_FILENO);
  ::close(out[1]), ::close(devNull);
  return {pid, out[0]};
}

void runHelper(std::vector<std::string> args) {
  auto [pid, out] = runFixture(std::move(args));
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (statusOf(status) != 0) throw std::runtime_error("the input helper failed");
}

}  // namespace

FixtureApp::FixtureApp(std::vector<std::string> args, const std::string& program) {
  auto [pid, out] = runFixture(std::move(args), program.empty() ? VESK_GTK_FIXTURE_PATH : program);
  pid_ = pid;
  const std::string line = readLine(out, std::chrono::milliseconds(20000));
  ::close(out);
  if (line != "ready") throw std::runtime_error("the GTK fixture did not start");
}

FixtureApp::~FixtureApp() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a test may have stopped it
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

DesktopApp::DesktopApp(const std::string& program, std::vector<std::string> args) {
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  args.insert(args.begin(), program);
  pid_ = spawnProgram(program, args, PrivateDesktop::shared().environment(), devNull, devNull, devNull);
  ::close(devNull);
}

DesktopApp::~DesktopApp() {
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

WindowManager::WindowManager() {
  int out[2];
  pipeOrThrow(out);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = spawnProgram("/usr/bin/openbox", {"openbox", "--sm-disable", "--startup", "echo ready"},
                      PrivateDesktop::shared().environment(), devNull, out[1], devNull);
  ::close(out[1]), ::close(devNull);
  // Its own messages come first on the same stream.
  std::string line;
  for (int i = 0; i < 20 && line != "ready"; ++i) {
    line = readLine(out[0], std::chrono::milliseconds(20000));
    if (line.empty()) break;
  }
  ::close(out[0]);
  if (line != "ready") throw std::runtime_error("openbox did not start");
}

WindowManager::~WindowManager() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void personClick(double x, double y) {
  runHelper({"--person-click", std::to_string(std::lround(x)), std::to_string(std::lround(y))});
}
void personMove(double x, double y) {
  runHelper({"--person-move", std::to_string(std::lround(x)), std::to_string(std::lround(y))});
}
void personKey(bool escape) { runHelper({escape ? "--person-escape" : "--person-key"}); }
void personScroll(double x, double y) {
  runHelper({"--person-scroll", std::to_string(std::lround(x)), std::to_string(std::lround(y))});
}

}  // namespace vesk::testing
