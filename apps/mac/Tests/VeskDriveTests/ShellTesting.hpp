// Helpers for the tests of the sandboxed shell: a home folder the sandbox can see, a sandbox that
// records what it was asked, a run in a thread for tests that move a virtual clock, and the
// processes a run left behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Sandbox.hpp"
#include "Platform/linux/BubblewrapSandbox.hpp"
#include "TestSupport/Eventually.hpp"
#include "TestSupport/Processes.hpp"
#include "TestSupport/TestFiles.hpp"
#include "VeskDrive/Shell/Shell.hpp"

namespace vesk {

// Test failures show a result with at most the first 300 bytes of its output.
inline void PrintTo(const ShellResult& result, std::ostream* out) {
  *out << "{exit " << result.exit << ", truncated " << result.truncated << ", timedOut " << result.timedOut
       << ", " << result.output.size() << " bytes of output: \"" << result.output.substr(0, 300) << "\"}";
}

// Whether a run's output shows `part`.
inline bool shows(const std::string& output, const std::string& part) { return output.find(part) != std::string::npos; }

}  // namespace vesk

namespace vesk::testing {

namespace fs = std::filesystem;

// A home folder under /var/tmp (the sandbox gives /tmp a private empty folder, so a home there
// would be out of sight) with $HOME pointing at it, holding the folder chosen for the shell,
// "Projects", with two subfolders, "app" (where commands run) and "other", and a "Documents"
// folder beside it. Restores $HOME when destroyed.
class ShellHome {
 public:
  ShellHome() {
    std::string pattern = "/var/tmp/vesk-shell-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    home_ = fs::canonical(pattern);
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    setenv("HOME", home_.c_str(), 1);
    fs::create_directories(app());
    fs::create_directories(projects() / "other");
    fs::create_directories(home_ / "Documents");
  }
  ~ShellHome() {
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ignored;  // a test that failed midway may leave a read-only or odd tree
    fs::remove_all(home_, ignored);
  }
  ShellHome(const ShellHome&) = delete;
  ShellHome& operator=(const ShellHome&) = delete;

  const fs::path& path() const { return home_; }
  fs::path projects() const { return home_ / "Projects"; }
  fs::path app() const { return projects() / "app"; }
  std::vector<std::string> chosen() const { return {projects().string()}; }

  // A folder under the home folder with one file, "secret.txt", in it.
  fs::path secretFolder(const std::string& relative) const {
    const fs::path folder = home_ / relative;
    fs::create_directories(folder);
    writeFile(folder / "secret.txt", "the secret");
    return folder;
  }

 private:
  fs::path home_;
  std::optional<std::string> oldHome_;
};

// Sets an environment variable for one test and restores it after.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Passes every request on to another sandbox and keeps a copy of it.
class RecordingSandbox final : public platform::Sandbox {
 public:
  explicit RecordingSandbox(std::shared_ptr<platform::Sandbox> inner) : inner_(std::move(inner)) {}
  fs::path temporaryFolders() const override { return inner_->temporaryFolders(); }
  std::shared_ptr<platform::SandboxedRun> start(const platform::SandboxRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    return inner_->start(request);
  }
  std::vector<platform::SandboxRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::shared_ptr<platform::Sandbox> inner_;
  mutable std::mutex mutex_;
  std::vector<platform::SandboxRequest> requests_;
};

// One run on a thread of its own, for tests that move a virtual clock while it runs.
class BackgroundRun {
 public:
  BackgroundRun(const fs::path& folder, std::string command, std::vector<std::string> allowed, double timeout,
                Shell::Parts parts)
      : result_(std::async(std::launch::async, [=] {
          return Shell::run(folder.string(), command, allowed, timeout, 200'000, parts);
        })) {}
  // The result, waiting at most `limit` of real time. A run that takes longer ends the test
  // program, since its thread could not be joined.
  ShellResult result(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (result_.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "the run did not end within %lld s\n", static_cast<long long>(limit.count()));
      std::abort();
    }
    return result_.get();
  }
  bool ended() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::future<ShellResult> result_;
};

// Waits (in real time, up to ten seconds) until `path` exists; false when it never does.
inline bool waitForFile(const fs::path& path) {
  return eventually([&] { return fs::exists(path); });
}

// The processes whose environment holds a run's temporary folder (only that run's processes carry
// it), after waiting up to ten seconds for them to go: the kernel reaps a killed namespace's
// processes asynchronously, and later still on a machine busy with other tests.
inline std::vector<pid_t> processesOfRun(const std::string& temporaryFolder) {
  return processesLeftWithEnvironment("TMPDIR=" + temporaryFolder + "/", std::chrono::seconds(10));
}

// Output cap of the runs in the shell's tests.
inline constexpr int64_t kCap = 200'000;

// Runs `command` in the home's chosen folder with a minute's limit and the tests' cap.
inline ShellResult runIn(const ShellHome& home, const std::string& command, const Shell::Parts& parts = {}) {
  return Shell::run(home.app().string(), command, home.chosen(), 60, kCap, parts);
}

}  // namespace vesk::testing
