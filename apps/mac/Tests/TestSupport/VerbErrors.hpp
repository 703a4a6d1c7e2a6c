// The VerbError an operation throws, for tests that compare its code and detail.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>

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

// The VerbError that waiting for `future` throws.
template <class T>
VerbError errorOf(std::future<T>& future) {
  return errorOf([&] { future.get(); });
}
template <class T>
VerbError errorOf(std::future<T>&& future) {
  return errorOf(future);
}

}  // namespace vesk::testing
