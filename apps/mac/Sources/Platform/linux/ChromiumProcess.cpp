// The private browser on Linux: chromium started with fork and exec from one long-lived thread,
// its DevTools pipe on descriptors 3 and 4.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "Platform/BrowserProcess.hpp"
#include "Platform/Processes.hpp"
#include "Platform/Queues.hpp"

extern char** environ;

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

// PR_SET_PDEATHSIG follows the thread that forked, not the process: every browser is started
// from this thread, which lives as long as the process, so that it ends with the process.
SerialQueue& spawner() {
  static auto* queue = new SerialQueue("vesk.browser.spawn");
  return *queue;
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe openPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {fds[0], fds[1]};
}

// What the child runs between fork and exec: async-signal-safe calls only. Reports errno on
// `report` when it cannot run the program.
[[noreturn]] void becomeBrowser(const char* program, char* const* argv, int commands, int replies,
                                int report, pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);

  const int null = ::open("/dev/null", O_RDWR);
  // Move the pipe ends above 4 first, so that placing one cannot overwrite the other.
  const int high3 = ::fcntl(commands, F_DUPFD, 5);
  const int high4 = ::fcntl(replies, F_DUPFD, 5);
  bool ok = null >= 0 && high3 >= 0 && high4 >= 0;
  ok = ok && ::dup2(null, 0) == 0 && ::dup2(null, 1) == 1 && ::dup2(null, 2) == 2;
  ok = ok && ::dup2(high3, 3) == 3 && ::dup2(high4, 4) == 4;
  if (ok) {
    // Descriptors that other code of this process opened without close-on-exec stay here.
    ::close_range(5, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program, argv, environ);
  }
  const int error = errno;
  [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// What the watcher runs after fork: async-signal-safe calls only. It joins the browser's group,
// keeps only `life`, and once that reads end of input (this process closed its end or ended,
// however it ended) kills the whole group, itself included. The browser itself dies with this
// process by its death signal, but its helpers notice only over their own channels, which takes
// seconds on a busy machine, and a helper that misses it would live on.
[[noreturn]] void watchOver(pid_t group, int life) {
  ::setpgid(0, group);
  if (life > 0) ::close_range(0, static_cast<unsigned>(life) - 1, 0);
  ::close_range(static_cast<unsigned>(life) + 1, ~0U, 0);
  char byte;
  ssize_t got;
  do {
    got = ::read(life, &byte, 1);  // nothing is ever written: it waits for the end
  } while (got < 0 && errno == EINTR);
  ::kill(-group, SIGKILL);
  ::_exit(0);
}

// Forks and executes the program, then forks its watcher on `life`; the child's process id, or
// the errno of the failure.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int commands,
            int replies, int life, pid_t& watcher, int& error) {
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const Pipe report = openPipe();
  if (report.read < 0) {
    error = errno;
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) becomeBrowser(program.c_str(), argv.data(), commands, replies, report.write, parent);
  error = errno;
  ::close(report.write);
  if (pid < 0) {
    ::close(report.read);
    return -1;
  }
  ::setpgid(pid, pid);  // also here, so that the group exists before anyone signals it
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(report.read, &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  ::close(report.read);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    error = childError;
    return -1;
  }
  watcher = ::fork();
  if (watcher == 0) watchOver(pid, life);
  if (watcher < 0) {  // a browser nobody watches could outlive this process in its helpers
    error = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  ::setpgid(watcher, pid);
  return pid;
}

// Whether the child still runs; an ended child is left unreaped, so its id stays taken.
bool running(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

// Chromium's profile lock is a symbolic link "SingletonLock" to "<host>-<pid>", with
// "SingletonCookie" and "SingletonSocket" (a link to a socket in a private folder under the
// temporary folder) beside it. A browser that ends by a signal leaves all three.
void removeProfileLock(const fs::path& profile, pid_t pid) {
  std::error_code ec;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return;
  const fs::path lock = profile / "SingletonLock";
  if (fs::read_symlink(lock, ec).string() != std::string(host) + "-" + std::to_string(pid)) return;
  const fs::path socket = fs::read_symlink(profile / "SingletonSocket", ec);
  if (!ec && socket.parent_path().filename().string().starts_with("org.chromium.")) {
    fs::remove(socket, ec);
    fs::remove(socket.parent_path(), ec);  // only when empty
  }
  for (const char* name : {"SingletonSocket", "SingletonCookie", "SingletonLock"}) {
    fs::remove(profile / name, ec);  // a failure leaves a stale lock, which chromium itself clears
  }
}

}  // namespace

BrowserProcess::BrowserProcess(pid_t pid, int toBrowser, int fromBrowser, fs::path profile, Watcher watcher)
    : pid_(pid),
      toBrowser_(toBrowser),
      fromBrowser_(fromBrowser),
      profile_(std::move(profile)),
      watcher_(watcher),
      abandoned_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Writes wait in poll, beside the abandon event, instead of inside write(2).
  ::fcntl(toBrowser_, F_SETFL, ::fcntl(toBrowser_, F_GETFL) | O_NONBLOCK);
}

BrowserProcess::~BrowserProcess() {
  closeQuietly(toBrowser_);
  closeQuietly(fromBrowser_);
  closeQuietly(abandoned_);
  closeQuietly(watcher_.life);  // a group still there (never reaped) is ended by its watcher
}

void BrowserProcess::abandon() {
  abandonCalled_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(abandoned_, &one, sizeof one);
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

// Waits until the pipe takes bytes again; false once the process is abandoned (or without an
// abandon event to wait beside).
bool BrowserProcess::waitWritable() const {
  pollfd fds[2] = {{toBrowser_, POLLOUT, 0}, {abandoned_, POLLIN, 0}};
  if (abandoned_ < 0) return false;
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return (fds[1].revents & POLLIN) == 0;
}

std::shared_ptr<BrowserProcess> BrowserProcess::start(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const fs::path& profile) {
  const Pipe commands = openPipe();
  const Pipe replies = openPipe();
  const Pipe life = openPipe();
  if (commands.read < 0 || replies.read < 0 || life.read < 0) {
    for (int fd : {commands.read, commands.write, replies.read, replies.write, life.read, life.write}) {
      closeQuietly(fd);
    }
    throw StartError(StartError::Step::pipe, "pipe: " + std::generic_category().message(errno));
  }
  pid_t pid = -1;
  pid_t watcher = -1;
  int error = 0;
  spawner().runSync([&] { pid = spawn(program, args, commands.read, replies.write, life.read, watcher, error); });
  ::close(commands.read);
  ::close(replies.write);
  ::close(life.read);
  if (pid < 0) {
    for (int fd : {commands.write, replies.read, life.write}) ::close(fd);
    throw StartError(StartError::Step::spawn, program + ": " + std::generic_category().message(error));
  }
  return std::shared_ptr<BrowserProcess>(
      new BrowserProcess(pid, commands.write, replies.read, profile, {.pid = watcher, .life = life.write}));
}

std::shared_ptr<BrowserProcess> BrowserProcess::adopt(int toBrowser, int fromBrowser) {
  return std::shared_ptr<BrowserProcess>(new BrowserProcess(0, toBrowser, fromBrowser, {}, Watcher{}));
}

bool BrowserProcess::write(std::string_view message) {
  std::lock_guard lock(writeMutex_);
  // A reader that has gone would raise SIGPIPE: hold it back on this thread and take it off again.
  sigset_t pipeSignal, old;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  sigset_t pendingBefore;
  ::sigpending(&pendingBefore);
  const bool wasPending = ::sigismember(&pendingBefore, SIGPIPE) == 1;

  bool ok = !abandonCalled_;
  while (ok && !message.empty()) {
    const ssize_t n = ::write(toBrowser_, message.data(), message.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && waitWritable()) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    message.remove_prefix(static_cast<size_t>(n));
  }
  if (!ok && errno == EPIPE && !wasPending) {
    const timespec zero{};
    while (::sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

std::optional<std::string> BrowserProcess::read() {
  std::string bytes(readChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fromBrowser_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(n));
    return bytes;
  }
}

void BrowserProcess::terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

void BrowserProcess::reap() {
  if (pid_ <= 0) return;
  using namespace std::chrono_literals;
  // The pipe ends when the browser exits; a browser that closed it and lives on is of no use.
  const auto giveUp = std::chrono::steady_clock::now() + 5s;
  while (running(pid_) && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(20ms);
  // The main process, if still there, and any helper left in its group, the watcher too. The
  // main process is reaped last, so that the group's number is not given away before.
  ::kill(-pid_, SIGKILL);
  for (const pid_t child : {watcher_.pid, pid_}) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  removeProfileLock(profile_, pid_);
}

std::optional<std::string> chromeBinary() {
  const std::string debian = "/usr/lib/chromium/chromium";
  if (::access(debian.c_str(), X_OK) == 0) return debian;
  for (const char* name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome"}) {
    if (auto path = programOnPath(name)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> chromePlatformArguments() {
  std::vector<std::string> args;
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  for (const char* arg : {"--disable-gpu", "--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--disable-breakpad", "--disable-quic", "--disable-extensions",
                          "--password-store=basic", "--mute-audio"}) {
    args.emplace_back(arg);
  }
  return args;
}

}  // namespace vesk::platform
