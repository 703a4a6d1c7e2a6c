#include "VeskReach/Agents/SpoolReader.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>

#include "Base/SpoolLine.hpp"
#include "Platform/Descriptor.hpp"
#include "Platform/Encoding.hpp"
#include "Platform/Paths.hpp"

namespace vesk {
namespace {

// Reads bytes [from, to) of the file, or fewer when it ends sooner. False on a read error.
bool readRange(int fd, uint64_t from, uint64_t to, std::string& out) {
  out.resize(to > from ? static_cast<size_t>(to - from) : 0);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

uint64_t fileSize(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// Appends to `out` what the file `in` grew by beyond `copied`, until it stops growing.
bool copyGrowth(int in, int out, uint64_t& copied) {
  std::string growth;
  for (uint64_t size = fileSize(in); size > copied; size = fileSize(in)) {
    if (!readRange(in, copied, size, growth) || !writeAll(out, growth)) return false;
    copied += growth.size();
    if (growth.empty()) break;
  }
  return true;
}

// The time `seconds` after 1970, when a WallTime can hold it.
std::optional<WallTime> wallTime(double seconds) {
  using Ticks = WallTime::duration;
  const double ticks = seconds * static_cast<double>(Ticks::period::den) / Ticks::period::num;
  // 2^63 is exactly representable; anything at or beyond it overflows the tick count.
  constexpr double limit = 9223372036854775808.0;
  if (!std::isfinite(ticks) || ticks >= limit || ticks < -limit) return std::nullopt;
  return WallTime(Ticks(static_cast<Ticks::rep>(ticks)));
}

}  // namespace

std::filesystem::path SpoolReader::defaultPath() { return paths::veskSupport() / "agents.spool"; }

SpoolReader::SpoolReader(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<SpoolEvent> SpoolReader::parse(std::string_view text) {
  std::optional<spool::Line> line = spool::read(text);
  if (!line) return std::nullopt;
  const std::optional<AgentKind> kind = fromWire<AgentKind>(line->agent);
  const std::optional<WallTime> time = wallTime(line->at);
  if (!kind || !time) return std::nullopt;
  return SpoolEvent{
      .agent = *kind,
      .at = *time,
      .event = std::move(line->event),
      .session = std::move(*line->session),
      .cwd = std::move(line->cwd),
      .message = std::move(line->message),
      .status = std::move(line->status),
  };
}

std::vector<SpoolEvent> SpoolReader::parseLines(std::string_view lines) {
  std::vector<SpoolEvent> events;
  appendEvents(lines, events);
  return events;
}

void SpoolReader::appendEvents(std::string_view lines, std::vector<SpoolEvent>& events) {
  const size_t needed = events.size() + static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')) + 1;
  if (needed > events.capacity()) events.reserve(std::max(needed, 2 * events.capacity()));
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    if (!line.empty()) {
      if (std::optional<SpoolEvent> event = parse(line)) events.push_back(std::move(*event));
    }
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
}

std::vector<SpoolEvent> SpoolReader::readNew() {
  std::lock_guard guard(lock_);
  const platform::Descriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    offset_ = 0;
    return {};
  }
  const FileID id{info.st_dev, info.st_ino};
  const auto size = static_cast<uint64_t>(info.st_size);
  // Another file at the path (replaced or compacted), or a shorter one: start over.
  if (file_ != id || size < offset_) offset_ = 0;
  file_ = id;

  // In chunks, so that a large backlog is never held whole. The offset moves past each complete
  // line; a line still being written waits for its line feed.
  constexpr size_t chunkSize = 1 << 20;
  const auto chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
  std::vector<SpoolEvent> events;
  std::string carried;  // the start of a line that goes on in the next chunk
  for (uint64_t position = offset_; position < size;) {
    const ssize_t n = ::pread(file.get(), chunk.get(), std::min<uint64_t>(chunkSize, size - position),
                              static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    position += static_cast<uint64_t>(n);
    const std::string_view bytes(chunk.get(), static_cast<size_t>(n));
    const size_t end = bytes.rfind('\n') + 1;  // 0 when the chunk holds no line feed
    if (end == 0) {
      carried.append(bytes);
      continue;
    }
    std::string_view complete = bytes.substr(0, end);
    if (!carried.empty()) {
      const size_t first = complete.find('\n') + 1;
      carried.append(complete.substr(0, first));
      appendEvents(carried, events);
      complete.remove_prefix(first);
    }
    appendEvents(complete, events);
    carried.assign(bytes.substr(end));
    offset_ = position - carried.size();
  }
  return events;
}

void SpoolReader::compactIfLarge(size_t limit, size_t keep) {
  std::lock_guard guard(lock_);
  const platform::Descriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return;
  // The hook program appends under a shared lock and, after waiting for it, checks that the path
  // still names the file it opened: holding the exclusive lock until the new file is in place
  // means no line goes to the old file meanwhile.
  ::flock(file.get(), LOCK_EX);
  std::string content;
  if (!readRange(file.get(), 0, fileSize(file.get()), content) || content.size() <= limit) return;

  uint64_t copied = content.size();
  // The last `keep` non-empty lines. The hook writes under the lock held here, so a final piece
  // without a line feed is dead (a writer stopped mid-line): it counts as a line and gets its line
  // feed, or the hook's next line would be glued to it.
  if (!content.empty() && content.back() != '\n') content.push_back('\n');
  std::vector<std::string_view> kept;
  std::string_view complete = content;
  while (!complete.empty() && kept.size() < keep) {
    complete.remove_suffix(1);  // the line feed that ends the last line
    const size_t start = complete.rfind('\n') + 1;
    if (start < complete.size()) kept.push_back(complete.substr(start));
    complete = complete.substr(0, start);
  }
  std::string compacted;
  for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
    compacted.append(*line);
    compacted.push_back('\n');
  }

  // From here on the reader starts over, whether or not the file could be replaced.
  offset_ = 0;
  file_.reset();

  // The new file is private from its creation, before any byte is written to it.
  const std::filesystem::path temp = path_.parent_path() /
                                     ("." + path_.filename().string() + "." + encoding::randomHex(12) + ".tmp");
  const platform::Descriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
  if (!out) return;
  // A writer that takes no lock may have appended since the read: carry that over too.
  const bool replaced = ::fchmod(out.get(), 0600) == 0 && writeAll(out.get(), compacted) &&
                        copyGrowth(file.get(), out.get(), copied) && ::fsync(out.get()) == 0 &&
                        ::rename(temp.c_str(), path_.c_str()) == 0;
  if (!replaced) ::unlink(temp.c_str());
}

}  // namespace vesk
