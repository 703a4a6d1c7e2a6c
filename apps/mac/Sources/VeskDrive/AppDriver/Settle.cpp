// Waiting for the front window to stop changing after an action.
#include "VeskDrive/AppDriver/AppDriver.hpp"

namespace vesk {

namespace {

// 64-bit FNV-1a over the fed bytes; each text goes in after its length, so that moving bytes from
// one text to the next changes the hash.
struct Hasher {
  uint64_t h = 0xcbf29ce484222325ull;
  void byte(unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  void text(std::string_view s) {
    uint64_t n = s.size();
    for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>(n >> (8 * i)));
    for (unsigned char b : s) byte(b);
  }
};

}  // namespace

std::optional<uint64_t> AppDriver::signature(int32_t pid) {
  const platform::AXElementRef window = frontWindow(desktop_->accessibility(), pid);
  if (!window) return std::nullopt;
  int budget = treeBudget;
  const AXNode tree = read(window, budget, 0);
  Hasher hasher;
  for (const Element& element : AXMap::elements(tree, Point{0, 0}, 1, AXMap::lookLimit)) {
    hasher.text(element.id);
    hasher.text(element.label);
    if (element.value) {
      hasher.byte(1);
      hasher.text(*element.value);
    } else {
      hasher.byte(0);
    }
  }
  return hasher.h;
}

void AppDriver::wait(Duration d, const CancelToken& token) {
  // Cut short by cancellation or not, the step goes on; a cancelled action does not wait at all.
  if (token.isCancelled()) return;
  (void)sleepFor(d, token, *clock_);
}

// Two signatures taken one poll apart are equal: the window is still. Where the application's
// change notices are followed, a poll with no notice since the last one would find the signature
// unchanged, and the window is still without reading it.
void AppDriver::settle(int32_t pid, const CancelToken& token) {
  platform::Accessibility& accessibility = desktop_->accessibility();
  std::optional<uint64_t> mark = accessibility.changeCount(pid);
  // Whether no change notice came since the mark; moves the mark to now.
  auto quiet = [&] {
    const std::optional<uint64_t> now = accessibility.changeCount(pid);
    const bool still = mark && now && *mark == *now;
    mark = now;
    return still;
  };
  wait(settleFirstWait, token);
  std::optional<uint64_t> previous;  // unknown while nothing was read
  if (!quiet()) {
    previous = signature(pid);
    if (!previous) return;
  }
  for (int polls = 0;; ++polls) {
    wait(settlePollWait, token);
    if (polls == settlePolls) return;  // never still: give up after the last poll and one more wait
    if (quiet()) return;
    const std::optional<uint64_t> next = signature(pid);
    if (!next || (previous && *next == *previous)) return;
    previous = next;
  }
}

}  // namespace vesk
