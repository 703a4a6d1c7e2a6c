// The VerbError an operation throws, for tests that compare its code and detail.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "VeskReach/Protocol.hpp"

namespace vesk::testing {

// Runs `operation` and gives the VerbError it threw; records a test failure when it threw none.
inline VerbError errorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const VerbError& e) {
    return e;
  }
  ADD_FAILURE() << "no VerbError";
  return VerbError(Why::off);
}

}  // namespace vesk::testing
