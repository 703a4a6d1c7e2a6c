// A private graphical session for the live-desktop tests: an Xvfb display of its own (it picks a
// free display number itself, so suites run side by side), a session bus that starts the
// accessibility bus on demand, and the GTK fixture application (vesk-gtk-fixture) on them.
//
// The session is made once per test process and lives until the process ends: Xvfb is ended by
// the kernel when this process's main thread goes, and the session bus (with the accessibility
// bus it started) when the pipe this process holds closes, so nothing is left behind even after a
// crash. Main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport/Eventually.hpp"

namespace vesk::testing {

class PrivateDesktop {
 public:
  // Starts the display and the bus on the first call and points this process's DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and GSETTINGS_BACKEND at them. Throws
  // std::runtime_error when Xvfb or the bus cannot start.
  static PrivateDesktop& shared();

  // This process's environment as children get it (without NO_AT_BRIDGE, which a GTK overlay in
  // this process sets for itself).
  std::vector<std::string> environment() const;
  const std::string& display() const { return display_; }

 private:
  PrivateDesktop();
  std::string display_;
};

// One run of vesk-gtk-fixture on the private desktop; ended (SIGTERM) and reaped when destroyed.
class FixtureApp {
 public:
  // Starts the fixture with `args` and waits (at most 20 s) for its window to be on screen.
  // `program`: a copy of the fixture to run in its place (empty: the fixture itself).
  explicit FixtureApp(std::vector<std::string> args = {}, const std::string& program = {});
  ~FixtureApp();
  FixtureApp(const FixtureApp&) = delete;
  FixtureApp& operator=(const FixtureApp&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Another program (a real application such as galculator) on the private desktop, with `args`;
// ended (SIGTERM) and reaped when destroyed. Its window may not be on screen yet when this returns.
class DesktopApp {
 public:
  DesktopApp(const std::string& program, std::vector<std::string> args = {});
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The openbox window manager on the private desktop, for tests of a session that has one: it
// frames the windows already on screen and those that come. Ended (SIGTERM) and reaped when
// destroyed.
class WindowManager {
 public:
  // Starts openbox and waits (at most 20 s) for it to have started.
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  pid_t pid_ = -1;
};

// The person's input, made by another X client through the core XTest devices (the fixture
// program in its helper mode): a click of the left button at a screen point, a key press of
// Shift (or of Escape), one wheel click up at a point, the pointer moved to a point without a
// click (points rounded to whole pixels). Each returns when the input was sent.
void personClick(double x, double y);
void personMove(double x, double y);
void personKey(bool escape = false);
void personScroll(double x, double y);

}  // namespace vesk::testing
