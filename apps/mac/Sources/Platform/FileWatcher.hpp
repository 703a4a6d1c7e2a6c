// Watching one file, as a file-system object event source does on macOS (a dispatch source on a
// descriptor opened for event notification only): the file is named once, followed through its
// writes, and told apart from a file that later takes its name. On Linux: inotify, one thread
// per watcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace vesk::platform {

// What happened to a watched file: a set of these bits.
using FileEvents = uint32_t;
namespace fileEvent {
inline constexpr FileEvents write = 1u << 0;    // its contents were written
inline constexpr FileEvents extend = 1u << 1;   // it grew
inline constexpr FileEvents deleted = 1u << 2;  // its last name was removed
inline constexpr FileEvents renamed = 1u << 3;  // it was moved to another name
}  // namespace fileEvent

class FileWatcher {
 public:
  // The events of one burst, never empty, only those asked for.
  using Handler = std::function<void(FileEvents events)>;

  virtual ~FileWatcher() = default;

  // Starts delivering: the handler is called on a thread of the watcher's own, never the
  // caller's, one call at a time. Later calls, and calls after cancel(), do nothing.
  virtual void resume() = 0;
  // Ends the watch for good and lets go of the file. No handler call begins after it returns,
  // and one under way is waited for, unless cancel() is called from that very call. Any number
  // of times, from any thread.
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;

  // A watcher of `file` for the events in `mask`, not yet resumed; nothing when the file
  // cannot be opened. Holding it does not keep the file from being deleted.
  static std::shared_ptr<FileWatcher> open(const std::filesystem::path& file, FileEvents mask,
                                           Handler handler);
};

}  // namespace vesk::platform
