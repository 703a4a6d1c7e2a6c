/*
 * Makes uniquely named temporary folders and deletes them with their contents when the owning
 * object ends. TempHome also changes environment variables, which the whole process shares, so two
 * of them should not overlap in time.
 */
#include "TestSupport/TempHome.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vesk::testing {
namespace {

std::filesystem::path makeTempFolder() {
  // mkdtemp writes the chosen name over the X's, so the pattern must be a modifiable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

TempDir::TempDir() : path_(makeTempFolder()) {}

TempDir::~TempDir() {
  // With an error code remove_all reports a failed removal there and does not throw out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() : path_(makeTempFolder()) {
  if (const char* h = std::getenv("HOME")) {
    // Tells an unset HOME from an empty one, so that the destructor can put back either.
    hadHome_ = true;
    oldHome_ = h;
  }
  setenv("HOME", path_.c_str(), 1);
  setenv("XDG_DATA_HOME", (path_ / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (path_ / ".config").c_str(), 1);
}

TempHome::~TempHome() {
  if (hadHome_) {
    setenv("HOME", oldHome_.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vesk::testing
