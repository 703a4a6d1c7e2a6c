// The Linux form: transparent huge pages, asked for with madvise (the system's setting is
// commonly "madvise", so a region gets them only when it asks).
#include "Platform/Memory.hpp"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace vesk::platform {

void preferLargePages(void* data, size_t bytes) {
  // A huge page is 2 MiB: a smaller region could hold none whole.
  constexpr size_t smallest = size_t{4} << 20;
  if (bytes < smallest) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + page - 1) / page * page;
  const uintptr_t end = (start + bytes) / page * page;
  if (page == 0 || end <= first) return;
  // The advice covers only memory the caller owns; a failure leaves the pages as they were.
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace vesk::platform
