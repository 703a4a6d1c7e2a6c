// The operating system's watches over folder trees and files. A watch reads the system's events
// on a thread of its own and tells its client there; what the changes mean (batches, event ids,
// latency) is the client's. Each operating system has its form in its own folder
// (Platform/linux/FolderWatch.cpp: inotify, one watch per folder).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::platform {

class FolderWatch {
 public:
  // Told on the watch's thread, one call at a time.
  class Client {
   public:
    virtual ~Client() = default;
    // Before each wait for the system's events.
    virtual void beforeWait() {}
    // The paths that one read of the system's events named, in the order seen: whatever was
    // made, changed, removed or moved; in a folder made or moved in, everything found inside
    // too; a root itself when it went away or moved; every root when events were lost (their
    // trees are then watched afresh). For a file watch, the file when it was written to. Empty
    // after a mere wake.
    virtual void changed(std::vector<std::string> paths) = 0;
    // Once, when the thread stops reading.
    virtual void stopped() {}
  };

  // Every folder beneath each root, new ones too; links are never followed. Nothing when no
  // root can be watched.
  static std::shared_ptr<FolderWatch> trees(const std::vector<std::string>& roots, std::shared_ptr<Client> client);
  // The writes to one file. Nothing when it cannot be watched.
  static std::shared_ptr<FolderWatch> fileWrites(const std::filesystem::path& file, std::shared_ptr<Client> client);

  virtual ~FolderWatch() = default;

  // The roots that could be watched, in the order given.
  virtual const std::vector<std::string>& roots() const = 0;
  // Starts the thread; once.
  virtual void start() = 0;
  // Any number of times, from any thread, also from a client's call: no `deliver` call begins
  // after it returns, and the thread ends (it is waited for unless this is the watch's own
  // thread).
  virtual void stop() = 0;
  // From any thread: the client's `changed` runs with no paths.
  virtual void wake() = 0;
  // From the client's calls: runs `fn` unless stopped; stop() waits for it to end.
  virtual void deliver(const std::function<void()>& fn) = 0;
};

}  // namespace vesk::platform
