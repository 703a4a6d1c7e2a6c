// The moment the tests' clocks start from.
#pragma once

#include <chrono>

#include "Platform/Clock.hpp"

namespace vesk::testing {

// 2026-03-01T09:05:07Z
inline const WallTime t0 = WallTime(std::chrono::seconds(1'772'355'907));

}  // namespace vesk::testing
