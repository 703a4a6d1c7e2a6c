// Linux: inotify, one watch per folder (new folders too), read by a thread of its own that an
// eventfd wakes.
#include "Platform/FolderWatch.hpp"

#include <dirent.h>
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
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vesk::platform {
namespace {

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
// eventfd wakes it); a halt waits out a delivery under way, except from that very delivery.
class InotifyWatch : public FolderWatch, public std::enable_shared_from_this<InotifyWatch> {
 public:
  explicit InotifyWatch(std::shared_ptr<Client> client)
      : client_(std::move(client)),
        fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~InotifyWatch() override {
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  const std::vector<std::string>& roots() const override { return roots_; }

  void start() override {
    std::lock_guard lock(threadMutex_);
    if (started_ || stopped_) return;
    started_ = true;
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
    threadId_ = thread_.get_id();
  }

  void stop() override {
    std::thread thread;
    std::thread::id threadId;
    {
      std::lock_guard lock(threadMutex_);
      stopped_ = true;
      thread = std::move(thread_);
      threadId = threadId_;
    }
    const bool fromThread = threadId == std::this_thread::get_id();
    if (fromThread) {
      halted_ = true;  // the caller is the delivery, so none other can begin
    } else {
      std::lock_guard lock(deliverMutex_);
      halted_ = true;
    }
    wake();
    if (!thread.joinable()) return;
    // From its own thread the thread cannot wait for itself; it holds the watch and ends on return.
    if (fromThread) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  void wake() override {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  void deliver(const std::function<void()>& fn) override {
    std::lock_guard lock(deliverMutex_);
    if (!halted_) fn();
  }

 protected:
  bool valid() const { return fd_ >= 0 && wakeFd_ >= 0; }
  int fd() const { return fd_; }

  // The paths that the events of one read name.
  virtual std::vector<std::string> interpret(const std::vector<InotifyEvent>& events) = 0;

  std::vector<std::string> roots_;

 private:
  // The thread's body.
  void run() {
    for (;;) {
      client_->beforeWait();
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
      client_->changed(interpret(events));
    }
    client_->stopped();
  }

  // Blocks until events arrive or the watch is woken. Gives the bytes read (0 after a mere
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

  const std::shared_ptr<Client> client_;
  const int fd_;
  const int wakeFd_;
  std::atomic<bool> halted_{false};
  std::mutex deliverMutex_;  // held across each delivery
  alignas(inotify_event) std::array<char, 64 * 1024> buffer_{};

  std::mutex threadMutex_;
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;
  std::thread::id threadId_;
};

// Closes a directory stream when it goes out of scope.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Folder trees: every folder gets a watch, new folders too, and links are never followed.
class TreeWatch final : public InotifyWatch {
 public:
  using InotifyWatch::InotifyWatch;

  // Watches the roots; false when none of them can be watched.
  bool open(const std::vector<std::string>& roots) {
    if (!valid()) return false;
    for (const std::string& root : roots) {
      if (!watchTree(root, nullptr)) continue;
      roots_.push_back(root);
    }
    return !roots_.empty();
  }

 private:
  static constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW |
                                    IN_ONLYDIR | IN_EXCL_UNLINK;

  std::vector<std::string> interpret(const std::vector<InotifyEvent>& events) override {
    std::vector<std::string> paths;
    for (const InotifyEvent& event : events) take(event, paths);
    return paths;
  }

  void take(const InotifyEvent& event, std::vector<std::string>& paths) {
    if (event.mask & IN_Q_OVERFLOW) {
      // Events were lost, among them perhaps folders made or moved: watch the trees afresh and
      // let the roots be walked again.
      for (const auto& [wd, folder] : folders_) ::inotify_rm_watch(fd(), wd);
      folders_.clear();
      for (const std::string& root : roots_) watchTree(root, nullptr);
      paths.insert(paths.end(), roots_.begin(), roots_.end());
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
      if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && isRoot(found->second)) paths.push_back(found->second);
      return;
    }
    const std::string path = joinPath(found->second, event.name);
    if (!(event.mask & IN_ISDIR)) {
      paths.push_back(path);
      return;
    }
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      paths.push_back(path);
      // What was made inside before the watch took hold has no events of its own.
      watchTree(path, &paths);
    } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
      paths.push_back(path);
      if (event.mask & IN_MOVED_FROM) unwatchTree(path);
    }
  }

  // Watches `top` and every folder beneath it. With `found`, adds everything found inside.
  // False when `top` itself cannot be watched.
  bool watchTree(const std::string& top, std::vector<std::string>* found) {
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
        if (found) found->push_back(path);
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

  // Only the watch's thread touches this once started.
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder path
};

// The writes to one file.
class FileWatch final : public InotifyWatch {
 public:
  using InotifyWatch::InotifyWatch;

  bool open(const std::filesystem::path& file) {
    if (!valid() || ::inotify_add_watch(fd(), file.c_str(), IN_MODIFY) < 0) return false;
    roots_.push_back(file.string());
    return true;
  }

 private:
  std::vector<std::string> interpret(const std::vector<InotifyEvent>& events) override {
    // Writes that queued up while the client was busy make one change.
    const bool written =
        std::any_of(events.begin(), events.end(), [](const InotifyEvent& e) { return (e.mask & IN_MODIFY) != 0; });
    return written ? roots_ : std::vector<std::string>{};
  }
};

}  // namespace

std::shared_ptr<FolderWatch> FolderWatch::trees(const std::vector<std::string>& roots, std::shared_ptr<Client> client) {
  auto watch = std::make_shared<TreeWatch>(std::move(client));
  if (!watch->open(roots)) return nullptr;
  return watch;
}

std::shared_ptr<FolderWatch> FolderWatch::fileWrites(const std::filesystem::path& file,
                                                     std::shared_ptr<Client> client) {
  auto watch = std::make_shared<FileWatch>(std::move(client));
  if (!watch->open(file)) return nullptr;
  return watch;
}

}  // namespace vesk::platform
