// The app driver: how computer use looks at and acts on the front window
// of a native app, through the platform's Desktop (Platform/Desktop/Desktop.hpp).
//
// - A look (`look`) reads the front window's accessibility tree, captures the window when screen
//   capture is allowed, builds the Screen (AXMap), remembers it per process for the actions that
//   follow, shows the overlay around the window and starts watching for the person (take-over).
// - An action (`act`) refuses what must not be done, brings the app forward in front mode, posts
//   tagged input, waits for the window to settle, gives the front back, looks again and appends
//   one line to the action log, also for a refused action.
// - When the person clicks, scrolls or types into the driven app, or presses the overlay's Take
//   Over, the driver lets the app go: it hides the overlay, tells `onLetGo` (for a click, scroll
//   or key) and refuses actions on that app for 15 s.
//
// Threads: `look` and `act` block (up to a few seconds) and run on worker threads, several at
// once, also on the same app; never on the main queue, which they wait for at the end of every
// look. `letGo` may run anywhere. The overlay, the monitor and `onLetGo` live on the main queue.
// One lock guards the per-process tables and the driven app; it is never held across a wait, an
// accessibility request, posted input or a callback. Waits run on the injected clock; a wait cut
// short by cancellation is not an error and the step goes on.
// Failures: VerbError, as the Parts say (denied "accessibility", not_found "app not running",
// locked "never_list", not_found "no window", locked "taken_over", ...).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/Desktop/Desktop.hpp"
#include "Platform/Desktop/JPEG.hpp"
#include "Platform/Desktop/OverlayBackend.hpp"
#include "VeskDrive/Action.hpp"
#include "VeskDrive/AppDriver/AXMap.hpp"
#include "VeskDrive/AppDriver/AXNode.hpp"
#include "VeskDrive/DriveSettings.hpp"
#include "VeskDrive/Overlay/DrivenWindowOverlay.hpp"
#include "VeskDrive/PasswordGuard.hpp"
#include "VeskDrive/Screen.hpp"

namespace vesk {

class AppDriver final : public std::enable_shared_from_this<AppDriver> {
 public:
  struct Parts {
    std::shared_ptr<DriveSettings> settings;
    std::shared_ptr<platform::Desktop> desktop = platform::Desktop::live();
    std::shared_ptr<platform::OverlayBackend> overlay = platform::OverlayBackend::live();
    std::shared_ptr<Clock> clock = Clock::system();
  };

  static std::shared_ptr<AppDriver> make(Parts parts);
  // The driver `Drive.live` builds (AppDriver(settings:)): this machine's desktop and overlay on
  // the system clock. Also makes the action log read the person's idle time from that desktop.
  static std::shared_ptr<AppDriver> live(std::shared_ptr<DriveSettings> settings);
  AppDriver(const AppDriver&) = delete;
  AppDriver& operator=(const AppDriver&) = delete;

  // The fixed tag written into every event the driver posts, by which the take-over watch knows
  // the driver's own input ("VSKD").
  static constexpr uint32_t eventTag = 0x56534B44;

  // --- Reading the accessibility tree (stateless; any thread) ---

  // The starting node budget of a window's tree, shared by the whole traversal.
  static constexpr int treeBudget = 1500;
  // Reads the element and, within the budget (each node read costs one) and below depth 40, its
  // subtree, depth first. Never fails: unreadable attributes fall back to the node's defaults.
  static AXNode read(const platform::AXElementRef& element, int& budget, int depth);
  // The attribute as text: a text unchanged, a number (or Boolean, "1"/"0") as its text.
  static std::optional<std::string> string(const platform::AXElementRef& element, std::string_view attribute);
  // "AXPosition" and "AXSize" as a Rect in screen points; what cannot be read is 0.
  static Rect frame(const platform::AXElementRef& element);
  // The app's focused window, else its main window, else the first of its windows, asking the
  // application with a 2 s messaging time-out; null when it has none.
  static platform::AXElementRef frontWindow(platform::Accessibility& accessibility, int32_t pid);
  // The window's tree within the budget, with the fields outside it.
  AXNode readWindow(int32_t pid, const platform::AXElementRef& window);
  // The fields of `window` that its `tree` does not hold, read as the tree's nodes are (without
  // children): those past the budget when the read used it all (`cut`) and those below the depth
  // the element map stops at, and the application's focused field where it lies in the window
  // outside the tree (the editor a table puts over one of its cells; without a name of its own it
  // is named by the header of the column it lies in). The password guard judges them with the
  // rest of the window. `whole` turns false when the search could not reach the whole window (a
  // bound cut it, or the app did not answer in time); the fields it found are given all the same.
  static std::vector<AXNode> fieldsOutside(const platform::AXElementRef& application,
                                           const platform::AXElementRef& window, const AXNode& tree, bool cut,
                                           bool& whole);

  // --- The look ---

  bool accessibilityAllowed();
  bool screenRecordingAllowed();
  // The running regular app whose bundle id is `app` exactly, else whose name is `app` ignoring
  // case. Throws not_found "app not running", or locked "never_list" for a never-driven app or
  // this very process. Also forgets what it knew of processes that ended.
  platform::RunningApp find(const std::string& app);
  // Boxes in screen points that a picture must not show, asked for once its pixels are taken.
  using Covering = std::function<std::vector<Rect>()>;
  // The flat shade (of red, green and blue alike) that covers them.
  static constexpr unsigned char coverShade = 128;
  // The window of `pid` on screen closest to the accessibility frame, captured as JPEG at most
  // 1280 pixels wide and at most twice its point size, the boxes `covering` gives (when given)
  // covered before it is encoded; absent when none lies within 40 points. Throws what the window
  // list throws.
  std::optional<platform::JPEGImage> capture(int32_t pid, const Rect& frame, const Covering& covering = nullptr);
  // Fills each box (screen points, with a margin of 2) with coverShade in the pixels of a capture
  // of the window at `window` (screen points) taken at `scale` pixels a point.
  static void cover(platform::RGBImage& pixels, const std::vector<Rect>& boxes, const Rect& window, double scale);
  // `encodeJPEG` of the platform.
  static std::optional<std::string> jpeg(const platform::RGBImage& image, double quality);
  // The Screen of the app's front window; see the top of this file.
  Screen look(const std::string& app);

  // --- Take-over ---

  // Stamps the take-over time of `pid` (the driven app when absent), stops driving, and then, on
  // the main queue, removes the monitor and hides the overlay. Any thread.
  void letGo(std::optional<int32_t> pid);
  // Told, on the main queue, the bundle id (else the name, else "") of an app the person took
  // over by using it. Set by the host application; any thread.
  void setOnLetGo(std::function<void(const std::string&)> callback);
  // The outline and banner around the driven window; the host application sets its onStop and
  // seed. Main queue only.
  DrivenWindowOverlay& overlay() { return *overlay_; }
  // The app now driven, if any.
  std::optional<int32_t> driving() const;

  // --- Actions ---

  // Actions on an app are refused this long after the person took it over.
  static constexpr Duration takeOverLock = std::chrono::seconds(15);
  // Carries out the action on the app's front window and answers a fresh look; appends one
  // action-log line whatever happens. `token` cuts the driver's waits short (not an error).
  Screen act(const std::string& app, const std::optional<Target>& target, const Action& action,
             const CancelToken& token = CancelToken());

  // --- Input and settling ---

  // Sets the element's value to its old text followed by `text` and checks that it reads back.
  bool append(const std::string& text, const platform::AXElementRef& element, const CancelToken& token);
  // Typed text as it goes out, one key event each: at most 20 UTF-16 units, cut only between code
  // points (never between the halves of a surrogate pair or inside a UTF-8 sequence), and before
  // a character the event already holds (a key typed again).
  static std::vector<std::string> typingChunks(std::string_view text);
  // The element offers "AXPress".
  static bool canPress(const platform::AXElementRef& element);
  // The window signature: a hash of the ids, labels and values of the front window's elements
  // (origin (0, 0), scale 1, 600 elements); absent when the app has no front window.
  std::optional<uint64_t> signature(int32_t pid);

  // Waits for the front window of `pid` to stop changing: the first wait, then polls until two
  // signatures a poll apart are equal, at most `settlePolls` polls. `token` cuts the waits short.
  void settle(int32_t pid, const CancelToken& token);
  // The settle timings.
  static constexpr Duration settleFirstWait = std::chrono::milliseconds(200);
  static constexpr Duration settlePollWait = std::chrono::milliseconds(150);
  static constexpr int settlePolls = 14;
  static constexpr Duration frontWait = std::chrono::milliseconds(350);
  // How long an action waits at most for the app to have handled its input, before settling.
  static constexpr std::chrono::milliseconds handledWithin{2000};
  // A key typed again comes this long after the app handled it the last time, as a person's
  // would: some apps show a key's button pressed for a moment after its key and ignore the key
  // while they do.
  static constexpr Duration retypeWait = std::chrono::milliseconds(150);
  static constexpr Duration scrollWait = std::chrono::milliseconds(350);

 private:
  explicit AppDriver(Parts parts);

  // The last look at a process: its screen, the window's top-left corner in screen points and
  // the factor from screen points to the screen's units.
  struct LastLook {
    Screen screen;
    Point origin;
    double scale = 1;
    platform::AXElementRef window;  // the window looked at, whose origin `origin` was then
    std::vector<Element> unlisted;  // the window's fields the look leaves out, without values
  };
  // What the driver keeps per process; dropped when the process ends.
  struct Process {
    std::optional<WallTime> launchDate;  // tells a later process with the same pid apart
    ElementIDs wasSecure;
    AXMap::SecretValues secrets;  // the values its password fields showed
    AXMap::Handles handles;
    std::shared_ptr<const LastLook> last;  // shared with the actions that read it
    std::optional<MonoTime> touched;  // when the person last took it over
  };
  struct Driven {
    int32_t pid = 0;
    std::optional<WallTime> launchDate;
  };
  // The working values of one action that the input steps use.
  struct Step {
    int32_t pid = 0;
    platform::EventSource* source = nullptr;  // null: events made without a source
    DriveMode mode = DriveMode::background;
    std::optional<Target> target;
    std::optional<Element> element;  // the element an id target names
    platform::AXElementRef handle;   // its live element; may be found by hit-testing
    platform::ScreenPoint point;     // the target in screen points; (0, 0) without a target
    std::shared_ptr<const LastLook> look;
    ElementIDs wasSecure;
    const CancelToken* token = nullptr;
    bool posted = false;  // some input of the action reached the app
  };

  // A window's picture, taken after its tree was read, and what the password guard needs to
  // judge it: the window read again, unless the app told no change since before the first read.
  // The picture covers the password fields of both reads; the guard withholds it when the
  // password fields differ between the reads (one moved, appeared or showed its text).
  struct Picture {
    std::optional<platform::JPEGImage> shot;
    std::optional<AXNode> again;
  };
  // The picture of the window whose `tree` was read after the change count `before`, covering
  // the fields that are or were secure (`wasSecure`, as the look began); none without the
  // screen-recording permission or when the capture fails.
  Picture takePicture(int32_t pid, const platform::AXElementRef& window, const AXNode& tree,
                      std::optional<uint64_t> before, const ElementIDs& wasSecure);
  // The look built from the tree and the picture, which the guard withholds when what it judges
  // may have changed while the picture was taken; kept as the process's last look, with the
  // handles of its elements.
  std::shared_ptr<const LastLook> remember(const platform::RunningApp& running, const std::string& app,
                                           const platform::AXElementRef& window, const AXNode& tree,
                                           Picture picture);
  // The process's entry, made afresh when it belonged to an earlier process. Under lock_.
  Process& process(int32_t pid, const std::optional<WallTime>& launchDate);
  // Drops the entries of processes that ended; an app that is only hidden, minimised or off
  // screen keeps them. Takes lock_ itself.
  void forgetEnded();

  // One action, in its steps: the refusals and the first look, the working values, the front
  // step, the input, settling, giving the front back and the fresh look.
  Screen perform(const std::string& app, const std::optional<Target>& target, const Action& action,
                 const CancelToken& token);
  // Refuses a process the person took over within takeOverLock; looks at one not yet looked at.
  void lookFirst(const std::string& app, const platform::RunningApp& running);
  // The step's process, target and token with its last look, secure ids and the live element of
  // an id target; not_found when the app ended under the look.
  Step prepare(const platform::RunningApp& running, const std::optional<Target>& target, const CancelToken& token);
  // The target's point in screen points and, for an id, its element of the last look.
  static void aim(Step& step);
  // In front mode, typing and keys bring the app to the front first, and wait for it.
  void bringToFront(const Step& step, const Action& action, const std::optional<platform::RunningApp>& previous);
  // Posts the action's input; an action only the browser has fails.
  void apply(Step& step, const Action& action);
  // Gives the front back to the app that had it, when the action left the driven app in front.
  void giveFrontBack(const Step& step, const std::optional<platform::RunningApp>& previous);
  // The look after the action; a look at nothing when the action made the app quit.
  Screen lookAfter(const std::string& app, const platform::RunningApp& running);
  void beginOnMain(const Driven& driven, const Rect& frame);
  void human(const platform::MonitoredEvent& event);

  // Input. `post` tells whether the event reached the app; `postOrFail` fails the action when it
  // did not (failed "covered" for the pointer and the wheel, "keys_not_delivered" for keys).
  bool post(Step& step, const platform::InputEvent& event);
  void postOrFail(Step& step, const platform::InputEvent& event);
  void click(Step& step, platform::ScreenPoint at);
  void typeKeys(Step& step, const std::string& text);
  platform::AXElementRef hitTestWalk(const Step& step,
                                     const std::function<bool(const platform::AXElementRef&)>& accept);
  void typing(Step& step, const std::string& text);
  void keyChord(Step& step, const std::string& key);
  void scroll(Step& step, const std::string& direction, double px);
  void press(Step& step);
  void hover(Step& step);
  void wait(Duration d, const CancelToken& token);

  const std::shared_ptr<DriveSettings> settings_;
  const std::shared_ptr<platform::Desktop> desktop_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<DrivenWindowOverlay> overlay_;  // main queue only

  mutable std::mutex lock_;
  std::map<int32_t, Process> processes_;
  std::optional<Driven> driving_;
  std::function<void(const std::string&)> onLetGo_;

  std::optional<platform::MonitorToken> monitor_;  // main queue only
};

}  // namespace vesk
