#include "VeskReach/Feeds/Watchers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "Platform/FolderWatch.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Queues.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using platform::FolderWatch;

// The last event id given out in this process.
std::atomic<uint64_t> lastEventId{0};

uint64_t realtimeMicroseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000;
}

// Gathers the changed paths of a tree watch for the latency after the first one, then hands
// them to the handler as one batch with the batch's highest event id. Runs on the watch's thread,
// except the timer, which only wakes it.
class FolderBatcher final : public FolderWatch::Client, public std::enable_shared_from_this<FolderBatcher> {
 public:
  FolderBatcher(FSEventsWatcher::Handler handler, Duration latency, std::shared_ptr<Clock> clock)
      : handler_(std::move(handler)), latency_(latency), clock_(std::move(clock)) {}

  // Before the watch starts. With `reportRoots`, the first batch names the roots themselves.
  void attach(const std::shared_ptr<FolderWatch>& watch, bool reportRoots) {
    watch_ = watch;
    if (!reportRoots) return;
    const uint64_t id = FSEventsWatcher::now();
    for (const std::string& root : watch->roots()) add(root, id);
  }

 private:
  void beforeWait() override {
    if (pending_.empty() || timer_) return;
    std::weak_ptr<FolderBatcher> weak = weak_from_this();
    timer_ = clock_->schedule(latency_, InlineExecutor::shared(), [weak] {
      if (auto batcher = weak.lock()) batcher->fire();
    });
  }

  void changed(std::vector<std::string> paths) override {
    if (!paths.empty()) {
      const uint64_t id = FSEventsWatcher::now();
      for (std::string& path : paths) add(std::move(path), id);
    }
    if (!due_.exchange(false)) return;
    timer_.reset();
    std::vector<std::string> batch;
    batch.swap(pending_);
    seen_.clear();
    const uint64_t eventId = std::exchange(highestId_, 0);
    if (auto watch = watch_.lock()) watch->deliver([&] { handler_(std::move(batch), eventId); });
  }

  void stopped() override {
    if (timer_) timer_->cancel();
  }

  // On the clock's thread: the batch is complete.
  void fire() {
    auto watch = watch_.lock();
    if (!watch) return;
    due_ = true;
    watch->wake();
  }

  void add(std::string path, uint64_t id) {
    highestId_ = std::max(highestId_, id);
    if (seen_.insert(path).second) pending_.push_back(std::move(path));
  }

  const FSEventsWatcher::Handler handler_;
  const Duration latency_;
  const std::shared_ptr<Clock> clock_;
  std::weak_ptr<FolderWatch> watch_;
  std::atomic<bool> due_{false};  // set on the clock's thread when the latency is over

  // Only the watch's thread touches these once it runs.
  std::vector<std::string> pending_;  // the batch's paths, in the order first seen
  std::unordered_set<std::string> seen_;
  uint64_t highestId_ = 0;
  std::shared_ptr<Timer> timer_;
};

// Calls the handler when the watched file was written to.
class WriteClient final : public FolderWatch::Client {
 public:
  explicit WriteClient(std::function<void()> handler) : handler_(std::move(handler)) {}
  void attach(const std::shared_ptr<FolderWatch>& watch) { watch_ = watch; }

 private:
  void changed(std::vector<std::string> paths) override {
    if (paths.empty()) return;
    if (auto watch = watch_.lock()) watch->deliver(handler_);
  }

  const std::function<void()> handler_;
  std::weak_ptr<FolderWatch> watch_;
};

// Starts one watch once and stops it; stop() may be called from anywhere, any number of times,
// also from the watch's own handler.
class WatchStarter {
 public:
  ~WatchStarter() { stop(); }

  // Makes the watch with `make` and starts it, unless already started or stopped; `make` gives
  // nothing when there is nothing to watch.
  void start(const std::function<std::shared_ptr<FolderWatch>()>& make) {
    std::lock_guard lock(mutex_);
    if (started_ || stopped_) return;
    started_ = true;
    watch_ = make();
    if (watch_) watch_->start();
  }

  void stop() {
    std::shared_ptr<FolderWatch> watch;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      watch = watch_;
    }
    if (watch) watch->stop();
  }

 private:
  std::mutex mutex_;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<FolderWatch> watch_;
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
  WatchStarter watch;
};

FSEventsWatcher::FSEventsWatcher(std::vector<std::string> paths, std::optional<uint64_t> sinceEventId,
                                 Handler handler, Duration latency, std::shared_ptr<Clock> clock)
    : impl_(new Impl{std::move(paths), sinceEventId, std::move(handler), latency, std::move(clock), {}}) {}

FSEventsWatcher::~FSEventsWatcher() { stop(); }

void FSEventsWatcher::start() {
  impl_->watch.start([this]() -> std::shared_ptr<FolderWatch> {
    if (impl_->paths.empty()) return nullptr;
    auto batcher = std::make_shared<FolderBatcher>(impl_->handler, impl_->latency, impl_->clock);
    auto watch = FolderWatch::trees(impl_->paths, batcher);
    if (!watch) return nullptr;
    // Whatever changed since a stored id is unknown here, so the roots stand for it.
    batcher->attach(watch, impl_->since.has_value());
    return watch;
  });
}

void FSEventsWatcher::stop() { impl_->watch.stop(); }

struct SpoolWatcher::Impl {
  fs::path path;
  std::function<void()> handler;
  WatchStarter watch;
};

SpoolWatcher::SpoolWatcher(std::filesystem::path path, std::function<void()> handler)
    : impl_(new Impl{std::move(path), std::move(handler), {}}) {}

SpoolWatcher::~SpoolWatcher() { stop(); }

void SpoolWatcher::start() {
  impl_->watch.start([this]() -> std::shared_ptr<FolderWatch> {
    paths::makeMissingFolders(impl_->path.parent_path(), 0700);
    // Exclusive creation: an existing file (or a link in its place) is never touched.
    const int fd = ::open(impl_->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    auto client = std::make_shared<WriteClient>(impl_->handler);
    auto watch = FolderWatch::fileWrites(impl_->path, client);
    if (watch) client->attach(watch);
    return watch;
  });
}

void SpoolWatcher::stop() { impl_->watch.stop(); }

}  // namespace vesk
