// The applications running in the person's session (NSWorkspace and NSRunningApplication on a
// Mac): who they are, which one is in front, and bringing one forward.
//
// On Linux an application is a process that owns a top-level window: there are no bundle
// identifiers, so `bundleID` holds the stand-in the live desktop documents (the program's name),
// `name` the name a person sees, and the front application is the owner of the focused window.
//
// Blocking: reads are quick local queries; `activate` asks the window system and returns without
// waiting for the application to come forward. Threads: any thread, except `activateSelf`, which
// runs on the main queue. Failure: nothing throws; what cannot be answered is absent or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"

namespace vesk::platform {

// How an application takes part in the desktop (NSApplication.ActivationPolicy).
enum class ActivationPolicy {
  regular,     // an ordinary application with windows a person uses (a Dock icon on a Mac)
  accessory,   // windows, but no Dock icon and no menu bar of its own
  prohibited,  // no user interface at all
};

struct RunningApp {
  int32_t pid = 0;
  std::optional<std::string> bundleID;  // absent when the application has none
  std::optional<std::string> name;      // its localized name; absent when it has none
  ActivationPolicy policy = ActivationPolicy::regular;
  // When the process started; with the pid it tells two processes apart that had the same pid
  // one after the other. Absent when the platform cannot say.
  std::optional<WallTime> launchDate;

  bool operator==(const RunningApp&) const = default;
};

class RunningApps {
 public:
  virtual ~RunningApps() = default;

  // Every running application, in the system's order.
  virtual std::vector<RunningApp> running() = 0;
  // The running application with this process id; absent when none has it (it quit).
  virtual std::optional<RunningApp> app(int32_t pid) = 0;
  // Whether the process with this id that started at `launchDate` (absent: whichever has the
  // id) still runs, with or without windows: hidden, minimised, on another workspace or in the
  // tray, it still runs.
  virtual bool stillRunning(int32_t pid, const std::optional<WallTime>& launchDate) = 0;
  // The application that receives the person's key presses; absent when there is none.
  virtual std::optional<RunningApp> frontmost() = 0;
  // Asks for the application to come to the front (activate(options: [])); false when the
  // request was refused or the application is gone.
  virtual bool activate(int32_t pid) = 0;
  // Brings this process's own application to the front (NSApp.activate(ignoringOtherApps:
  // true)). Main queue only.
  virtual void activateSelf() = 0;
  // This process's own process id as the desktop sees it.
  virtual int32_t ownPID() = 0;
};

}  // namespace vesk::platform
