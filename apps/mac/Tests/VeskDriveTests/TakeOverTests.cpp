// Take-over and letting go.
#include "VeskDriveTests/AppDriverHarness.hpp"

namespace vesk::testing {
namespace {

using platform::ActivationPolicy;
using platform::InputKind;

// Fixture for the ways a person takes the driven app back and for what the driver does in return.
// The tests look at an app, which makes the driver drive and watch it, then feed input to the fake
// desktop and check three things: which apps were reported as let go, which pid is still driven,
// and whether the overlay shows.
class TakeOver : public AppDriverTest {
 protected:
  TakeOver() {
    // The callback may run on another thread than the test body, so the list is touched only under
    // the mutex.
    driver->setOnLetGo([this](const std::string& app) {
      std::lock_guard lock(mutex);
      letGo.push_back(app);
    });
  }

  std::vector<std::string> toldLetGo() {
    // Flushing comes before the lock: a callback waiting for the mutex on the main thread would
    // otherwise hold up a flush that waits for it.
    flushMain();
    std::lock_guard lock(mutex);
    return letGo;
  }

  bool overlayVisible() {
    flushMain();
    bool visible = false;
    // The panel is read on the main thread. A panel that does not exist yet counts as hidden, the
    // same as one that was made and then hidden.
    onMain([&] { visible = backend->outlinePanel() && backend->outlinePanel()->visible; });
    return visible;
  }

  std::mutex mutex;
  std::vector<std::string> letGo;
};

TEST_F(TakeOver, APersonsClickInsideTheDrivenWindowLetsItGo) {
  (void)look();
  ASSERT_TRUE(overlayVisible());
  desktop->personClick({500, 300});
  // Reading the list flushes the main thread, so the checks after it see the finished state.
  EXPECT_EQ(toldLetGo(), std::vector<std::string>{"com.apple.Notes"});
  EXPECT_EQ(driver->driving(), std::nullopt);
  EXPECT_FALSE(overlayVisible());
  EXPECT_EQ(desktop->monitorsInstalled(), 0);
}

// The window spans x 100 to 900 and y 50 to 650. The point (900, 650) therefore lies exactly on
// its far corner, and it counts, as does the right button.
TEST_F(TakeOver, AClickOutsideTheWindowDoesNotCountButOnTheEdgeDoes) {
  (void)look();
  desktop->personClick({99, 300});    // one point left of the window
  desktop->personClick({500, 651});   // one point below it
  EXPECT_TRUE(toldLetGo().empty());
  EXPECT_EQ(driver->driving(), notesPID);
  EXPECT_TRUE(overlayVisible());
  desktop->personClick({900, 650}, InputKind::rightMouseDown);  // the bottom-right corner
  EXPECT_EQ(toldLetGo().size(), 1u);
}

TEST_F(TakeOver, ScrollingOverTheWindowCounts) {
  (void)look();
  desktop->personScroll({300, 200});
  EXPECT_EQ(toldLetGo().size(), 1u);
}

// For keys the frontmost app decides, not the pointer. The first key comes with the pointer over
// Notes but Safari in front, the second with the pointer far outside but Notes in front.
TEST_F(TakeOver, KeysCountOnlyWhileTheDrivenAppIsFrontmost) {
  (void)look();
  desktop->addApp({700, "com.apple.Safari", "Safari", ActivationPolicy::regular});
  desktop->setFrontmost(700);
  desktop->movePointer({500, 300});
  desktop->personKey();
  EXPECT_TRUE(toldLetGo().empty());
  desktop->setFrontmost(notesPID);
  desktop->movePointer({5, 5});  // anywhere
  desktop->personKey();
  EXPECT_EQ(toldLetGo().size(), 1u);
}

TEST_F(TakeOver, TheDriversOwnTaggedClickDoesNotCount) {
  (void)look();
  desktop->movePointer({500, 300});
  // A press at a point with no pressable element under it: a tagged click into the window.
  auto [screen, waited] = act(Action{Action::Press{}}, Target{Point{400 * 1.6, 250 * 1.6}});
  // Without this flag the loop would pass even if no press had been posted.
  bool clicked = false;
  for (auto& p : desktop->posted())
    if (auto* m = std::get_if<platform::MouseEvent>(&p.event); m && m->kind == platform::MouseEvent::Kind::leftDown) {
      clicked = true;
      EXPECT_EQ(p.tag, AppDriver::eventTag);
    }
  EXPECT_TRUE(clicked);
  EXPECT_TRUE(toldLetGo().empty());
  EXPECT_EQ(driver->driving(), notesPID);
}

TEST_F(TakeOver, AfterATakeOverActionsAreRefusedFor15Seconds) {
  const Screen first = look();
  desktop->personClick({500, 300});
  ASSERT_EQ(toldLetGo().size(), 1u);
  // The refusal runs from the click: 14.9 seconds later it still holds, and at 15.0 exactly the
  // same press goes through.
  clock->advance(seconds(14.9));
  const VerbError refused = refusal(Action{Action::Press{}}, Target{Target::Id{idOf(first, "Send")}});
  EXPECT_EQ(refused, VerbError(Why::locked, "taken_over"));
  EXPECT_EQ(send->performed("AXPress"), 0);
  clock->advance(seconds(0.1));
  auto [screen, waited] = act(Action{Action::Press{}}, Target{Target::Id{idOf(first, "Send")}});
  EXPECT_EQ(send->performed("AXPress"), 1);
  // Acting looked again, so the app is driven and watched again.
  EXPECT_EQ(driver->driving(), notesPID);
  EXPECT_TRUE(overlayVisible());
}

// Unlike a click in the window, the button leaves the let-go callback silent, yet it starts the
// same refusal.
TEST_F(TakeOver, TheTakeOverButtonStampsAndHidesButDoesNotTellTheHost) {
  (void)look();
  onMain([&] { backend->bannerPanel()->pressFirst(); });
  EXPECT_FALSE(overlayVisible());
  EXPECT_TRUE(toldLetGo().empty());
  EXPECT_EQ(driver->driving(), std::nullopt);
  EXPECT_EQ(refusal(Action{Action::Key{"Enter"}}), VerbError(Why::locked, "taken_over"));
}

TEST_F(TakeOver, EscapeIntoTheDrivenAppTakesOverAsTheButtonDoesAndIntoAnotherAppDoesNothing) {
  (void)look();
  // A pid other than the driven one must leave both the driving and the overlay as they were.
  onMain([&] { backend->bannerPanel()->pressEscape(notesPID + 1); });
  EXPECT_EQ(driver->driving(), notesPID);
  EXPECT_TRUE(overlayVisible());
  onMain([&] { backend->bannerPanel()->pressEscape(notesPID); });
  EXPECT_FALSE(overlayVisible());
  EXPECT_TRUE(toldLetGo().empty());
  EXPECT_EQ(driver->driving(), std::nullopt);
  EXPECT_EQ(refusal(Action{Action::Key{"Enter"}}), VerbError(Why::locked, "taken_over"));
}

TEST_F(TakeOver, AHostsTakeOverCallbackStaysAndStopIsTheHosts) {
  bool host = false;
  bool stopped = false;
  onMain([&] {
    // Set before the look, so the test shows that looking does not replace a callback the host has
    // put in. The button then calls only the host's, which is why Notes is still driven at the
    // end.
    driver->overlay().onTakeOver = [&] { host = true; };
    driver->overlay().onStop = [&] { stopped = true; };
  });
  (void)look();
  onMain([&] {
    backend->bannerPanel()->pressFirst();
    backend->bannerPanel()->pressSecond();
  });
  EXPECT_TRUE(host);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(driver->driving(), notesPID);
}

TEST_F(TakeOver, LookingAgainKeepsTheMonitorAndMovesTheOverlay) {
  (void)look();
  window->frame(200, 100, 800, 600);
  (void)look();
  // This counts installs over the whole test, so a second look at the same app must reuse the
  // monitor it has.
  EXPECT_EQ(desktop->monitorInstalls(), 1);
  onMain([&] {
    auto line = backend->outlinePanel();
    // A failed ASSERT here leaves only the lambda, and the clicks below still run.
    ASSERT_EQ(line->frames.size(), 2u);
    EXPECT_EQ(line->frames[0], (platform::PanelFrame{97, 347, 806, 606}));
    // The outline reaches 3 points past the window on each side, and its y counts upward from the
    // bottom of a screen 1000 high: 1000 - (100 + 600) - 3 = 297.
    EXPECT_EQ(line->frames[1], (platform::PanelFrame{197, 297, 806, 606}));
    EXPECT_EQ(backend->bannerPanel()->frames[1], (platform::PanelFrame{450, 316, 300, 36}));
  });
  // Clicks now count where the window went.
  desktop->personClick({150, 300});
  // x = 150 was inside the old frame, which began at 100, but is left of the new one, which begins
  // at 200.
  EXPECT_TRUE(toldLetGo().empty());
  desktop->personClick({250, 300});
  EXPECT_EQ(toldLetGo().size(), 1u);
}

TEST_F(TakeOver, LookingAtASecondAppMovesTheWatchWithoutStampingTheFirst) {
  desktop->addApp({600, "com.apple.mail", "Mail", ActivationPolicy::regular});
  auto mail = MemoryElement::make("AXWindow", "Inbox");
  mail->frame(0, 0, 50, 40);
  mail->add(MemoryElement::make("AXButton", "Reply"))->frame(10, 10, 20, 10);
  desktop->addWindow(600, mail, 11);
  (void)look();
  (void)look("Mail");
  EXPECT_EQ(desktop->monitorInstalls(), 2);
  // Two installs but one left: the monitor for Notes was removed when Mail took its place.
  EXPECT_EQ(desktop->monitorsInstalled(), 1);
  EXPECT_EQ(driver->driving(), 600);
  // Notes was not taken over: it can be acted on at once.
  auto [screen, waited] = act(Action{Action::Key{"Enter"}});
  EXPECT_EQ(screen.app, "Notes");
}

// The second call finds no driven app and must still leave the overlay hidden and no monitor
// behind.
TEST_F(TakeOver, LettingGoWithNothingDrivenStillHidesAndRemoves) {
  (void)look();
  driver->letGo(std::nullopt);  // stamps Notes, the driven app
  driver->letGo(std::nullopt);  // nothing driven now
  EXPECT_FALSE(overlayVisible());
  EXPECT_EQ(desktop->monitorsInstalled(), 0);
}

TEST_F(TakeOver, AnAppWithoutABundleIdIsToldByName) {
  desktop->addApp({800, std::nullopt, "Scratch", ActivationPolicy::regular});
  auto w = MemoryElement::make("AXWindow", "Pad");
  w->frame(0, 0, 300, 300);
  desktop->addWindow(800, w, 13);
  (void)look("scratch");
  desktop->personClick({10, 10});
  // The name is reported as the app spells it, not as the look spelled it.
  EXPECT_EQ(toldLetGo(), std::vector<std::string>{"Scratch"});
}

TEST_F(TakeOver, AnAppThatQuitNeverCounts) {
  (void)look();
  desktop->quit(notesPID);
  // The point lies where the window was, so only the quitting keeps this click from counting.
  desktop->personClick({500, 300});
  EXPECT_TRUE(toldLetGo().empty());
}

// A refused monitor does not make the look fail; the next look installs one because none is there.
TEST_F(TakeOver, ARefusedMonitorIsTriedAgainAtTheNextLook) {
  desktop->monitorRefused = true;
  (void)look();
  EXPECT_EQ(desktop->monitorsInstalled(), 0);
  desktop->monitorRefused = false;
  (void)look();
  EXPECT_EQ(desktop->monitorsInstalled(), 1);
}

}  // namespace
}  // namespace vesk::testing
