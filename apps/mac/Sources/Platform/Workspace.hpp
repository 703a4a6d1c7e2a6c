// Putting a web page in front of the person, in a browser of their own (NSWorkspace on a Mac):
// in Chrome when it is installed, else with the person's default handler for web addresses.
//
// Blocking: each call blocks its caller (a verb on the worker pool, never the main queue) until
// the browser or the handler has taken the address, at most a few seconds. Any thread.
#pragma once

#include <memory>
#include <string>

namespace vesk::platform {

class Workspace {
 public:
  virtual ~Workspace() = default;

  // Whether the Chrome application is installed. On Linux: google-chrome-stable or google-chrome
  // on the PATH.
  virtual bool hasChrome() = 0;
  // Opens `url` in Chrome and brings it forward. Throws std::runtime_error with the reason when
  // Chrome could not be started.
  virtual void openInChrome(const std::string& url) = 0;
  // Opens `url` with the person's default handler (xdg-open on Linux); false when that failed.
  virtual bool openWithDefault(const std::string& url) = 0;

  // This machine's workspace; the programs are looked up afresh at every call.
  static std::shared_ptr<Workspace> system();
};

}  // namespace vesk::platform
