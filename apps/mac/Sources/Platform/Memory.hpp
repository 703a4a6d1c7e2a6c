// Hints to the operating system about how the process uses its memory.
#pragma once

#include <cstddef>

namespace vesk::platform {

// Asks that the whole pages inside [data, data + bytes) be backed by large pages where the
// system offers them. A large buffer filled once (tens of megabytes of fresh records) then costs
// a few page faults in place of thousands, which on a virtual machine are most of its filling
// time. Regions of a few megabytes or less are left alone. Only a hint: it changes no contents
// and fails silently.
void preferLargePages(void* data, size_t bytes);

}  // namespace vesk::platform
