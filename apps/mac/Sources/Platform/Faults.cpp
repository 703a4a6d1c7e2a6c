#include "Platform/Faults.hpp"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace vesk::faults {
namespace {

struct Kept {
  std::mutex mutex;
  std::vector<std::string> faults;
};

Kept& kept() {
  static Kept* k = new Kept;  // lives for the process: faults may be recorded during exit
  return *k;
}

std::string describe(std::exception_ptr error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {  // a thrown non-exception type: there is nothing more to say about it
    return "an exception of unknown type";
  }
}

}  // namespace

void record(std::string_view where, std::exception_ptr error) noexcept {
  try {
    std::string line = std::string(where) + ": " + describe(std::move(error));
    std::fprintf(stderr, "vesk: fault: %s\n", line.c_str());
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    k.faults.push_back(std::move(line));
  } catch (const std::exception&) {
    std::fputs("vesk: fault: lost (no memory or lock to keep it)\n", stderr);
  }
}

std::vector<std::string> take() {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  return std::exchange(k.faults, {});
}

}  // namespace vesk::faults
