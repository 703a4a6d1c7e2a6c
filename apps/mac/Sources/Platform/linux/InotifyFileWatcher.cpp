// FileWatcher on inotify. The file is held by an O_PATH descriptor (Linux's O_EVTONLY: it reads
// nothing and does not keep the name busy) and watched by name right after it was opened; a
// watch that landed on another file than the one opened is refused. Because the descriptor
// keeps the unlinked file alive, the kernel's delete event would come only when it is closed:
// a deletion is seen instead as the link count falling to zero.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/FileWatcher.hpp"

namespace vesk::platform {
namespace {

constexpr uint32_t kInotifyMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

class InotifyFileWatcher final : public FileWatcher,
                                 public std::enable_shared_from_this<InotifyFileWatcher> {
 public:
  InotifyFileWatcher(int file, int inotify, int wake, FileEvents mask, Handler handler, off_t size)
      : file_(file), inotify_(inotify), wake_(wake), mask_(mask), handler_(std::move(handler)), size_(size) {}

  ~InotifyFileWatcher() override {
    // Only the thread's last moments can still own a running thread here.
    if (thread_.joinable()) thread_.detach();
    closeWatch();
    ::close(wake_);
  }

  InotifyFileWatcher(const InotifyFileWatcher&) = delete;
  InotifyFileWatcher& operator=(const InotifyFileWatcher&) = delete;

  void resume() override {
    std::lock_guard guard(mutex_);
    if (started_ || cancelled_) return;
    started_ = true;
    // The thread holds the watcher, so a cancel from the handler can let the thread go.
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
    threadId_ = thread_.get_id();
  }

  void cancel() override {
    std::thread thread;
    bool fromHandler = false;
    {
      std::lock_guard guard(mutex_);
      cancelled_ = true;
      if (!started_) {
        closeWatch();  // no thread reads the descriptors
        return;
      }
      fromHandler = std::this_thread::get_id() == threadId_;
      thread = std::move(thread_);
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    if (fromHandler) {
      // The handler's own thread cannot wait for itself; it ends once the handler returns.
      if (thread.joinable()) thread.detach();
      return;
    }
    { std::lock_guard wait(deliverMutex_); }  // a handler call under way ends first
    if (thread.joinable()) thread.join();
  }

  bool isCancelled() const override { return cancelled_; }

 private:
  // The thread's body; it closes the file and the watch when it ends.
  void run() {
    std::array<pollfd, 2> fds{{{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}}};
    while (!cancelled_) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) break;
      if (cancelled_) break;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(inotify_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      const FileEvents events = translate(static_cast<size_t>(n)) & mask_;
      if (events == 0) continue;
      std::lock_guard deliver(deliverMutex_);
      if (!cancelled_) handler_(events);
    }
    std::lock_guard guard(mutex_);
    closeWatch();
  }

  // The events of one read.
  FileEvents translate(size_t bytes) {
    uint32_t kernel = 0;
    for (size_t offset = 0; offset + sizeof(inotify_event) <= bytes;) {
      inotify_event header;
      std::memcpy(&header, buffer_.data() + offset, sizeof header);
      kernel |= header.mask;
      offset += sizeof header + header.len;
    }
    FileEvents events = 0;
    // Lost events may have been writes.
    if (kernel & (IN_MODIFY | IN_Q_OVERFLOW)) events |= fileEvent::write;
    if (kernel & IN_MOVE_SELF) events |= fileEvent::renamed;
    if (kernel & (IN_DELETE_SELF | IN_IGNORED)) events |= fileEvent::deleted;
    struct stat info {};
    if ((kernel & (IN_MODIFY | IN_ATTRIB)) && ::fstat(file_, &info) == 0) {
      if (info.st_size > size_) events |= fileEvent::extend;
      size_ = info.st_size;
      if (info.st_nlink == 0) events |= fileEvent::deleted;
    }
    // A file is deleted once: later writes through another process's descriptor are only writes.
    if (events & fileEvent::deleted) {
      if (deleted_) events &= ~fileEvent::deleted;
      deleted_ = true;
    }
    return events;
  }

  // Under mutex_, or from the thread that owns the descriptors.
  void closeWatch() {
    if (file_ >= 0) ::close(std::exchange(file_, -1));
    if (inotify_ >= 0) ::close(std::exchange(inotify_, -1));
  }

  int file_;
  int inotify_;
  const int wake_;
  const FileEvents mask_;
  const Handler handler_;

  // The thread's own.
  off_t size_;
  bool deleted_ = false;
  alignas(inotify_event) std::array<char, 4096> buffer_{};

  std::mutex mutex_;  // guards started_, thread_, threadId_ and the closing of the descriptors
  bool started_ = false;
  std::thread thread_;
  std::thread::id threadId_;
  std::atomic<bool> cancelled_{false};
  std::mutex deliverMutex_;  // held across each handler call
};

}  // namespace

std::shared_ptr<FileWatcher> FileWatcher::open(const std::filesystem::path& file, FileEvents mask,
                                               Handler handler) {
  const int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  struct stat opened {};
  struct stat named {};
  const bool ok = inotify >= 0 && wake >= 0 && ::inotify_add_watch(inotify, file.c_str(), kInotifyMask) >= 0 &&
                  ::fstat(fd, &opened) == 0 && ::stat(file.c_str(), &named) == 0 &&
                  opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
  if (!ok) {
    for (const int descriptor : {fd, inotify, wake}) {
      if (descriptor >= 0) ::close(descriptor);
    }
    return nullptr;
  }
  return std::make_shared<InotifyFileWatcher>(fd, inotify, wake, mask, std::move(handler), opened.st_size);
}

}  // namespace vesk::platform
