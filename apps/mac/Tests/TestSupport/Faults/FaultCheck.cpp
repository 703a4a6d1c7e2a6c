// Linked into every test program: a test during which the program recorded a fault of its own
// (faults::record: an exception that no caller was written to expect) fails, naming the fault.
// A test that provokes one on purpose takes it with faults::take() and looks at it.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Faults.hpp"

namespace vesk {
namespace {

class FaultCheck final : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    faults::take();  // left by an earlier test's stray threads: counted there, not here
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const std::string& fault : faults::take()) ADD_FAILURE() << "the program recorded a fault: " << fault;
  }
};

const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FaultCheck);
  return true;
}();

}  // namespace
}  // namespace vesk
