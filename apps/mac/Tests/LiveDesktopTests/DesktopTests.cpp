// The live Linux desktop (AT-SPI and X11) against the GTK fixture on a private Xvfb display.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Desktop/linux/LinuxDesktop.hpp"
#include "Platform/Queues.hpp"
#include "TestSupport/FixtureAppSuite.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"

namespace vesk {
namespace {

using platform::AXElementRef;
using platform::AXError;
using platform::AXNumber;
using platform::AXValue;
using platform::ScreenPoint;
using platform::ScreenSize;
using testing::eventually;

// A failed read and a value of another type both give nullopt, so a comparison with a string
// simply fails. An empty text is a real value: textOf(name, "AXValue") == "" holds only when the
// read succeeded.
std::optional<std::string> textOf(const AXElementRef& e, std::string_view name) {
  auto r = e->attribute(name);
  if (!r.ok()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*r.value)) return *s;
  return std::nullopt;
}

// Works as textOf does, for numbers. An unreadable element gives nullopt, which differs from 0, so
// an unticked box is not confused with one that could not be read.
std::optional<double> numberOf(const AXElementRef& e, std::string_view name) {
  auto r = e->attribute(name);
  if (!r.ok()) return std::nullopt;
  if (auto* n = std::get_if<AXNumber>(&*r.value)) return n->value;
  return std::nullopt;
}

// A failed read counts as no children, which lets a tree walk pass over an element that vanished
// meanwhile. A value of another type is not tolerated here: std::get throws.
std::vector<AXElementRef> childrenOf(const AXElementRef& e) {
  auto r = e->attribute("AXChildren");
  if (!r.ok()) return {};
  return std::get<std::vector<AXElementRef>>(*r.value);
}

// The first element, breadth first, with this role and (when given) this title.
AXElementRef find(const AXElementRef& root, std::string_view role, std::optional<std::string_view> title = {},
                  int limit = 400) {
  // The limit counts elements taken off the queue, not those waiting in it. When it is reached, or
  // the tree is exhausted, the result is null, which callers must check before using it.
  std::deque<AXElementRef> queue{root};
  for (int seen = 0; !queue.empty() && seen < limit; ++seen) {
    AXElementRef e = queue.front();
    queue.pop_front();
    // The title is read only once the role matches, which saves a request for each other element.
    // An element whose role cannot be read never matches, but its children are still searched.
    if (textOf(e, "AXRole") == role && (!title || textOf(e, "AXTitle") == *title)) return e;
    // Appending at the back keeps the walk level by level, so with several matches the one nearest
    // the root wins.
    for (auto& c : childrenOf(e)) queue.push_back(c);
  }
  return nullptr;
}

// Position and size are two separate requests. One that fails leaves its half of the rectangle as
// ScreenRect initialised it, so a bad read shows up as a wrong frame rather than as an error.
platform::ScreenRect frameOf(const AXElementRef& e) {
  platform::ScreenRect r;
  if (auto p = e->attribute("AXPosition"); p.ok()) {
    auto pt = std::get<ScreenPoint>(*p.value);
    r.x = pt.x, r.y = pt.y;
  }
  if (auto s = e->attribute("AXSize"); s.ok()) {
    auto sz = std::get<ScreenSize>(*s.value);
    r.w = sz.width, r.h = sz.height;
  }
  return r;
}

// In screen coordinates, as the input calls take them. A frame at 100, 80 of 480 by 600 gives 340,
// 380.
ScreenPoint centre(const AXElementRef& e) {
  const auto f = frameOf(e);
  return {f.x + f.w / 2, f.y + f.h / 2};
}

// The tests share one desktop and one fixture app, so a ticked box, typed text or chosen item
// carries over to the next test. A test that depends on a starting value has to set it or read it
// first.
class LiveDesktop : public testing::FixtureAppSuite {
 protected:
  // This hides the base's function of the same name, so the base must be called explicitly. It
  // goes first, so that the desktop is made with the suite's surroundings already in place.
  static void SetUpTestSuite() {
    FixtureAppSuite::SetUpTestSuite();
    desktop_ = platform::makeLinuxDesktop();
  }
  // The reverse order of the setup: the desktop is released while what the base set up still
  // stands.
  static void TearDownTestSuite() {
    desktop_.reset();
    FixtureAppSuite::TearDownTestSuite();
  }

  platform::Desktop& desktop() { return *desktop_; }
  int32_t pid() { return fixturePID(); }

  // The fixture's main window, brought to the front so that it is the focused one.
  AXElementRef window() {
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(desktop().apps().activate(pid()));
    AXElementRef found;
    // Focus arrives some time after activate returns, so it is polled. A focused window with
    // another title does not end the wait.
    eventually([&] {
      auto r = desktop().accessibility().application(pid())->attribute("AXFocusedWindow");
      if (r.ok()) found = std::get<AXElementRef>(*r.value);
      return found && textOf(found, "AXTitle") == "Vesk Fixture";
    });
    // After a timeout this is the last focused window seen, or null if there was none, so callers
    // assert on it before they rely on it.
    return found;
  }

  // Static because gtest builds a new fixture object for each test, while the desktop has to last
  // for the whole suite.
  static inline std::shared_ptr<platform::Desktop> desktop_;
};

}  // namespace

TEST_F(LiveDesktop, TrustsAccessibilityAndCaptureOnTheSession) {
  EXPECT_TRUE(desktop().permissions().accessibilityTrusted());
  EXPECT_TRUE(desktop().permissions().screenCaptureAllowed());
}

TEST_F(LiveDesktop, AWindowManagerThatEndedLeavesNoStaleListBehind) {
  {
    // The manager lives only until this block closes. The lookup inside the block covers the time
    // while it runs, and everything after it the time when it is gone.
    testing::WindowManager manager;
    ASSERT_TRUE(eventually([&] { return desktop().apps().app(pid()).has_value(); }));
  }
  // Its lists stay on the root after it ended; an app started since is found all the same.
  testing::FixtureApp later;
  EXPECT_TRUE(eventually([&] { return desktop().apps().app(later.pid()).has_value(); }));
  EXPECT_TRUE(desktop().apps().activate(later.pid()));
  EXPECT_TRUE(eventually([&] {
    const auto front = desktop().apps().frontmost();
    return front && front->pid == later.pid();
  }));
}

TEST_F(LiveDesktop, ListsTheFixtureAsARegularAppNamedByItsProgram) {
  std::optional<platform::RunningApp> found;
  for (const auto& a : desktop().apps().running())
    if (a.pid == pid()) found = a;
  ASSERT_TRUE(found);
  // The identifier is the program name itself, and the display name is the same text with its
  // first letter in upper case.
  EXPECT_EQ(found->bundleID, "vesk-gtk-fixture");
  EXPECT_EQ(found->name, "Vesk-gtk-fixture");
  EXPECT_EQ(found->policy, platform::ActivationPolicy::regular);
  ASSERT_TRUE(found->launchDate);
  // The list and the lookup by pid must report the same launch date for one process.
  EXPECT_EQ(desktop().apps().app(pid())->launchDate, found->launchDate);
  EXPECT_FALSE(desktop().apps().app(999999));
  EXPECT_EQ(desktop().apps().ownPID(), static_cast<int32_t>(::getpid()));

  ASSERT_TRUE(desktop().apps().activate(pid()));
  EXPECT_TRUE(eventually([&] {
    auto front = desktop().apps().frontmost();
    return front && front->pid == pid();
  }));
}

// This test expects the fixture's starting state: box unticked, "Red" chosen, name field empty.
// Tests further down change all three, so it has to run before them in the shared app.
TEST_F(LiveDesktop, ReadsTheWindowTreeInTheMacVocabulary) {
  AXElementRef w = window();
  ASSERT_TRUE(w);
  EXPECT_EQ(textOf(w, "AXRole"), "AXWindow");
  const auto f = frameOf(w);
  EXPECT_EQ(f.x, 100);
  EXPECT_EQ(f.y, 80);
  EXPECT_EQ(f.w, 480);
  EXPECT_EQ(f.h, 600);

  AXElementRef greet = find(w, "AXButton", "Greet");
  ASSERT_TRUE(greet);
  // The whole variant is compared, so the attribute must hold a boolean; the number 1 would not
  // do.
  EXPECT_EQ(greet->attribute("AXEnabled").value, AXValue(true));
  EXPECT_EQ(greet->actionNames().value, std::vector<std::string>{"AXPress"});
  EXPECT_TRUE(find(w, "AXStaticText", "Welcome to the fixture"));
  AXElementRef box = find(w, "AXCheckBox", "Subscribe");
  ASSERT_TRUE(box);
  EXPECT_EQ(numberOf(box, "AXValue"), 0);
  AXElementRef combo = find(w, "AXPopUpButton");
  ASSERT_TRUE(combo);
  EXPECT_EQ(textOf(combo, "AXValue"), "Red");
  EXPECT_TRUE(find(w, "AXCell", "Row 1"));

  AXElementRef name = find(w, "AXTextField");
  ASSERT_TRUE(name);
  // The hint and the content are separate attributes: an empty field reports "" as its value, not
  // the placeholder.
  EXPECT_EQ(textOf(name, "AXPlaceholderValue"), "Your name");
  EXPECT_EQ(textOf(name, "AXValue"), "");
  EXPECT_FALSE(name->actionNames().value->size());  // "activate" would submit: no press
}

TEST_F(LiveDesktop, APasswordIsASecureFieldWhoseTextIsNeverRead) {
  AXElementRef w = window();
  AXElementRef secure;
  // find compares role and title only, and a password field has the same role as a plain one, so
  // this walk goes by subrole instead.
  std::deque<AXElementRef> queue{w};
  while (!queue.empty() && !secure) {
    auto e = queue.front();
    queue.pop_front();
    if (textOf(e, "AXSubrole") == "AXSecureTextField") secure = e;
    for (auto& c : childrenOf(e)) queue.push_back(c);
  }
  ASSERT_TRUE(secure);
  EXPECT_EQ(textOf(secure, "AXRole"), "AXTextField");
  EXPECT_EQ(textOf(secure, "AXPlaceholderValue"), "Password");
  // The read fails with noValue instead of giving an empty or masked text, so nothing about the
  // password comes through.
  EXPECT_EQ(secure->attribute("AXValue").error, AXError::noValue);
}

TEST_F(LiveDesktop, SetsAValueAndPressesAButton) {
  AXElementRef w = window();
  // The role alone picks the first text field in breadth-first order, which is the one with the
  // placeholder "Your name" and not the password field.
  AXElementRef name = find(w, "AXTextField");
  ASSERT_TRUE(name);
  ASSERT_EQ(name->isSettable("AXValue").value, true);
  ASSERT_EQ(name->setAttribute("AXValue", std::string("Ada")), AXError::success);
  EXPECT_EQ(textOf(name, "AXValue"), "Ada");
  ASSERT_EQ(find(w, "AXButton", "Greet")->performAction("AXPress"), AXError::success);
  // The press only reports that the action was delivered. The app changes its label in its own
  // time, so the greeting is polled.
  EXPECT_TRUE(eventually([&] { return find(w, "AXStaticText", "Hello, Ada") != nullptr; }));
  // An unknown action on an element that exists has its own error, distinct from the
  // invalidElement that a missing app gives.
  EXPECT_EQ(find(w, "AXButton", "Greet")->performAction("AXBogus"), AXError::actionUnsupported);
}

TEST_F(LiveDesktop, ChoosesAComboItem) {
  AXElementRef w = window();
  AXElementRef combo = find(w, "AXPopUpButton");
  ASSERT_TRUE(combo);
  // The items are found below the combo without opening it first.
  AXElementRef green = find(combo, "AXMenuItem", "Green");
  ASSERT_TRUE(green);
  ASSERT_EQ(green->setAttribute("AXSelected", true), AXError::success);
  EXPECT_TRUE(eventually([&] { return textOf(combo, "AXValue") == "Green"; }));
  // Pressing an item chooses it too.
  ASSERT_EQ(find(combo, "AXMenuItem", "Blue")->performAction("AXPress"), AXError::success);
  EXPECT_TRUE(eventually([&] { return textOf(combo, "AXValue") == "Blue"; }));
}

TEST_F(LiveDesktop, HitTestsFromTheApplicationDownToTheDeepestElement) {
  AXElementRef w = window();
  AXElementRef greet = find(w, "AXButton", "Greet");
  const ScreenPoint c = centre(greet);
  // The hit may be something inside the button, such as its label, so the loop below climbs
  // through the parents until it meets the button.
  auto hit = desktop().accessibility().application(pid())->elementAtPosition(float(c.x), float(c.y));
  ASSERT_TRUE(hit.ok());
  AXElementRef e = *hit.value;
  bool found = false;
  for (int i = 0; i < 6 && e && !found; ++i) {
    found = textOf(e, "AXRole") == "AXButton" && textOf(e, "AXTitle") == "Greet";
    auto parent = e->attribute("AXParent");
    // A failed parent read becomes null and ends the climb; the bound of six steps ends it
    // otherwise.
    e = parent.ok() ? std::get<AXElementRef>(*parent.value) : nullptr;
  }
  EXPECT_TRUE(found);
  // The window starts at 100, 80, so 5, 5 lies outside it and the request fails instead of
  // returning some fallback element.
  EXPECT_FALSE(desktop().accessibility().application(pid())->elementAtPosition(5, 5).ok());
}

TEST_F(LiveDesktop, AnAppThatIsNotThereFailsEveryRequest) {
  // Asking for an absent app still yields a usable reference. The failure shows only when a
  // request is made through it.
  AXElementRef ghost = desktop().accessibility().application(999999);
  EXPECT_EQ(ghost->attribute("AXRole").error, AXError::invalidElement);
  EXPECT_EQ(ghost->performAction("AXPress"), AXError::invalidElement);
}

using platform::KeyEvent;
using platform::MouseEvent;
using platform::ScrollEvent;

// Marks the input these tests post. The monitor hands the same value back with such events, while
// a person's input carries none.
constexpr uint32_t tag = 0x56534B44;

TEST_F(LiveDesktop, ClicksThroughOurOwnDeviceOnlyWhereTheAppIsUnderThePoint) {
  AXElementRef w = window();
  AXElementRef box = find(w, "AXCheckBox", "Subscribe");
  // The click toggles the box, so the expected value is 1 minus this one, whatever earlier tests
  // left. If the read fails, -1 makes the expected value 2, which the box never shows, so the test
  // fails.
  const double before = numberOf(box, "AXValue").value_or(-1);
  auto source = desktop().input().makeSource();
  ASSERT_TRUE(source);
  const ScreenPoint c = centre(box);
  EXPECT_TRUE(desktop().input().post(pid(), MouseEvent{MouseEvent::Kind::leftDown, c}, tag, source.get()));
  EXPECT_TRUE(desktop().input().post(pid(), MouseEvent{MouseEvent::Kind::leftUp, c}, tag, source.get()));
  EXPECT_TRUE(eventually([&] { return numberOf(box, "AXValue") == 1 - before; }));

  // Outside the window nothing is posted: the point belongs to no window of the app.
  EXPECT_FALSE(desktop().input().post(pid(), MouseEvent{MouseEvent::Kind::leftDown, {5, 5}}, tag, source.get()));
  // The point is inside the fixture's window, so only the pid can be the reason for the refusal:
  // the window there belongs to another process.
  EXPECT_FALSE(desktop().input().post(pid() + 100000, MouseEvent{MouseEvent::Kind::moved, c}, tag, source.get()));
}

TEST_F(LiveDesktop, AwaitingTheAppsHandlingEndsWhenItAnswersGivesUpAtTheLimitAndEndsWhenItsWindowGoes) {
  using std::chrono::milliseconds;
  // Measured on the steady clock, so that an adjustment of the system time cannot distort the
  // result.
  auto seconds = [](auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // A process of its own, because it gets stopped and killed below and the shared fixture has to
  // survive for the other tests.
  testing::FixtureApp other({"--small"});
  ASSERT_TRUE(eventually([&] { return desktop().input().awaitHandled(other.pid(), milliseconds(2000)); }));
  EXPECT_FALSE(desktop().input().awaitHandled(pid() + 100000, milliseconds(2000)));  // no window: at once
  ::kill(other.pid(), SIGSTOP);
  // A stopped process keeps its window but cannot answer, so the wait must last its full 300 ms.
  // The bound of 0.29 leaves a little room for timer rounding.
  EXPECT_GT(seconds([&] { EXPECT_FALSE(desktop().input().awaitHandled(other.pid(), milliseconds(300))); }), 0.29);
  // Its window goes away while it is awaited: the wait ends then, not at the limit.
  auto waiting = std::async(std::launch::async, [&] {
    return seconds([&] { EXPECT_FALSE(desktop().input().awaitHandled(other.pid(), milliseconds(5000))); });
  });
  // Gives the other thread time to be inside its wait before the app is killed.
  std::this_thread::sleep_for(milliseconds(300));
  ::kill(other.pid(), SIGKILL);
  // The measured time includes the 300 ms pause above, so an early end takes somewhat over 0.3 s
  // and running to the limit takes 5 s. The bound of 2 s tells them apart even on a slow machine.
  EXPECT_LT(waiting.get(), 2.0);
}

TEST_F(LiveDesktop, ADesktopDroppedRightAfterItsInputLeavesTheAppRunning) {
  const ScreenPoint c = centre(find(window(), "AXCheckBox", "Subscribe"));
  // Each round destroys its desktop straight after the last post, without waiting for the app to
  // handle the input. Repeating it gives an error that depends on timing more chances to show.
  for (int round = 0; round < 8; ++round) {
    auto dropped = platform::makeLinuxDesktop();
    auto source = dropped->input().makeSource();
    // The offset of 0 to 7 pixels gives each round a different target, so the pointer really
    // moves.
    EXPECT_TRUE(dropped->input().post(pid(), MouseEvent{MouseEvent::Kind::moved, {c.x + round, c.y}}, tag, source.get()));
    EXPECT_TRUE(dropped->input().post(pid(), MouseEvent{MouseEvent::Kind::leftDown, c}, tag, source.get()));
    EXPECT_TRUE(dropped->input().post(pid(), MouseEvent{MouseEvent::Kind::leftUp, c}, tag, source.get()));
  }
  // The app still answers, and our input still reaches it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Signal 0 delivers nothing; the call only reports whether the process still exists.
  ASSERT_EQ(::kill(pid(), 0), 0);
  EXPECT_EQ(textOf(window(), "AXTitle"), "Vesk Fixture");
  auto source = desktop().input().makeSource();
  EXPECT_TRUE(desktop().input().post(pid(), MouseEvent{MouseEvent::Kind::moved, c}, tag, source.get()));
}

TEST_F(LiveDesktop, TypesAnyUnicodeTextIntoTheAppsFocusedField) {
  AXElementRef w = window();
  AXElementRef name = find(w, "AXTextField");
  // Clears what an earlier test may have left, since the typed text is compared with the whole
  // content of the field.
  ASSERT_EQ(name->setAttribute("AXValue", std::string()), AXError::success);
  ASSERT_EQ(name->setAttribute("AXFocused", true), AXError::success);
  auto source = desktop().input().makeSource();
  // Mixes accented Latin, symbols, Cyrillic and a character beyond the 16-bit range, which takes
  // four bytes in UTF-8 and two units in UTF-16.
  const std::string text = "Zoë € ✓ 𝄞 Ада!";
  // With text given, the text is typed and the key code 0 does not matter. In the chord below the
  // text is empty, and there code 0 stands for the A key.
  EXPECT_TRUE(desktop().input().post(pid(), KeyEvent{true, 0, text, 0}, tag, source.get()));
  EXPECT_TRUE(desktop().input().post(pid(), KeyEvent{false, 0, text, 0}, tag, source.get()));
  EXPECT_TRUE(eventually([&] { return textOf(name, "AXValue") == text; })) << textOf(name, "AXValue").value_or("?");

  // A chord: Meta+a (Control+A here) selects all, Backspace (51) deletes it.
  for (auto [code, flags] : {std::pair<uint16_t, uint64_t>{0, platform::modifierCommand}, {51, 0}}) {
    EXPECT_TRUE(desktop().input().post(pid(), KeyEvent{true, code, "", flags}, tag, source.get()));
    EXPECT_TRUE(desktop().input().post(pid(), KeyEvent{false, code, "", flags}, tag, source.get()));
  }
  EXPECT_TRUE(eventually([&] { return textOf(name, "AXValue") == ""; }));
}

TEST_F(LiveDesktop, TypesMoreCharactersOutsideTheKeymapThanThereAreSpareKeysAndRepeatedKeys) {
  AXElementRef w = window();
  AXElementRef name = find(w, "AXTextField");
  ASSERT_EQ(name->setAttribute("AXValue", std::string()), AXError::success);
  ASSERT_EQ(name->setAttribute("AXFocused", true), AXError::success);
  auto source = desktop().input().makeSource();
  // 40 distinct letters that no key of the layout carries, then keys typed twice in a row.
  const std::string text = "αβγδεζηθικλμνξοπρστυφχψωБГДЖЗИЙЛПФЦЧШЩЫЭ 99 ll";
  // The chunks are posted back to back without waiting for the app. The final comparison covers
  // the joined text, so a single letter lost, doubled or out of order fails the test.
  for (const std::string& chunk : AppDriver::typingChunks(text)) {
    EXPECT_TRUE(desktop().input().post(pid(), KeyEvent{true, 0, chunk, 0}, tag, source.get()));
    EXPECT_TRUE(desktop().input().post(pid(), KeyEvent{false, 0, chunk, 0}, tag, source.get()));
  }
  EXPECT_TRUE(eventually([&] { return textOf(name, "AXValue") == text; })) << textOf(name, "AXValue").value_or("?");
}

TEST_F(LiveDesktop, ScrollsTheListUnderThePoint) {
  AXElementRef w = window();
  AXElementRef first = find(w, "AXCell", "Row 1");
  ASSERT_TRUE(first);
  const auto before = frameOf(first);
  AXElementRef table = find(w, "AXTable");
  const auto t = frameOf(table);
  auto source = desktop().input().makeSource();
  // A negative amount moves the content up, so the row's y gets smaller. A row that no longer
  // reports a position counts as scrolled away too.
  EXPECT_TRUE(desktop().input().post(pid(), ScrollEvent{-200, 0, {t.x + t.w / 2, t.y + t.h / 2}}, tag, source.get()));
  EXPECT_TRUE(eventually([&] {
    auto p = first->attribute("AXPosition");
    return !p.ok() || std::get<ScreenPoint>(*p.value).y < before.y;
  }));
  EXPECT_TRUE(desktop().input().post(pid(), ScrollEvent{400, 0, {t.x + t.w / 2, t.y + t.h / 2}}, tag, source.get()));
  // Scrolling back by 400 after 200 down overshoots on purpose: the list stops at its top, so the
  // row returns to exactly its first position, provided the list was at the top to begin with.
  EXPECT_TRUE(eventually([&] { return frameOf(first).y == before.y; }));
}

TEST_F(LiveDesktop, TheMonitorTellsOurTaggedInputFromThePersons) {
  AXElementRef w = window();
  std::mutex mutex;
  std::vector<platform::MonitoredEvent> seen;
  // Button releases are not in the mask, so a click counts as one event although it is posted as
  // two.
  const uint64_t mask = platform::maskOf(platform::InputKind::leftMouseDown) |
                        platform::maskOf(platform::InputKind::keyDown) |
                        platform::maskOf(platform::InputKind::scrollWheel);
  // The handler runs on the main queue while the test polls from its own thread, hence the lock
  // around the shared list.
  auto token = desktop().monitor().install(mask, [&](const platform::MonitoredEvent& e) {
    EXPECT_TRUE(MainQueue::shared().isCurrent());
    std::lock_guard lock(mutex);
    seen.push_back(e);
  });
  ASSERT_TRUE(token);
  auto count = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  };
  // Needs at least one event in the list, so it is called only after count has confirmed one.
  auto last = [&] {
    std::lock_guard lock(mutex);
    return seen.back();
  };
  const ScreenPoint c = centre(find(w, "AXStaticText", "Welcome to the fixture"));
  auto source = desktop().input().makeSource();
  ASSERT_TRUE(desktop().input().post(pid(), MouseEvent{MouseEvent::Kind::leftDown, c}, tag, source.get()));
  ASSERT_TRUE(desktop().input().post(pid(), MouseEvent{MouseEvent::Kind::leftUp, c}, tag, source.get()));
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  EXPECT_EQ(last(), (platform::MonitoredEvent{platform::InputKind::leftMouseDown, tag}));

  testing::personClick(c.x, c.y);
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  // The same kind of event at the same point as before; only the missing tag shows that it came
  // from the person.
  EXPECT_EQ(last(), (platform::MonitoredEvent{platform::InputKind::leftMouseDown, std::nullopt}));
  const ScreenPoint at = desktop().monitor().mouseLocation();
  // The pointer rests on whole pixels while a centre can fall on a half, hence the rounding.
  EXPECT_EQ(at.x, std::round(c.x));
  // The monitor measures y upwards from the bottom of the primary screen, while elements measure
  // it down from the top. On a screen 1000 high, a click at y 200 is reported as 800.
  EXPECT_EQ(at.y, *desktop().monitor().primaryScreenHeight() - std::round(c.y));
  EXPECT_LT(desktop().idle().secondsSinceLastInput(), 5.0);

  testing::personKey();
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  EXPECT_EQ(last().kind, platform::InputKind::keyDown);
  testing::personScroll(c.x, c.y);
  ASSERT_TRUE(eventually([&] { return count() == 4; }));
  EXPECT_EQ(last().kind, platform::InputKind::scrollWheel);

  desktop().monitor().remove(*token);
  testing::personClick(c.x, c.y);
  // An empty block run synchronously returns only after the work queued before it, so an event
  // already on its way to the handler would be counted by now.
  MainQueue::shared().runSync([] {});
  EXPECT_EQ(count(), 4u);
}

TEST_F(LiveDesktop, CapturesTheWindowAloneAsJPEG) {
  AXElementRef w = window();
  std::optional<platform::WindowInfo> info;
  // The capture list and the accessibility tree share no identifier here, so the window is matched
  // by process, layer and an identical frame.
  for (const auto& i : desktop().windows().onScreenWindows())
    if (i.pid == pid() && i.layer == 0 && i.frame == frameOf(w)) info = i;
  ASSERT_TRUE(info);
  // Twice the window's 480 by 600 points, which keeps its proportions.
  auto image = desktop().windows().captureJPEG(info->id, 960, 1200, 0.6);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 960);
  EXPECT_EQ(image->height, 1200);
  ASSERT_GT(image->bytes.size(), 1000u);
  // The bytes FF D8 FF open every JPEG stream, so this checks the actual format and not just that
  // some data came back.
  EXPECT_EQ(image->bytes.substr(0, 3), std::string("\xFF\xD8\xFF"));
  EXPECT_THROW(desktop().windows().captureJPEG(0x7ffffff, 10, 10, 0.6), platform::WindowCaptureError);
}

}  // namespace vesk

namespace vesk {
namespace {

// The id of the top window `pid` shows, 0 while it shows none.
uint32_t windowOf(platform::Desktop& desktop, pid_t pid) {
  // The first match is taken, so which window counts as the top one rests on the order of the
  // list.
  for (const auto& w : desktop.windows().onScreenWindows())
    if (w.pid == pid && w.layer == 0) return w.id;
  return 0;
}

// A window whose size changes every few milliseconds is captured every time: a capture never
// fails for a window that is there, whatever size it has while it is read.
TEST_F(LiveDesktop, CapturesAWindowThatIsBeingResizedEveryTime) {
  testing::FixtureApp resizing({"--small", "--resizing"});
  uint32_t id = 0;
  // The assignment inside the condition keeps the id from the successful poll for the captures
  // below.
  ASSERT_TRUE(eventually([&] { return (id = windowOf(desktop(), resizing.pid())) != 0; }));
  int captured = 0;
  for (int i = 0; i < 200; ++i) {
    try {
      const auto image = desktop().windows().captureJPEG(id, 480, 320, 0.6);
      // Adds one only for a picture of exactly the requested size, whatever size the window had at
      // that moment.
      captured += image && image->width == 480 && image->height == 320;
    } catch (const platform::WindowCaptureError& e) {
      // Records the failure without leaving the loop, so one run reports each failed attempt with
      // its index.
      ADD_FAILURE() << "capture " << i << ": " << e.what();
    }
  }
  EXPECT_EQ(captured, 200);
}

// A window hidden while it is being captured: each capture gives its picture or fails as a
// capture (never otherwise), and once the window is off screen every capture fails so.
TEST_F(LiveDesktop, AWindowHiddenWhileCapturedFailsOnlyAsACapture) {
  testing::FixtureApp hiding({"--small", "--resizing"});
  uint32_t id = 0;
  ASSERT_TRUE(eventually([&] { return (id = windowOf(desktop(), hiding.pid())) != 0; }));
  // Captures run on a second thread so that the hiding can fall in the middle of one. Only
  // WindowCaptureError is caught; another exception is kept in the future and thrown again by get,
  // which fails the test.
  auto captures = std::async(std::launch::async, [&] {
    int failed = 0;
    for (int i = 0; i < 100; ++i) {
      try {
        (void)desktop().windows().captureJPEG(id, 240, 160, 0.6);
      } catch (const platform::WindowCaptureError&) {
        ++failed;
      }
    }
    return failed;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(hiding.pid(), SIGUSR1);
  // The number of failures depends on when the window vanished, so it is not checked. The call
  // waits for the loop to end and lets an unexpected exception surface.
  captures.get();
  ASSERT_TRUE(eventually([&] { return windowOf(desktop(), hiding.pid()) == 0; }));
  // The id was valid earlier. Once the window has left the list, using it must throw instead of
  // giving an old picture.
  EXPECT_THROW(desktop().windows().captureJPEG(id, 240, 160, 0.6), platform::WindowCaptureError);
}

}  // namespace
}  // namespace vesk
