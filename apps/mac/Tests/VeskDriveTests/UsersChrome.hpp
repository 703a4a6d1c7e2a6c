// The user's own Chrome, played by headless chromium with the test extension (Fixtures/
// ChromeExtension) loaded unpacked: Chrome starts the real vesk-chrome-host for it, whose
// manifest is written into the profile's own NativeMessagingHosts folder. Header-only, for the
// tests and the bridge benchmark.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/BrowserProcess.hpp"
#include "VeskDrive/Browser/NativeMessaging.hpp"

namespace vesk::testing {

// The test extension's id, which follows from the public key in its manifest.
inline constexpr std::string_view testExtensionID = "onaklopgkadjfajcohkmfeelahjldapg";

inline std::filesystem::path testExtensionDir() {
  return std::filesystem::path(VESK_TEST_FIXTURES_DIR) / "ChromeExtension";
}

class UsersChrome {
 public:
  // Writes the host's manifest into `profile` and starts chromium on it. Throws when chromium is
  // missing or does not start.
  UsersChrome(const std::filesystem::path& profile, const std::string& hostPath) {
    const std::optional<std::string> program = platform::chromeBinary();
    if (!program) throw std::runtime_error("chromium is not installed");
    NativeHost::install(hostPath, {std::string(testExtensionID)}, profile / "NativeMessagingHosts");
    process_ = platform::BrowserProcess::start(*program, arguments(profile), profile);
    drain_ = std::thread([process = process_] {
      while (process->read()) {
      }
      process->reap();
    });
  }
  ~UsersChrome() {
    process_->terminate();
    drain_.join();
  }
  UsersChrome(const UsersChrome&) = delete;
  UsersChrome& operator=(const UsersChrome&) = delete;

  pid_t pid() const { return process_->pid(); }

 private:
  static std::vector<std::string> arguments(const std::filesystem::path& profile) {
    std::vector<std::string> args{"--user-data-dir=" + profile.string(), "--remote-debugging-pipe",
                                  "--headless=new", "--no-first-run", "--no-default-browser-check",
                                  "--window-size=1280,800", "--load-extension=" + testExtensionDir().string()};
    for (std::string& arg : platform::chromePlatformArguments()) {
      if (arg != "--disable-extensions") args.push_back(std::move(arg));
    }
    args.emplace_back("about:blank");
    return args;
  }

  std::shared_ptr<platform::BrowserProcess> process_;
  std::thread drain_;
};

}  // namespace vesk::testing
