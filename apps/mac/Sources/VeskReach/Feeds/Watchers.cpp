#include "VeskReach/Feeds/Watchers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Platform/Paths.hpp"
#include "Platform/Queues.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The last event id given out in this process.
std::atomic<uint64_t> lastEventId{0};

uint64_t realtimeMicroseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000;
}

std::string joinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

bool isWithin(const std::string& path, const std::string& folder) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// One inotify event as read from the descriptor.
struct InotifyEvent {
  int wd;
  uint32_t mask;
  std::string_view name;  // empty for events about the watched object itself
};

// An inotify instance read by a thread of its own. The thread leaves its loop once halted (an
// eventfd wakes it); a halt waits out a handler call under way, except from that very call.
class InotifyLoop : public std::enable_shared_from_this<InotifyLoop> {
 public:
  InotifyLoop()
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  virtual ~InotifyLoop() {
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }
  InotifyLoop(const InotifyLoop&) = delete;
  InotifyLoop& operator=(const InotifyLoop&) = delete;

  // The thread's body.
  void run() {
    for (;;) {
      beforeWait();
      const std::optional<size_t> bytes = waitForEvents();
      if (halted_ || !bytes) break;
      std::vector<InotifyEvent> events;
      for (size_t offset = 0; offset + sizeof(inotify_event) <= *bytes;) {
        inotify_event header;
        std::memcpy(&header, buffer_.data() + offset, sizeof header);
        const char* name = buffer_.data() + offset + sizeof header;
        events.push_back({header.wd, header.mask, std::string_view(name, ::strnlen(name, header.len))});
        offset += sizeof header + header.len;
      }
      afterWait(events);
    }
    onExit();
  }

  void halt(bool fromHandler) {
    if (fromHandler) {
      halted_ = true;  // the caller is the handler call, so none other can begin
    } else {
      std::lock_guard lock(deliverMutex_);
      halted_ = true;
    }
    wake();
  }

 protected:
  bool valid() const { return fd_ >= 0 && wakeFd_ >= 0; }
  int fd() const { return fd_; }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  // Calls `fn` unless halted; halt() waits for such a call to end.
  template <class Fn>
  void deliver(Fn&& fn) {
    std::lock_guard lock(deliverMutex_);
    if (!halted_) fn();
  }

  virtual void beforeWait() {}
  // The events of one read, or none after a mere wake.
  virtual void afterWait(const std::vector<InotifyEvent>& events) = 0;
  virtual void onExit() {}

 private:
  // Blocks until events arrive or the loop is woken. Gives the bytes read (0 after a mere
  // wake), or nothing when the descriptors failed.
  std::optional<size_t> waitForEvents() {
    std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}}};
    while (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) return std::nullopt;
    }
    for (const pollfd& p : fds) {
      if (p.revents & (POLLERR | POLLNVAL)) return std::nullopt;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    if (!(fds[0].revents & POLLIN)) return 0;
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR ? std::optional<size_t>(0) : std::nullopt;
    return static_cast<size_t>(n);
  }

  const int fd_;
  const int wakeFd_;
  std::atomic<bool> halted_{false};
  std::mutex deliverMutex_;  // held across each handler call
  alignas(inotify_event) std::array<char, 64 * 1024> buffer_{};
};

// Starts a loop on its thread once and stops it; stop() may be called from anywhere, any number
// of times, also from the loop's own handler.
class LoopThread {
 public:
  ~LoopThread() { stop(); }

  // Builds the loop with `make` and runs it, unless already started or stopped; `make` gives
  // nothing when there is nothing to watch.
  void start(const std::function<std::shared_ptr<InotifyLoop>()>& make) {
    std::lock_guard lock(mutex_);
    if (started_ || stopped_) return;
    started_ = true;
    loop_ = make();
    if (!loop_) return;
    thread_ = std::thread([loop = loop_] { loop->run(); });
    threadId_ = thread_.get_id();
  }

  void stop() {
    std::shared_ptr<InotifyLoop> loop;
    std::thread thread;
    std::thread::id threadId;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      loop = loop_;
      thread = std::move(thread_);
      threadId = threadId_;
    }
    if (!loop) return;
    const bool fromHandler = threadId == std::this_thread::get_id();
    loop->halt(fromHandler);
    if (!thread.joinable()) return;
    // From the handler the thread cannot wait for itself; it holds its loop and ends on return.
    if (fromHandler) {
      thread.detach();
    } else {
      thread.join();
    }
  }

 private:
  std::mutex mutex_;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<InotifyLoop> loop_;
  std::thread thread_;
  std::thread::id threadId_;
};

// Closes a directory stream when it goes out of scope.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Watches folder trees: every folder gets a watch, new folders too, and links are never followed.
// Paths gather for the latency after the first one, then go to the handler as one batch.
class TreeLoop final : public InotifyLoop {
 public:
  TreeLoop(FSEventsWatcher::Handler handler, Duration latency, std::shared_ptr<Clock> clock)
      : handler_(std::move(handler)), latency_(latency), clock_(std::move(clock)) {}

  // Watches the roots; false when none of them can be watched. With `reportRoots`, the first
  // batch names the roots themselves.
  bool open(const std::vector<std::string>& roots, bool reportRoots) {
    if (!valid()) return false;
    for (const std::string& root : roots) {
      if (!watchTree(root, std::nullopt)) continue;
      roots_.push_back(root);
    }
    if (roots_.empty()) return false;
    if (reportRoots) addRoots(FSEventsWatcher::now());
    return true;
  }

 private:
  static constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW |
                                    IN_ONLYDIR | IN_EXCL_UNLINK;

  void beforeWait() override {
    if (pending_.empty() || timer_) return;
    std::weak_ptr<InotifyLoop> weak = weak_from_this();
    timer_ = clock_->schedule(latency_, InlineExecutor::shared(), [weak] {
      if (auto loop = weak.lock()) static_cast<TreeLoop&>(*loop).fire();
    });
  }

  void afterWait(const std::vector<InotifyEvent>& events) override {
    for (const InotifyEvent& event : events) take(event);
    if (!due_.exchange(false)) return;
    timer_.reset();
    std::vector<std::string> paths;
    paths.swap(pending_);
    seen_.clear();
    const uint64_t eventId = std::exchange(highestId_, 0);
    deliver([&] { handler_(std::move(paths), eventId); });
  }

  void onExit() override {
    if (timer_) timer_->cancel();
  }

  // On the clock's thread: the batch is complete.
  void fire() {
    due_ = true;
    wake();
  }

  void take(const InotifyEvent& event) {
    const uint64_t id = FSEventsWatcher::now();
    if (event.mask & IN_Q_OVERFLOW) {
      // Events were lost, among them perhaps folders made or moved: watch the trees afresh and
      // let the roots be walked again.
      for (const auto& [wd, folder] : folders_) ::inotify_rm_watch(fd(), wd);
      folders_.clear();
      for (const std::string& root : roots_) watchTree(root, std::nullopt);
      addRoots(id);
      return;
    }
    if (event.mask & IN_IGNORED) {
      folders_.erase(event.wd);
      return;
    }
    const auto found = folders_.find(event.wd);
    if (found == folders_.end()) return;
    if (event.name.empty()) {
      // The watched folder itself went away or moved; its parent reports that, unless it is a root.
      if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && isRoot(found->second)) add(found->second, id);
      return;
    }
    const std::string path = joinPath(found->second, event.name);
    if (!(event.mask & IN_ISDIR)) {
      add(path, id);
      return;
    }
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      add(path, id);
      // What was made inside before the watch took hold has no events of its own.
      watchTree(path, id);
    } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
      add(path, id);
      if (event.mask & IN_MOVED_FROM) unwatchTree(path);
    }
  }

  // Watches `top` and every folder beneath it. With `reportId`, reports everything found inside.
  // False when `top` itself cannot be watched.
  bool watchTree(const std::string& top, std::optional<uint64_t> reportId) {
    std::vector<std::string> stack{top};
    bool watchedTop = false;
    while (!stack.empty()) {
      const std::string folder = std::move(stack.back());
      stack.pop_back();
      // Watch before listing, so that nothing made meanwhile falls between the two.
      const int wd = ::inotify_add_watch(fd(), folder.c_str(), kMask);
      if (wd < 0) continue;  // gone, a link, not a folder, or out of watches
      folders_[wd] = folder;
      if (folder == top) watchedTop = true;
      std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
      if (!dir) continue;
      while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = joinPath(folder, name);
        if (reportId) add(path, *reportId);
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat info {};
          isFolder = ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        if (isFolder) stack.push_back(std::move(path));
      }
    }
    return watchedTop;
  }

  // Forgets the watches of a folder that moved away; if it moved within the roots, its new
  // place is watched afresh.
  void unwatchTree(const std::string& top) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (isWithin(it->second, top)) {
        ::inotify_rm_watch(fd(), it->first);
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool isRoot(const std::string& folder) const {
    return std::find(roots_.begin(), roots_.end(), folder) != roots_.end();
  }

  void addRoots(uint64_t id) {
    for (const std::string& root : roots_) add(root, id);
  }

  void add(const std::string& path, uint64_t id) {
    highestId_ = std::max(highestId_, id);
    if (seen_.insert(path).second) pending_.push_back(path);
  }

  const FSEventsWatcher::Handler handler_;
  const Duration latency_;
  const std::shared_ptr<Clock> clock_;
  std::atomic<bool> due_{false};  // set on the clock's thread when the latency is over

  // Only the loop's thread touches these.
  std::vector<std::string> roots_;
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder path
  std::vector<std::string> pending_;              // the batch's paths, in the order first seen
  std::unordered_set<std::string> seen_;
  uint64_t highestId_ = 0;
  std::shared_ptr<Timer> timer_;
};

// Calls the handler whenever the watched file is written to.
class FileLoop final : public InotifyLoop {
 public:
  explicit FileLoop(std::function<void()> handler) : handler_(std::move(handler)) {}

  bool open(const fs::path& file) {
    return valid() && ::inotify_add_watch(fd(), file.c_str(), IN_MODIFY) >= 0;
  }

 private:
  void afterWait(const std::vector<InotifyEvent>& events) override {
    // Writes that queued up while the handler ran make one call.
    const bool written =
        std::any_of(events.begin(), events.end(), [](const InotifyEvent& e) { return (e.mask & IN_MODIFY) != 0; });
    if (written) deliver(handler_);
  }

  const std::function<void()> handler_;
};

}  // namespace

uint64_t FSEventsWatcher::now() {
  const uint64_t realtime = realtimeMicroseconds();
  uint64_t last = lastEventId.load();
  uint64_t next = 0;
  do {
    next = std::max(last + 1, realtime);
  } while (!lastEventId.compare_exchange_weak(last, next));
  return next;
}

struct FSEventsWatcher::Impl {
  std::vector<std::string> paths;
  std::optional<uint64_t> since;
  Handler handler;
  Duration latency;
  std::shared_ptr<Clock> clock;
  LoopThread thread;
};

FSEventsWatcher::FSEventsWatcher(std::vector<std::string> paths, std::optional<uint64_t> sinceEventId,
                                 Handler handler, Duration latency, std::shared_ptr<Clock> clock)
    : impl_(new Impl{std::move(paths), sinceEventId, std::move(handler), latency, std::move(clock), {}}) {}

FSEventsWatcher::~FSEventsWatcher() { stop(); }

void FSEventsWatcher::start() {
  impl_->thread.start([this]() -> std::shared_ptr<InotifyLoop> {
    if (impl_->paths.empty()) return nullptr;
    auto loop = std::make_shared<TreeLoop>(impl_->handler, impl_->latency, impl_->clock);
    // Whatever changed since a stored id is unknown here, so the roots stand for it.
    if (!loop->open(impl_->paths, impl_->since.has_value())) return nullptr;
    return loop;
  });
}

void FSEventsWatcher::stop() { impl_->thread.stop(); }

struct SpoolWatcher::Impl {
  fs::path path;
  std::function<void()> handler;
  LoopThread thread;
};

SpoolWatcher::SpoolWatcher(std::filesystem::path path, std::function<void()> handler)
    : impl_(new Impl{std::move(path), std::move(handler), {}}) {}

SpoolWatcher::~SpoolWatcher() { stop(); }

void SpoolWatcher::start() {
  impl_->thread.start([this]() -> std::shared_ptr<InotifyLoop> {
    paths::makeMissingFolders(impl_->path.parent_path(), 0700);
    // Exclusive creation: an existing file (or a link in its place) is never touched.
    const int fd = ::open(impl_->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    auto loop = std::make_shared<FileLoop>(impl_->handler);
    if (!loop->open(impl_->path)) return nullptr;
    return loop;
  });
}

void SpoolWatcher::stop() { impl_->thread.stop(); }

}  // namespace vesk
