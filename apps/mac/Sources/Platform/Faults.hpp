// Faults of the program itself: an exception that no caller was written to expect, caught only
// where letting it go on would take a thread, a queue or a session down with it. Each one is
// written to standard error and kept until taken, so that a test sees it (the test programs fail
// a test that leaves one behind) while a user's agent carries on.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::faults {

// Keeps the fault `error` (the exception being handled when null), caught at `where`.
void record(std::string_view where, std::exception_ptr error = std::current_exception()) noexcept;

// The faults kept since the last call, oldest first, each as "where: what".
std::vector<std::string> take();

}  // namespace vesk::faults
