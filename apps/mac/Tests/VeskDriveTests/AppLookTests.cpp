// Finding an app, the window capture and the look.
#include "VeskDriveTests/AppDriverHarness.hpp"

namespace vesk::testing {
namespace {

using platform::ActivationPolicy;

// The app tells its changes, and makes none while it is looked at.
class AppLook : public AppDriverTest {
 protected:
  AppLook() {
    desktop->followChanges([](int32_t) { return uint64_t{0}; });
  }
};

TEST_F(AppLook, FindsByExactBundleIdThenByNameIgnoringCase) {
  EXPECT_EQ(driver->find("com.apple.Notes").pid, notesPID);
  EXPECT_EQ(driver->find("notes").pid, notesPID);
  EXPECT_EQ(driver->find("NOTES").pid, notesPID);
  try {
    driver->find("com.apple.notes");
    FAIL();
  } catch (const VerbError& e) {
    EXPECT_EQ(e, VerbError(Why::notFound, "app not running"));
  }
  // The bundle id wins over another app's name, whatever their order.
  desktop->addApp({300, "com.example.x", "com.apple.Safari", ActivationPolicy::regular});
  desktop->addApp({301, "com.apple.Safari", "Safari", ActivationPolicy::regular});
  EXPECT_EQ(driver->find("com.apple.Safari").pid, 301);
}

TEST_F(AppLook, AppsWithoutADockIconAreNeverFound) {
  desktop->addApp({400, "com.example.helper", "Helper", ActivationPolicy::accessory});
  desktop->addApp({401, "com.example.daemon", "Daemon", ActivationPolicy::prohibited});
  EXPECT_THROW(driver->find("Helper"), VerbError);
  EXPECT_THROW(driver->find("com.example.daemon"), VerbError);
}

TEST_F(AppLook, NeverListedAppsAndThisProcessAreRefused) {
  desktop->addApp({500, "com.1password.1password", "1Password 8", ActivationPolicy::regular});
  desktop->addApp({501, "org.example.Diary", "Diary", ActivationPolicy::regular});
  desktop->addApp({502, "org.example.Vesk", "Vesk", ActivationPolicy::regular});
  desktop->setOwnPID(502);
  defaults->set("orbly.mac.drive.never", platform::DefaultsValue::Array{"DIARY"});
  for (const char* app : {"com.1password.1password", "1Password 8", "Diary", "Vesk"}) {
    try {
      (void)look(app);
      ADD_FAILURE() << app;
    } catch (const VerbError& e) {
      EXPECT_EQ(e, VerbError(Why::locked, "never_list")) << app;
    }
  }
  // A never-listed app is refused an action too, with one log line.
  try {
    (void)act(Action{Action::Press{}}, std::nullopt, "Diary");
    ADD_FAILURE();
  } catch (const VerbError& e) {
    EXPECT_EQ(e, VerbError(Why::locked, "never_list"));
  }
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_NE(logLines()[0].find(R"("outcome":"locked\/never_list")"), std::string::npos) << logLines()[0];
}

TEST_F(AppLook, WithoutAccessibilityEveryLookIsDenied) {
  desktop->trusted = false;
  EXPECT_FALSE(driver->accessibilityAllowed());
  try {
    (void)look();
    FAIL();
  } catch (const VerbError& e) {
    EXPECT_EQ(e, VerbError(Why::denied, "accessibility"));
  }
  EXPECT_EQ(notes->reads("AXFocusedWindow"), 0);
}

TEST_F(AppLook, AnAppWithoutAWindow) {
  desktop->closeWindows(notesPID);
  try {
    (void)look();
    FAIL();
  } catch (const VerbError& e) {
    EXPECT_EQ(e, VerbError(Why::notFound, "no window"));
  }
}

TEST_F(AppLook, ALookWithAScreenshot) {
  const Screen screen = look();
  // 800 points wide: 1280 pixels, scale 1.6.
  ASSERT_TRUE(screen.image);
  EXPECT_EQ(screen.width, 1280);
  EXPECT_EQ(screen.height, 960);
  ASSERT_EQ(desktop->captures().size(), 1u);
  EXPECT_EQ(desktop->captures()[0].windowID, 7u);
  EXPECT_EQ(desktop->captures()[0].quality, 0.6);
  EXPECT_EQ(screen.app, "Notes");
  EXPECT_EQ(screen.title, "Groceries");
  // Frames in pixels from the window's corner: the Send button at (120, 60) is (32, 16) x 1.6.
  const Element& sendElement = screen.elements.at(0);
  EXPECT_EQ(sendElement.label, "Send");
  EXPECT_EQ(sendElement.frame, (Rect{32, 16, 128, 48}));
}

// The app closes its window while it is captured and another app's new window takes its number:
// the look shows nothing of that other app.
TEST_F(AppLook, AWindowNumberTakenByAnotherAppDuringTheCaptureGivesNoImage) {
  desktop->addApp({600, "com.example.Other", "Other", ActivationPolicy::regular});
  auto other = MemoryElement::make("AXWindow");
  other->frame(0, 0, 800, 600);
  desktop->onCapture([&](uint32_t id) {
    desktop->onCapture(nullptr);
    desktop->closeWindows(notesPID);
    desktop->addWindow(600, other, id);
  });
  const Screen screen = look();
  EXPECT_EQ(desktop->captures().size(), 1u);
  EXPECT_FALSE(screen.image);
  // A window that stays the app's through its capture is shown.
  desktop->addWindow(notesPID, window, 8);
  EXPECT_TRUE(look().image);
}

TEST_F(AppLook, ScreenshotScales) {
  window->frame(0, 0, 2560, 1600);
  Screen wide = look();
  EXPECT_EQ(wide.width, 1280);
  EXPECT_EQ(desktop->captures().back().width, 1280);
  window->frame(0, 0, 400, 300);
  Screen narrow = look();
  EXPECT_EQ(narrow.width, 800);
  EXPECT_EQ(narrow.height, 600);
}

TEST_F(AppLook, WithoutScreenshotsTheScaleNeverEnlarges) {
  desktop->captureAllowed = false;
  window->frame(0, 0, 2560, 1600);
  Screen wide = look();
  EXPECT_FALSE(wide.image);
  EXPECT_EQ(wide.width, 1280);
  EXPECT_EQ(wide.height, 800);
  window->frame(0, 0, 800, 600);
  Screen plain = look();
  EXPECT_EQ(plain.width, 800);
  EXPECT_EQ(plain.height, 600);
  EXPECT_TRUE(desktop->captures().empty());
}

TEST_F(AppLook, NoImageWhenTheCaptureFailsOrNoWindowIsCloseEnough) {
  desktop->captureThrows = true;
  EXPECT_FALSE(look().image);
  desktop->captureThrows = false;
  desktop->encodingFails = true;
  EXPECT_FALSE(look().image);
  desktop->encodingFails = false;

  // A listed window 40 points away from the accessibility frame is not this window.
  desktop->closeWindows(notesPID);
  desktop->addWindow(notesPID, window, 8, {20, 0, 20, 0});
  const size_t before = desktop->captures().size();
  EXPECT_FALSE(look().image);
  EXPECT_EQ(desktop->captures().size(), before);
  desktop->closeWindows(notesPID);
  desktop->addWindow(notesPID, window, 9, {20, 0, 19, 0});
  EXPECT_TRUE(look().image);
}

TEST_F(AppLook, TheSecureFieldIsNeverReadAndStaysKnown) {
  const Screen first = look();
  EXPECT_EQ(secret->reads("AXValue"), 0);
  const std::string id = idOf(first, "Password");
  const Element* e = nullptr;
  for (const Element& x : first.elements)
    if (x.id == id) e = &x;
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->secure);
  EXPECT_FALSE(e->value);
  EXPECT_EQ(first.json().write().find("hunter2"), std::string::npos);

  // The field shows its password as plain text: still guarded, and the image withheld.
  secret->unset("AXSubrole");
  const Screen second = look();
  EXPECT_EQ(second.withheld, "password_showing");
  EXPECT_FALSE(second.image);
  EXPECT_EQ(second.json().write().find("hunter2"), std::string::npos);
}

// Fields the tree read leaves out are judged too: one past the node budget, and the app's focused
// field that is no child of its table (a cell's editor).
// The shade of the picture's pixel at a point of the screen (the window is captured 1.6 pixels a
// point from its corner (100, 50)); -1 when no picture was taken.
int shadeAt(const MemoryDesktop& desktop, double x, double y) {
  if (desktop.captures().empty()) return -1;
  const platform::RGBImage p = desktop.captures().back().pixels;
  const auto at = (static_cast<size_t>((y - 50) * 1.6) * static_cast<size_t>(p.width) +
                   static_cast<size_t>((x - 100) * 1.6)) * 3;
  return static_cast<unsigned char>(p.pixels.at(at));
}

// A password shown only while the picture is taken never shows in it, whatever the app's change
// notices say: the boxes of the password fields of the reads before and after the picture are
// covered before it is encoded, and the picture is kept. Only a password field that differs
// between the reads (moved here) costs the picture. Other fields are never covered.
TEST_F(AppLook, APasswordShownOnlyDuringThePictureIsNeverInIt) {
  using Counts = std::vector<std::optional<uint64_t>>;
  struct Case {
    const char* name;
    Counts counts;  // as the look reads them, in turn
    bool password;  // the window holds the password field
    bool moves;     // it moves while the picture is taken (and stays there)
    bool kept;
  };
  const std::optional<uint64_t> none;
  const Case cases[] = {
      {"still throughout", {0, 0, 0}, true, false, true},
      {"shown, and told", {0, 0, 1, 1}, true, false, true},
      {"shown, changes not followed", {none, none, none}, true, false, true},
      {"no password, changes not followed", {none, none, none}, false, false, true},
      {"changed while read, and after the picture", {0, 5, 5, 6}, true, false, true},
      {"moved during the picture", {0, 0, 1, 1}, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window->clearChildren();
    window->add(field);
    secret->frame(120, 140, 300, 24);
    if (c.password) window->add(secret);
    (void)look();
    auto calls = std::make_shared<size_t>(0);
    if (c.counts.front()) {
      desktop->followChanges([&c, calls](int32_t) { return *c.counts.at(std::min((*calls)++, c.counts.size() - 1)); });
    } else {
      desktop->followChanges(nullptr);
    }
    desktop->onCapture([&](uint32_t) {
      if (!c.password) return;
      secret->unset("AXSubrole");
      secret->set("AXSubrole", "AXSecureTextField");
      if (c.moves) secret->frame(120, 300, 300, 24);
    });
    EXPECT_EQ(look().image.has_value(), c.kept);
    EXPECT_EQ(shadeAt(*desktop, 270, 152), c.password ? AppDriver::coverShade : 255);
    EXPECT_EQ(shadeAt(*desktop, 270, 112), 255);  // the subject field
    if (c.moves) {
      EXPECT_EQ(shadeAt(*desktop, 270, 312), AppDriver::coverShade);
    }
    desktop->onCapture(nullptr);
    desktop->followChanges([](int32_t) { return uint64_t{0}; });
  }
}

TEST_F(AppLook, FieldsTheTreeLeavesOutAreGuardedToo) {
  const El list = window->add(MemoryElement::make("AXGroup"));
  for (int i = 0; i < AppDriver::treeBudget; ++i) list->add(MemoryElement::make("AXStaticText", "row"));
  const El far = window->add(MemoryElement::make("AXTextField", "Your password"));
  far->frame(120, 600, 300, 24).set("AXValue", "hunter3");
  const Screen past = look();
  EXPECT_EQ(past.withheld, "password_showing");
  EXPECT_FALSE(past.image);
  EXPECT_EQ(past.json().write().find("hunter3"), std::string::npos);

  window->clearChildren();
  const El table = window->add(MemoryElement::make("AXTable"));
  const El editor = MemoryElement::make("AXTextField");
  editor->set("AXParent", platform::AXElementRef(table)).set("AXSubrole", "AXSecureTextField");
  editor->set("AXValue", "hunter3").frame(120, 100, 300, 24);
  notes->set("AXFocusedUIElement", platform::AXElementRef(editor));
  const Screen hidden = look();
  EXPECT_TRUE(hidden.image);
  EXPECT_FALSE(hidden.withheld);
  EXPECT_EQ(editor->reads("AXValue"), 0);
  // The editor shows the password: known by its object, it keeps the guard.
  editor->unset("AXSubrole");
  const Screen shown = look();
  EXPECT_EQ(shown.withheld, "password_showing");
  EXPECT_FALSE(shown.image);
  EXPECT_EQ(shown.json().write().find("hunter3"), std::string::npos);
}

// The search for fields past the budget fails closed: when the app stops answering it, the
// picture goes; an element that merely has no children costs nothing.
TEST_F(AppLook, AStalledSearchPastTheBudgetWithholdsThePicture) {
  const El list = window->add(MemoryElement::make("AXGroup"));
  for (int i = 0; i < AppDriver::treeBudget; ++i) list->add(MemoryElement::make("AXStaticText", "row"));
  const El far = window->add(MemoryElement::make("AXGroup"));
  far->fail("AXChildren", platform::AXError::noValue);
  const Screen quiet = look();
  EXPECT_TRUE(quiet.image);
  EXPECT_FALSE(quiet.withheld);

  far->fail("AXChildren", platform::AXError::cannotComplete);
  const Screen stalled = look();
  EXPECT_FALSE(stalled.image);
  EXPECT_EQ(stalled.withheld, "password_showing");
}

// The fields a stalled search found before it stopped are judged all the same: a hidden field
// found there is known as secure, and keeps its guard once it shows, after the stall is over.
TEST_F(AppLook, AStalledSearchStillLearnsTheSecureFieldsItFound) {
  const El list = window->add(MemoryElement::make("AXGroup"));
  for (int i = 0; i < AppDriver::treeBudget; ++i) list->add(MemoryElement::make("AXStaticText", "row"));
  const El code = window->add(MemoryElement::make("AXTextField", "Code"));
  code->frame(120, 600, 300, 24).set("AXSubrole", "AXSecureTextField").set("AXValue", "hunter3");
  const El far = window->add(MemoryElement::make("AXGroup"));
  far->fail("AXChildren", platform::AXError::cannotComplete);
  EXPECT_FALSE(look().image);

  far->fail("AXChildren", platform::AXError::noValue);
  code->unset("AXSubrole");
  const Screen shown = look();
  EXPECT_FALSE(shown.image);
  EXPECT_EQ(shown.withheld, "password_showing");
  EXPECT_EQ(shown.json().write().find("hunter3"), std::string::npos);
}

TEST_F(AppLook, LooksReplaceTheirOwnAppsEntriesOnly) {
  auto mail = desktop->addApp({600, "com.apple.mail", "Mail", ActivationPolicy::regular});
  auto mailWindow = MemoryElement::make("AXWindow", "Inbox");
  mailWindow->frame(0, 0, 500, 400);
  mailWindow->add(MemoryElement::make("AXButton", "Reply"))->frame(10, 10, 50, 20);
  desktop->addWindow(600, mailWindow, 11);

  const Screen notesLook = look();
  (void)look("Mail");
  // Notes' last look still resolves its ids: a press on Send goes to Send.
  auto [answer, waited] = act(Action{Action::Press{}}, Target{Target::Id{idOf(notesLook, "Send")}});
  EXPECT_EQ(send->performed("AXPress"), 1);
  EXPECT_EQ(answer.app, "Notes");
}

TEST_F(AppLook, APidReusedByAnotherAppStartsAfresh) {
  const Screen first = look();
  const std::string sendID = idOf(first, "Send");
  desktop->quit(notesPID);
  // Another app with the same process id.
  desktop->addApp({notesPID, "org.example.Other", "Other", ActivationPolicy::regular,
                   WallTime(std::chrono::seconds(2000))});
  auto other = MemoryElement::make("AXWindow", "Other");
  other->frame(0, 0, 400, 300);
  other->add(MemoryElement::make("AXCheckBox", "Go"))->frame(10, 10, 40, 20);
  desktop->addWindow(notesPID, other, 12);
  // The old look's ids mean nothing to the new app: its id is not on the new app's last look.
  try {
    (void)act(Action{Action::Press{}}, Target{Target::Id{sendID}}, "Other");
    FAIL();
  } catch (const VerbError& e) {
    EXPECT_EQ(e, VerbError(Why::notFound, "no element " + sendID + " on the last look"));
  }
}

TEST_F(AppLook, ALookShowsTheOverlayAroundTheWindowAndWatches) {
  (void)look();
  onMain([&] {
    auto line = backend->outlinePanel();
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->visible);
    // Window (100, 50, 800, 600) on a screen 1000 high.
    EXPECT_EQ(line->frames.back(), (platform::PanelFrame{97, 347, 806, 606}));
    ASSERT_TRUE(line->outline());
    EXPECT_EQ(line->outline()->cornerRadius, 13);
    auto banner = backend->bannerPanel();
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->frames.back(), (platform::PanelFrame{350, 366, 300, 36}));
  });
  EXPECT_EQ(desktop->monitorsInstalled(), 1);
  EXPECT_EQ(driver->driving(), notesPID);
}

}  // namespace
}  // namespace vesk::testing
