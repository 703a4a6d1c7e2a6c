#include "Platform/linux/BubblewrapSandbox.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "Base/JSONValue.hpp"
#include "Platform/Descriptor.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Processes.hpp"
#include "Platform/linux/Confinement.hpp"
#include "Platform/linux/LocalNotesApp.hpp"
#include "Platform/linux/LocalReminderDatabase.hpp"
#include "Platform/linux/RunBudget.hpp"
#include "Platform/linux/ShellLauncher.hpp"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

// The descriptor on which the tool writes its status lines: one naming the namespace's first
// process when the sandbox is made, one with the exit code when the shell has ended.
constexpr int kStatusDescriptor = 3;
// The first of the descriptors of the folders the tool binds.
constexpr int kFirstBound = kStatusDescriptor + 1;

// The tools that raise privileges or reach the keyring, and where they may lie.
constexpr const char* kDeniedPrograms[] = {"sudo", "su",     "login", "pkexec", "passwd", "secret-tool", "runuser",
                                           "doas", "newgrp", "sg",    "chsh",   "chfn",   "gpasswd"};
constexpr const char* kProgramFolders[] = {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin", "/usr/local/sbin"};

// The places of /proc through which a process of the user's, root above all, changes the host's
// kernel rather than its own namespaces.
constexpr const char* kProcWritingToHost[] = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus",
                                             "/proc/fs", "/proc/acpi", "/proc/scsi"};

// The process descriptors' calls, made directly: glibc 2.36's header declares them without C
// linkage.
int openProcess(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void signalProcess(int pidfd, int signal) { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

[[noreturn]] void failSystem(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A pipe whose ends are closed on exec and lie above the standard and status descriptors, so
// that placing them in the child never overwrites one with another.
std::pair<Descriptor, Descriptor> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) failSystem("pipe2");
  Descriptor reading(ends[0]), writing(ends[1]);
  for (Descriptor* end : {&reading, &writing}) {
    if (end->get() > kStatusDescriptor) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, kStatusDescriptor + 1);
    if (moved < 0) failSystem("fcntl");
    *end = Descriptor(moved);
  }
  return {std::move(reading), std::move(writing)};
}

// Moves the descriptors above the numbers the tool gets them as (4 and on), so that placing them
// in the child never overwrites one with another.
void raiseDescriptors(std::vector<int>& descriptors) {
  const int floor = kFirstBound + static_cast<int>(descriptors.size());
  for (int& fd : descriptors) {
    if (fd >= floor) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (moved < 0) failSystem("fcntl");
    ::close(std::exchange(fd, moved));
  }
}

// The path with its links resolved, when it exists. Asks first whether it exists at all: one
// call, where resolving takes one per name in the path.
std::optional<std::string> resolved(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::access(path.c_str(), F_OK) != 0 || !::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

void addOnce(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

bool isFolder(const std::string& path) {
  std::error_code ignored;  // a path that cannot be examined is no folder
  return fs::is_directory(path, ignored);
}

bool within(const std::string& path, const std::string& folder) {
  if (folder == "/") return path.starts_with('/');
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

void append(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
}

// Whether `path` lies in one of `folders`.
bool withinAny(const std::string& path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return within(path, f); });
}

// A place to hide or hold read-only, links resolved; `planted` when the way to it passed a link
// that lies in a folder a run can write, which a run may have put there.
struct ProtectedPlace {
  std::string path;
  bool planted = false;
};

// The place at `path` with its links resolved, when it exists. A link that lies in one of
// `runsWrite` is followed only to a place in one of them that this user may write: a run could do
// there all that hiding or holding it read-only does, while a place elsewhere (the disk, the
// programs, also with the whole disk chosen) would be taken from every later run.
std::optional<ProtectedPlace> resolvedPastNoPlantedLink(const fs::path& path, const std::vector<std::string>& runsWrite) {
  std::deque<fs::path> pending;
  for (const fs::path& part : path.lexically_normal()) pending.push_back(part);
  ProtectedPlace place{"/"};
  for (int links = 0; !pending.empty();) {
    const fs::path part = pending.front();
    pending.pop_front();
    if (part.empty() || part == "/" || part == ".") continue;
    if (part == "..") {
      place.path = fs::path(place.path).parent_path().string();  // `place.path` holds no link
      continue;
    }
    const std::string next = (fs::path(place.path) / part).string();
    struct stat status {};
    if (::lstat(next.c_str(), &status) != 0) return std::nullopt;
    if (!S_ISLNK(status.st_mode)) {
      place.path = next;
      continue;
    }
    place.planted = place.planted || withinAny(next, runsWrite);
    std::error_code error;
    const fs::path target = fs::read_symlink(next, error);
    if (error || ++links > 40) return std::nullopt;
    if (target.is_absolute()) place.path = "/";
    pending.insert(pending.begin(), target.begin(), target.end());
  }
  if (place.planted && (!withinAny(place.path, runsWrite) || ::access(place.path.c_str(), W_OK) != 0)) {
    return std::nullopt;
  }
  return place;
}

// The places that hold the user's secrets, as named: the Messages, Mail and keychain folders, the
// Notes and Reminders stores, the keyrings and wallets, the runtime folders with the session bus
// and the keyring's socket, the X display's key, and the caller's own `more`.
std::vector<std::string> secretPlaces(const fs::path& home, const std::vector<std::string>& more) {
  std::vector<fs::path> candidates = {home / "Library/Messages",
                                      home / "Library/Mail",
                                      home / "Library/Keychains",
                                      "/Library/Keychains",
                                      LocalNotesApp::defaultPath().parent_path(),
                                      LocalReminderDatabase::defaultPath().parent_path(),
                                      home / ".local/share/keyrings",
                                      home / ".local/share/kwalletd",
                                      "/run/user",
                                      home / ".Xauthority"};
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    for (const char* wallet : {"keyrings", "kwalletd"}) candidates.push_back(fs::path(data) / wallet);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') candidates.push_back(runtime);
  if (const char* key = std::getenv("XAUTHORITY"); key && *key == '/') candidates.push_back(key);
  std::vector<std::string> places(candidates.begin(), candidates.end());
  places.insert(places.end(), more.begin(), more.end());
  return places;
}

// Every installed copy of a denied tool, links resolved. The program folders are resolved first,
// so that each is searched once where /bin and /sbin lead into /usr.
std::vector<std::string> deniedPrograms() {
  std::vector<std::string> folders, programs;
  for (const char* folder : kProgramFolders) {
    if (auto path = resolved(folder)) addOnce(folders, *path);
  }
  for (const std::string& folder : folders) {
    for (const char* name : kDeniedPrograms) {
      const std::string path = folder + "/" + name;
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0) continue;
      // In a resolved folder only a link needs resolving.
      if (!S_ISLNK(status.st_mode)) {
        addOnce(programs, path);
      } else if (auto target = resolved(path)) {
        addOnce(programs, *target);
      }
    }
  }
  return programs;
}

// /tmp and the user's temporary folder ($TMPDIR, where private copies such as the Messages
// history's lie), each replaced by an empty folder of its own.
std::vector<std::string> privateTemporaryFolders() {
  std::vector<std::string> folders = {"/tmp"};
  std::error_code error;  // no usable $TMPDIR: /tmp is the temporary folder
  const fs::path user = fs::temp_directory_path(error);
  auto path = error ? std::nullopt : resolved(user);
  if (path && *path != "/" && !within(*path, "/tmp")) folders.push_back(*path);
  return folders;
}

// The parent process id in /proc/PID/stat; absent when the process is gone.
std::optional<pid_t> parentOf(pid_t pid) {
  std::error_code error;
  auto stat = paths::readFile("/proc/" + std::to_string(pid) + "/stat", error);
  if (!stat) return std::nullopt;
  const size_t nameEnd = stat->rfind(')');  // the name may hold spaces and parentheses
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(nameEnd + 1));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

bool hasEnded(const Descriptor& pidfd) {
  pollfd poll{pidfd.get(), POLLIN, 0};
  return ::poll(&poll, 1, 0) != 0;  // readable once the process has ended; an error counts as ended
}

// What the child made to start the tool needs, all prepared before it is made: it shares this
// process's memory, so it makes only system calls.
struct ToolStart {
  const char* tool;
  std::vector<char*> arguments;        // in the budget's namespaces, which hold the run's IPC namespace
  std::vector<char*> ownIpcArguments;  // without them: the tool makes an IPC namespace itself
  std::vector<char*> environment;
  const std::vector<int>* descriptors;
  int output, status, report;
  const RunBudget* budget;
  bool withBudget;
};

// What the child reports when it fails: in which step, and the errno.
struct StartFailure {
  enum Step : int { budget, tool } step;
  int error;
};

// Places an input that ends at once, `output` as output and error, `status` on descriptor 3,
// the plan's folders from descriptor 4 on, and closes every other one but the report's. The input
// is a pipe with no writer rather than the null device: a descriptor of the host's device node,
// opened outside, would let the run change the node's mode, owner and times through it.
int placeDescriptors(const ToolStart& start) noexcept {
  int input[2];
  if (::pipe2(input, 0) != 0) return errno;
  ::close(input[1]);
  if (input[0] != STDIN_FILENO && (::dup2(input[0], STDIN_FILENO) < 0 || ::close(input[0]) != 0)) return errno;
  if (::dup2(start.output, STDOUT_FILENO) < 0 || ::dup2(start.output, STDERR_FILENO) < 0 ||
      ::dup2(start.status, kStatusDescriptor) < 0) {
    return errno;
  }
  // The plan's descriptors and the report's lie above every number they are moved to.
  const auto& descriptors = *start.descriptors;
  for (size_t i = 0; i < descriptors.size(); ++i) {
    if (::dup2(descriptors[i], kFirstBound + static_cast<int>(i)) < 0) return errno;
  }
  const auto floor = static_cast<unsigned>(kFirstBound + descriptors.size());
  const auto report = static_cast<unsigned>(start.report);
  if ((report > floor && ::close_range(floor, report - 1, 0) != 0) || ::close_range(report + 1, ~0U, 0) != 0) {
    return errno;
  }
  return 0;
}

// The child's part: the run's budget, its descriptors, every signal at its default action and
// unblocked, then the tool. What failed is written to the report descriptor.
[[noreturn]] void becomeTool(const ToolStart& start) noexcept {
  StartFailure failure{StartFailure::budget, 0};
  if (start.withBudget) failure.error = start.budget->setUp();
  if (!failure.error) {
    failure.step = StartFailure::tool;
    failure.error = placeDescriptors(start);
  }
  if (!failure.error) failure.error = start.budget->lowerLimits();
  if (!failure.error) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(start.tool, (start.withBudget ? start.arguments : start.ownIpcArguments).data(),
             start.environment.data());
    failure.error = errno;
  }
  [[maybe_unused]] const ssize_t written = ::write(start.report, &failure, sizeof failure);
  ::_exit(127);
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (const std::string& text : texts) list.push_back(const_cast<char*>(text.c_str()));
  list.push_back(nullptr);
  return list;
}

int becomeToolEntry(void* start) { becomeTool(*static_cast<const ToolStart*>(start)); }

// Makes the child that becomes the tool, in the budget's namespaces when the start asks for
// them, sharing this process's memory until it starts the tool (as posix_spawn does, so that
// nothing of this process is copied); what it failed at, when it did.
std::optional<StartFailure> forkTool(const ToolStart& start, Descriptor report, int reportRead, pid_t& pid) {
  std::vector<char> stack(1 << 16);
  const int flags = CLONE_VM | CLONE_VFORK | SIGCHLD | (start.withBudget ? RunBudget::namespaces() : 0);
  // No handler of this process may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::clone(becomeToolEntry, stack.data() + stack.size(), flags, const_cast<ToolStart*>(&start));
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return StartFailure{start.withBudget ? StartFailure::budget : StartFailure::tool, cloneError};
  report.reset();  // the child held the only other writing end, closed by its exec
  StartFailure failure{};
  ssize_t n;
  while ((n = ::read(reportRead, &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof failure)) return std::nullopt;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return failure;
}

// Whether this kernel refused the agent a run's budget once (no user namespace for it, or one
// that cannot be set up, as under Ubuntu's AppArmor restriction): runs go without it from then on.
std::atomic<bool> budgetRefused = false;

// Starts the tool in the run's budget (Platform/linux/RunBudget.hpp) with the null device as its
// input, `output` as its output and error, `status` as its status descriptor, the plan's folders
// from descriptor 4 on and no other descriptor, every signal at its default action and
// unblocked, and exactly the environment given. Throws SandboxError when it cannot be started.
pid_t spawnTool(const std::string& tool, const BubblewrapSandbox::Plan& plan, const RunBudget& budget,
                const std::vector<std::string>& environment, int output, int status) {
  std::vector<std::string> arguments = {tool};
  arguments.insert(arguments.end(), plan.arguments.begin(), plan.arguments.end());
  std::vector<std::string> ownIpc = arguments;
  ownIpc.insert(ownIpc.begin() + 1, "--unshare-ipc");
  // In the budget's namespaces, its own pseudo-terminals, of which the run may hold a share only.
  const auto devicesAt = arguments.begin() + 1 + static_cast<std::ptrdiff_t>(plan.budgetDevicesAt);
  arguments.insert(devicesAt, {"--dev-bind", RunBudget::kPseudoTerminals, RunBudget::kPseudoTerminals});
  const int floor = kFirstBound + static_cast<int>(plan.descriptors.size());
  for (;;) {
    auto [reportRead, reportWrite] = makePipe();
    Descriptor report(::fcntl(reportWrite.get(), F_DUPFD_CLOEXEC, floor));
    if (!report) failSystem("fcntl");
    reportWrite.reset();
    const ToolStart start{tool.c_str(), pointers(arguments), pointers(ownIpc), pointers(environment),
                          &plan.descriptors, output, status, report.get(), &budget, !budgetRefused};
    pid_t pid = 0;
    const auto failure = forkTool(start, std::move(report), reportRead.get(), pid);
    if (!failure) return pid;
    const std::string reason = std::generic_category().message(failure->error);
    if (failure->step == StartFailure::tool) throw SandboxError(tool + ": " + reason);
    const int error = failure->error;
    if (error != EPERM && error != EACCES && error != EINVAL && error != ENOSYS) {
      throw SandboxError("cannot give the run a budget of its own: " + reason);  // out of something for now
    }
    budgetRefused = true;
  }
}

// The thread that starts the tool: confined (Platform/linux/Confinement.hpp), so that the tool and
// everything in the sandbox inherit its limits, while the rest of this process is not; it stays
// until the tool has been reaped, since the tool dies with the thread that started it.
class Starter {
 public:
  Starter() = default;
  Starter(const Starter&) = delete;
  Starter& operator=(const Starter&) = delete;
  ~Starter() { release(); }

  // Runs `spawn` on a new thread confined with the Landlock version `landlock` and gives what it
  // gave; throws what it threw, or SandboxError when the thread cannot be confined (then nothing
  // was started).
  pid_t start(int landlock, const std::function<pid_t()>& spawn);
  // Lets the thread end. Call once the tool has been reaped.
  void release() {
    if (!thread_.joinable()) return;
    done_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> done_;
  std::thread thread_;
};

pid_t Starter::start(int landlock, const std::function<pid_t()>& spawn) {
  std::promise<pid_t> started;
  std::future<pid_t> pid = started.get_future();
  thread_ = std::thread([started = std::move(started), landlock, &spawn, done = done_.get_future()]() mutable {
    try {
      confineCallingThread(landlock);
      started.set_value(spawn());
    } catch (...) {
      started.set_exception(std::current_exception());  // the caller rethrows it
      return;
    }
    done.wait();
  });
  try {
    return pid.get();
  } catch (...) {
    release();  // the thread has ended already
    throw;
  }
}

class BubblewrapRun final : public SandboxedRun {
 public:
  // `toolEnd`: a pidfd of the tool; a run without one must be dropped at once, which ends it.
  // `budget` is held as long as the run.
  BubblewrapRun(std::unique_ptr<Starter> starter, RunBudget budget, pid_t tool, Descriptor toolEnd, Descriptor output,
                Descriptor status)
      : starter_(std::move(starter)),
        budget_(std::move(budget)),
        tool_(tool),
        toolEnd_(std::move(toolEnd)),
        output_(std::move(output)),
        status_(std::move(status)) {}

  bool holdsTheTool() const { return static_cast<bool>(toolEnd_); }

  ~BubblewrapRun() override {
    bool reaped;
    {
      std::lock_guard lock(mutex_);
      reaped = reaped_;
    }
    if (reaped) return;
    kill();
    try {
      finish();
    } catch (const std::system_error&) {
      // Waiting for our own child fails only when it is not ours to wait for: nothing to end.
    }
  }

  // Reads the first status line, which names the namespace's first process, and holds that
  // process by a descriptor, so that it can be told apart from a later process with its number.
  void watchInit();

  size_t read(char* buffer, size_t size) override;

  bool running() override {
    std::lock_guard lock(mutex_);
    if (reaped_) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(tool_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }

  void terminate() override;

  void kill() override {
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    // The namespace's first process takes every other one with it; the tool takes the first
    // process with it (it dies with its parent), also before the first one was known.
    if (init_) signalProcess(init_.get(), SIGKILL);
    ::kill(tool_, SIGKILL);
  }

  SandboxEnd finish() override;

 private:
  bool readStatus(bool untilEnd);
  // Sends SIGTERM to the children of the namespace's first process (the shell); false when it
  // found none. Called with `mutex_` held.
  bool signalShell();
  std::vector<pid_t> childrenOfInit() const;

  std::unique_ptr<Starter> starter_;
  const RunBudget budget_;  // its share is the run's until the run is destroyed
  const pid_t tool_;
  Descriptor toolEnd_;  // a pidfd of the tool, readable once it has ended
  size_t leftAfterEnd_ = SIZE_MAX;  // once the sandbox has ended, the bytes then in the pipe not yet read
  Descriptor output_;
  Descriptor status_;
  std::string statusText_;
  pid_t initPid_ = 0;
  Descriptor init_;  // a pidfd of the namespace's first process; none when unknown
  // Guards `reaped_`: no signal goes to a process number once the tool has been reaped.
  std::mutex mutex_;
  bool reaped_ = false;
};

// Appends what the tool wrote on its status descriptor, up to the first line feed or to the end
// (once the descriptor no longer blocks, the end of what is there). False when it ended before.
bool BubblewrapRun::readStatus(bool untilEnd) {
  char buffer[4096];
  while (untilEnd || statusText_.find('\n') == std::string::npos) {
    const ssize_t n = ::read(status_.get(), buffer, sizeof buffer);
    if (n > 0) {
      statusText_.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno == EAGAIN) {
      return false;
    } else if (errno != EINTR) {
      failSystem("read");
    }
  }
  return true;
}

// Once the namespace's first process has ended, every process of the sandbox has (it ends the
// others before it is gone), so what is in the pipe then is all the sandbox wrote: a process
// outside that holds the pipe open or keeps writing to it cannot keep the run going. While that
// process is unknown, the tool's end stands for it (it takes the first process along).
size_t BubblewrapRun::read(char* buffer, size_t size) {
  const Descriptor& sandboxEnd = init_ ? init_ : toolEnd_;  // both fixed before the run is shared
  for (;;) {
    if (leftAfterEnd_ == 0) return 0;
    pollfd waits[2] = {{output_.get(), POLLIN, 0}, {sandboxEnd.get(), POLLIN, 0}};
    if (::poll(waits, leftAfterEnd_ == SIZE_MAX ? 2 : 1, leftAfterEnd_ == SIZE_MAX ? -1 : 0) < 0) {
      if (errno == EINTR) continue;
      failSystem("poll");
    }
    if (leftAfterEnd_ == SIZE_MAX && waits[1].revents != 0) {
      int waiting = 0;
      if (::ioctl(output_.get(), FIONREAD, &waiting) != 0) failSystem("ioctl");
      leftAfterEnd_ = static_cast<size_t>(waiting);
      continue;
    }
    if (waits[0].revents == 0) return 0;  // nothing left after the end
    const ssize_t n = ::read(output_.get(), buffer, std::min(size, leftAfterEnd_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failSystem("read");
    if (leftAfterEnd_ != SIZE_MAX) leftAfterEnd_ -= static_cast<size_t>(n);
    return static_cast<size_t>(n);
  }
}

void BubblewrapRun::watchInit() {
  if (!readStatus(false)) return;  // the tool ended before making the sandbox
  try {
    const JSONValue line = JSONValue::parse(statusText_.substr(0, statusText_.find('\n')));
    const JSONValue* pid = line["child-pid"];
    if (!pid || !pid->asInt()) return;
    initPid_ = static_cast<pid_t>(*pid->asInt());
  } catch (const JSONError&) {
    return;  // an unknown status format: the run goes on without the gentle stop
  }
  Descriptor init(openProcess(initPid_));
  // Only the tool's own child is the namespace's first process; the tool is not yet reaped.
  if (init && parentOf(initPid_) == tool_) init_ = std::move(init);
}

std::vector<pid_t> BubblewrapRun::childrenOfInit() const {
  std::error_code error;
  const std::string path = "/proc/" + std::to_string(initPid_) + "/task/" + std::to_string(initPid_) + "/children";
  auto text = paths::readFile(path, error);
  std::vector<pid_t> children;
  if (!text) return children;  // the first process has ended, so has the shell
  std::istringstream numbers(*text);
  for (pid_t pid; numbers >> pid;) children.push_back(pid);
  return children;
}

void BubblewrapRun::terminate() {
  {
    std::lock_guard lock(mutex_);
    if (reaped_ || signalShell()) return;
  }
  kill();  // no shell to ask: the sandbox is still being made, or its first process is unknown
}

bool BubblewrapRun::signalShell() {
  if (!init_) return false;
  bool signalled = false;
  for (pid_t pid : childrenOfInit()) {
    Descriptor child(openProcess(pid));
    if (!child) continue;  // already gone
    // While the first process lives its number is its own, so a process whose parent has that
    // number is the shell; a descriptor taken before the check cannot name a later process.
    if (parentOf(pid) != initPid_ || hasEnded(init_)) continue;
    signalProcess(child.get(), SIGTERM);
    signalled = true;
  }
  return signalled;
}

SandboxEnd BubblewrapRun::finish() {
  siginfo_t info{};
  // Waits without reaping, so that the number stays the tool's until `reaped_` is set.
  while (::waitid(P_PID, static_cast<id_t>(tool_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) failSystem("waitid");
  }
  int status = 0;
  {
    std::lock_guard lock(mutex_);
    while (::waitpid(tool_, &status, 0) < 0) {
      if (errno != EINTR) failSystem("waitpid");
    }
    reaped_ = true;
  }
  starter_->release();
  // The tool has written all it will; a process outside holding the status pipe must not keep
  // the read waiting for its end.
  if (::fcntl(status_.get(), F_SETFL, O_NONBLOCK) != 0) failSystem("fcntl");
  readStatus(true);
  if (WIFSIGNALED(status)) return {128 + WTERMSIG(status), true};
  // The tool reports the shell's exit code only when the sandbox was made and the shell ran.
  const bool ran = statusText_.find("\"exit-code\"") != std::string::npos;
  return {WEXITSTATUS(status), ran};
}

// The folder at `path`, held by a descriptor, opened without following any link on the way: the
// path is one with its links resolved, so a link found now means that something took the
// folder's place since it was checked.
int openFolder(const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) {
    throw SandboxError(path + " is no longer the folder that was checked (" + std::generic_category().message(errno) +
                       ")");
  }
  return static_cast<int>(fd);
}

// The places of `found` without those that lie inside another one.
std::vector<std::string> outermostOf(const std::vector<std::string>& found) {
  std::vector<std::string> kept;
  for (const std::string& path : found) {
    const bool inside = std::any_of(found.begin(), found.end(),
                                    [&](const std::string& other) { return other != path && within(path, other); });
    if (!inside) kept.push_back(path);
  }
  return kept;
}

// The tool's arguments for one request and the folders it binds, built in the order the tool
// mounts them: the disk, /dev and /proc, the chosen folder, the mount points on the way to what
// is hidden or read-only, the private temporary folders (with the chosen folder and its mount
// points again where it lies in one), the run's own one, and last the read-only places and the
// hiding, so that hiding wins whatever folder was chosen.
class MountPlan {
 public:
  MountPlan(const SandboxRequest& request, const RunBudget& budget, const std::string& launcher, int landlock)
      : request_(request),
        budget_(budget),
        launcher_(launcher),
        landlock_(landlock),
        wholeDisk_(request.root == "/"),
        temporary_(privateTemporaryFolders()) {}

  BubblewrapSandbox::Plan take() {
    // The IPC namespace is the run's budget's (Platform/linux/RunBudget.hpp), whose root is the
    // user, so the command is given the user's own ids.
    append(args(), {"--unshare-user", "--disable-userns", "--unshare-pid", "--unshare-uts", "--new-session",
                    "--die-with-parent", "--cap-drop", "ALL", "--uid", std::to_string(::getuid()), "--gid",
                    std::to_string(::getgid()), "--json-status-fd", std::to_string(kStatusDescriptor)});
    // Everything read-only; the whole disk writable only when the chosen folder is the root.
    append(args(), {wholeDisk_ ? "--bind" : "--ro-bind", "/", "/"});
    devicesAndProcesses();
    if (!wholeDisk_) bindFolder(request_.root);
    collectProtected();
    // The folders on the way to what is protected are bound from the disk, with all they hold:
    // before the private temporary folders, so that they cannot show a temporary folder's real
    // contents again, unless they lie inside the chosen folder shown again below.
    if (!hidesChosen()) mountPointsOnTheWay();
    for (const std::string& folder : temporary_) {
      append(args(), {"--size", std::to_string(budget_.temporaryBytes()), "--tmpfs", folder});
    }
    // A chosen folder inside a private temporary folder shows again.
    if (!wholeDisk_ && hidesChosen()) {
      bindFolder(request_.root);
      mountPointsOnTheWay();
    }
    // The run's own folder lies in the private /tmp, within its size, whatever holds the disk's
    // /tmp (often memory too); elsewhere it is the disk's folder.
    if (shown(request_.temporaryFolder)) {
      append(args(), {"--bind", request_.temporaryFolder, request_.temporaryFolder});
    } else {
      append(args(), {"--perms", "0700", "--dir", request_.temporaryFolder});
    }
    protect();
    for (const std::string& program : deniedPrograms()) append(args(), {"--ro-bind", "/dev/null", program});
    append(args(), {"--chdir", request_.folder});
    runShell();
    return std::move(plan_);
  }

 private:
  std::vector<std::string>& args() { return plan_.arguments; }

  // A /dev of its own, read-only but for a bounded /dev/shm, and a /proc of its own, read-only
  // where it writes to the host's kernel, also for root.
  void devicesAndProcesses() {
    append(args(), {"--dev", "/dev", "--size", std::to_string(budget_.sharedMemoryBytes()), "--tmpfs", "/dev/shm",
                    "--remount-ro", "/dev"});
    plan_.budgetDevicesAt = args().size();
    append(args(), {"--proc", "/proc"});
    for (const char* place : kProcWritingToHost) append(args(), {"--ro-bind-try", place, place});
  }

  void bindFolder(const std::string& folder) {
    plan_.descriptors.push_back(openFolder(folder));
    append(args(), {"--bind-fd", std::to_string(kFirstBound + static_cast<int>(plan_.descriptors.size()) - 1), folder});
  }

  bool hidesChosen() const {
    return std::any_of(temporary_.begin(), temporary_.end(),
                       [&](const std::string& folder) { return within(request_.root, folder); });
  }

  // Whether the sandbox shows `path` from the real disk: not inside a private temporary folder,
  // unless the chosen folder that holds it is.
  bool shown(const std::string& path) const {
    return std::none_of(temporary_.begin(), temporary_.end(), [&](const std::string& folder) {
      return within(path, folder) && !(within(path, request_.root) && within(request_.root, folder));
    });
  }

  bool writable(const std::string& path) const { return within(path, request_.root) && shown(path); }

  // The places to hide and to hold read-only, from the request and the secret places.
  void collectProtected();
  std::vector<std::string> neededPlaces() const;
  std::vector<std::string> protectedPlaces(const std::vector<std::string>& places) const;
  void refuseHidingWhatTheRunNeeds() const;
  void mountPointsOnTheWay();
  void mountPointsOnTheWay(const std::string& path);
  // Binds the read-only places and hides the hidden ones.
  void protect();
  void runShell();

  const SandboxRequest& request_;
  const RunBudget& budget_;
  const std::string& launcher_;
  const int landlock_;
  const bool wholeDisk_;
  const std::vector<std::string> temporary_;
  std::vector<std::string> hidden_;
  std::vector<std::string> readOnly_;
  std::vector<std::string> wayPoints_;
  BubblewrapSandbox::Plan plan_;
};

void MountPlan::collectProtected() {
  hidden_ = protectedPlaces(secretPlaces(request_.home, request_.hidden));
  refuseHidingWhatTheRunNeeds();
  std::vector<std::string> readOnly = request_.readOnly;
  // The kernel's settings and the system's runtime files (a memory file system the system needs
  // room in, whose files outlive the run) are no part of the disk, even when all of it is chosen.
  if (wholeDisk_) readOnly.insert(readOnly.end(), {"/sys", "/run"});
  for (const std::string& path : protectedPlaces(readOnly)) {
    const bool inHidden =
        std::any_of(hidden_.begin(), hidden_.end(), [&](const std::string& h) { return within(path, h); });
    if (!inHidden && writable(path)) readOnly_.push_back(path);
  }
}

void MountPlan::mountPointsOnTheWay() {
  for (const std::string& path : hidden_) {
    if (writable(path)) mountPointsOnTheWay(path);
  }
  for (const std::string& path : readOnly_) mountPointsOnTheWay(path);
}

void MountPlan::protect() {
  for (const std::string& path : readOnly_) append(args(), {"--ro-bind", path, path});
  for (const std::string& path : hidden_) {
    if (!shown(path)) continue;  // a private temporary folder hides it already
    if (isFolder(path)) {
      append(args(), {"--perms", "0000", "--tmpfs", path, "--remount-ro", path});
    } else {
      append(args(), {"--ro-bind", "/dev/null", path});
    }
  }
}

// What a run needs in its place: its folders, its shell's launcher, /dev, /proc and the tools
// made the null device.
std::vector<std::string> MountPlan::neededPlaces() const {
  std::vector<std::string> needed = {request_.root, request_.folder, request_.temporaryFolder, launcher_, "/dev",
                                     "/proc"};
  const std::vector<std::string> programs = deniedPrograms();
  needed.insert(needed.end(), programs.begin(), programs.end());
  return needed;
}

// The places of `places` that exist, links resolved, without those that lie inside another one.
// A place reached through a link that a run may have put there is left out when it holds what
// this run needs, so that no run's link stops a later one.
std::vector<std::string> MountPlan::protectedPlaces(const std::vector<std::string>& places) const {
  std::vector<std::string> runsWrite = request_.chosen;
  runsWrite.push_back(request_.root);
  const std::vector<std::string> needed = neededPlaces();
  std::vector<std::string> found;
  for (const std::string& place : places) {
    const auto path = resolvedPastNoPlantedLink(place, runsWrite);
    if (!path) continue;
    const bool holdsNeeded =
        std::any_of(needed.begin(), needed.end(), [&](const std::string& n) { return within(n, path->path); });
    if (!(path->planted && holdsNeeded)) addOnce(found, path->path);
  }
  return outermostOf(found);
}

// A hidden place that holds the run's folders, its shell's launcher or a tool made the null
// device cannot be hidden without them: the run is refused, in so many words, rather than
// started without what it needs or with the place shown (a chosen folder inside the Messages
// copies' parent, say). Runs in other folders are not concerned.
void MountPlan::refuseHidingWhatTheRunNeeds() const {
  const std::vector<std::string> needed = neededPlaces();
  for (const std::string& place : hidden_) {
    for (const std::string& path : needed) {
      if (within(path, place)) throw SandboxError(place + " is kept from every run, and it holds " + path);
    }
  }
}

// Binds every folder between the chosen folder and `path` onto itself, so that none of them can
// be renamed (a mount point cannot be), taking what is hidden or read-only out of its place.
void MountPlan::mountPointsOnTheWay(const std::string& path) {
  const std::string& root = request_.root;
  for (size_t at = path.find('/', root == "/" ? 1 : root.size() + 1); at != std::string::npos;
       at = path.find('/', at + 1)) {
    std::string folder = path.substr(0, at);
    if (std::find(wayPoints_.begin(), wayPoints_.end(), folder) != wayPoints_.end()) continue;
    wayPoints_.push_back(folder);
    bindFolder(folder);
  }
}

// The shell, started by the launcher, which lets it write only where the mounts let the run
// write: the mounts alone leave named pipes outside writable. The launcher must be there and
// shown in the sandbox; without it nothing runs.
void MountPlan::runShell() {
  if (::access(launcher_.c_str(), X_OK) != 0) throw SandboxError(launcher_ + ": " + std::generic_category().message(errno));
  if (!shown(launcher_)) throw SandboxError(launcher_ + " lies in a folder that the sandbox hides");
  std::vector<std::string> writable = {"/"};
  if (!wholeDisk_) {
    writable = temporary_;
    writable.insert(writable.end(), {request_.root, request_.temporaryFolder, "/dev"});
  }
  const std::vector<std::string> shell =
      launcherCommand(launcher_, landlock_, writable, {"/bin/zsh", "-f", "-c", request_.command});
  args().insert(args().end(), shell.begin(), shell.end());
}

}  // namespace

BubblewrapSandbox::BubblewrapSandbox(std::string tool, std::optional<int> landlock, std::optional<std::string> launcher)
    : tool_(std::move(tool)),
      landlock_(landlock),
      launcher_(launcher ? std::move(*launcher) : besideOwnExecutable(kShellLauncherName).string()) {}

fs::path BubblewrapSandbox::temporaryFolders() const { return "/tmp"; }

int BubblewrapSandbox::landlock() const { return landlock_.value_or(landlockVersion()); }

BubblewrapSandbox::Plan::Plan(Plan&& other) noexcept
    : arguments(std::move(other.arguments)),
      descriptors(std::exchange(other.descriptors, {})),
      budgetDevicesAt(other.budgetDevicesAt) {}

BubblewrapSandbox::Plan& BubblewrapSandbox::Plan::operator=(Plan&& other) noexcept {
  if (this != &other) {
    for (int fd : descriptors) ::close(fd);
    arguments = std::move(other.arguments);
    descriptors = std::exchange(other.descriptors, {});
    budgetDevicesAt = other.budgetDevicesAt;
  }
  return *this;
}

BubblewrapSandbox::Plan::~Plan() {
  for (int fd : descriptors) ::close(fd);
}

BubblewrapSandbox::Plan BubblewrapSandbox::plan(const SandboxRequest& request, const RunBudget& budget) const {
  return MountPlan(request, budget, launcher_, landlock()).take();
}

std::shared_ptr<SandboxedRun> BubblewrapSandbox::start(const SandboxRequest& request) {
  std::optional<RunBudget> budget = RunBudget::forNextRun();
  if (!budget) throw SandboxError("too many commands are running at once");
  Plan planned = plan(request, *budget);
  raiseDescriptors(planned.descriptors);
  auto [output, outputEnd] = makePipe();
  auto [status, statusEnd] = makePipe();
  auto starter = std::make_unique<Starter>();
  const pid_t pid = starter->start(landlock(), [&] {
    return spawnTool(tool_, planned, *budget, request.environment, outputEnd.get(), statusEnd.get());
  });
  outputEnd.reset();  // the tool holds the only writing ends, so the reads end with it
  statusEnd.reset();
  Descriptor toolEnd(openProcess(pid));  // the tool is not reaped yet: the number is still its own
  const int toolEndError = errno;
  auto run = std::make_shared<BubblewrapRun>(std::move(starter), std::move(*budget), pid, std::move(toolEnd),
                                             std::move(output), std::move(status));
  if (!run->holdsTheTool()) throw std::system_error(toolEndError, std::generic_category(), "pidfd_open");
  run->watchInit();
  return run;
}

std::shared_ptr<Sandbox> Sandbox::system() {
  static const auto sandbox = std::make_shared<BubblewrapSandbox>();
  return sandbox;
}

}  // namespace vesk::platform
