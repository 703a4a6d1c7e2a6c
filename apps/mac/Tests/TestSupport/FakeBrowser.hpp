// A browser played by the test on the DevTools pipe: the private browser starts it instead of
// chromium, and the test reads the commands and writes the replies, whole, split or broken.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/JSONValue.hpp"
#include "Platform/BrowserProcess.hpp"

namespace vesk::testing {

class FakeBrowser {
 public:
  FakeBrowser() = default;
  ~FakeBrowser();  // closes the test's ends of every pipe
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  // For OwnBrowser::Parts::start: each call starts a new fake browser on new pipes and records
  // its program and arguments.
  std::shared_ptr<platform::BrowserProcess> start(const std::string& program, const std::vector<std::string>& args,
                                                  const std::filesystem::path& profile);

  // How many times the fake was started, and the arguments of the last start.
  int starts() const;
  std::vector<std::string> lastArguments() const;

  // The next command of the current browser, waiting for it to start; after 10 s without one,
  // fails the test, lets the browser die and gives null.
  JSONValue nextCommand();
  // Writes bytes to the current browser's reply pipe as they are.
  void write(std::string_view bytes);
  // Writes one message with its NUL byte.
  void send(const JSONValue& message);
  // Answers the command `id` with `result`.
  void reply(const JSONValue& id, const JSONValue& result);
  // The browser dies: both of its pipe ends close.
  void die();
  // The browser stops reading commands: only the reading end of the command pipe closes, so the
  // next command written meets a broken pipe while the reply pipe stays open.
  void stopReading();

 private:
  struct Ends {
    int commands = -1;  // what the browser reads
    int replies = -1;   // what the browser writes
    std::string pending;
  };
  std::shared_ptr<Ends> current() const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Ends>> all_;
  std::vector<std::string> lastArguments_;
};

}  // namespace vesk::testing
