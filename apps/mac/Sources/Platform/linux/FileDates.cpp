/*
 * Dates a path by its birth time, else by its last modification; a link is dated itself, not its
 * target.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "Platform/FileDates.hpp"

namespace vesk::platform {
namespace {

WallTime wallTime(const statx_timestamp& t) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(t.tv_sec) +
                                                                 std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

std::optional<WallTime> createdOrModified(const std::filesystem::path& path) noexcept {
  struct statx facts {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BTIME | STATX_MTIME, &facts) != 0) {
    return std::nullopt;
  }
  // The kernel sets a mask bit only for fields it filled in; untested, a missing birth time would
  // pass as zero seconds.
  if (facts.stx_mask & STATX_BTIME) return wallTime(facts.stx_btime);
  if (facts.stx_mask & STATX_MTIME) return wallTime(facts.stx_mtime);
  return std::nullopt;
}

}  // namespace vesk::platform
