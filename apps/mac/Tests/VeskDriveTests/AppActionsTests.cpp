// App actions and their input.
#include <algorithm>

#include "Base/Text.hpp"
#include "VeskDriveTests/AppDriverHarness.hpp"

namespace vesk::testing {
namespace {

using platform::ActivationPolicy;
using platform::KeyEvent;
using platform::MouseEvent;
using platform::ScrollEvent;

class AppActions : public AppDriverTest {
 protected:
  std::vector<KeyEvent> keys() {
    std::vector<KeyEvent> out;
    for (auto& p : desktop->posted())
      if (auto* k = std::get_if<KeyEvent>(&p.event)) out.push_back(*k);
    return out;
  }
  std::vector<MouseEvent> mice() {
    std::vector<MouseEvent> out;
    for (auto& p : desktop->posted())
      if (auto* m = std::get_if<MouseEvent>(&p.event)) out.push_back(*m);
    return out;
  }
  std::vector<ScrollEvent> wheels() {
    std::vector<ScrollEvent> out;
    for (auto& p : desktop->posted())
      if (auto* s = std::get_if<ScrollEvent>(&p.event)) out.push_back(*s);
    return out;
  }
  Target idTarget(const Screen& screen, const std::string& text) { return Target{Target::Id{idOf(screen, text)}}; }
};

// --- refusals and their order ---

TEST_F(AppActions, UntrustedIsDeniedBeforeTheAppIsLookedUp) {
  desktop->trusted = false;
  EXPECT_EQ(refusal(Action{Action::Press{}}, std::nullopt, "Nonexistent"), VerbError(Why::denied, "accessibility"));
  EXPECT_EQ(refusal(Action{Action::Press{}}, std::nullopt, "Notes"), VerbError(Why::denied, "accessibility"));
}

TEST_F(AppActions, WithoutAnEarlierLookTheActionLooksFirst) {
  // No look yet: the target's id resolves against the look the action takes itself.
  const std::string sendID = AXMap::id("AXWindow/AXButton[0]");
  auto [screen, waited] = act(Action{Action::Press{}}, Target{Target::Id{sendID}});
  EXPECT_EQ(send->performed("AXPress"), 1);
  EXPECT_EQ(desktop->captures().size(), 2u);  // the first look and the answer
}

TEST_F(AppActions, AnIdNotOnTheLastLookIsNotFoundAlsoForBrowserActions) {
  (void)look();
  EXPECT_EQ(refusal(Action{Action::Press{}}, Target{Target::Id{"a00000000"}}),
            VerbError(Why::notFound, "no element a00000000 on the last look"));
  EXPECT_EQ(refusal(Action{Action::Navigate{"https://example.com"}}, Target{Target::Id{"a00000000"}}),
            VerbError(Why::notFound, "no element a00000000 on the last look"));
}

TEST_F(AppActions, BrowserActionsAreRefusedWithoutInput) {
  (void)look();
  EXPECT_EQ(refusal(Action{Action::Navigate{"https://example.com"}}), VerbError(Why::failed, "navigate is for the browser"));
  EXPECT_EQ(refusal(Action{Action::Select{"Red"}}), VerbError(Why::failed, "select is for the browser"));
  EXPECT_EQ(refusal(Action{Action::Upload{"https://example.com/a.png", "a.png"}}),
            VerbError(Why::failed, "upload is for the browser"));
  EXPECT_TRUE(desktop->posted().empty());
}

// --- the action log: exactly one line per act ---

TEST_F(AppActions, ExactlyOneLogLinePerAct) {
  (void)look();
  EXPECT_TRUE(logLines().empty());  // looks are not logged
  (void)act(Action{Action::Key{"Enter"}});
  const std::string firstEnded = Wire::iso(clock->wallNow());
  (void)refusal(Action{Action::Hover{}});
  (void)refusal(Action{Action::Press{}}, std::nullopt, "Nothing");
  desktop->idleSeconds = 42.9;
  (void)act(Action{Action::Scroll{"left", 100}}, Target{Point{10, 10}});
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 4u);

  auto entry = [&](size_t i) { return *DriveActLog::Entry::fromJSON(JSONValue::parse(lines[i])); };
  const DriveActLog::Entry ok = entry(0);
  EXPECT_EQ(ok.app, "Notes");
  EXPECT_EQ(ok.act, "key");
  EXPECT_EQ(ok.target, "none");
  EXPECT_EQ(ok.outcome, "ok");
  EXPECT_EQ(ok.mode, "background");
  EXPECT_EQ(ok.frontBefore, "?");
  EXPECT_EQ(ok.frontAfter, "?");
  EXPECT_EQ(ok.idleSeconds, 3);
  EXPECT_EQ(ok.at, firstEnded);
  EXPECT_NE(lines[1].find(R"("outcome":"failed\/hover needs a target")"), std::string::npos) << lines[1];
  EXPECT_EQ(entry(2).outcome, "not_found/app not running");
  EXPECT_EQ(entry(3).idleSeconds, 42);
  EXPECT_EQ(entry(3).target, "point");
  EXPECT_EQ(entry(3).act, "scroll");
}

// --- typing ---

TEST_F(AppActions, TypingWithoutTargetPostsKeysOnly) {
  (void)look();
  (void)act(Action{Action::Type{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrs"}});  // 45 keys, none twice
  const auto k = keys();
  ASSERT_EQ(k.size(), 6u);  // 20, 20 and 5 units, each down and up
  EXPECT_EQ(k[0].text.size(), 20u);
  EXPECT_TRUE(k[0].down);
  EXPECT_FALSE(k[1].down);
  EXPECT_EQ(k[1].text, k[0].text);
  EXPECT_EQ(k[4].text.size(), 5u);
  EXPECT_EQ(k[0].keyCode, 0);
  EXPECT_TRUE(mice().empty());
  EXPECT_TRUE(field->writes("AXFocused").empty());
  for (auto& p : desktop->posted()) {
    EXPECT_EQ(p.pid, notesPID);
    EXPECT_EQ(p.tag, AppDriver::eventTag);
    EXPECT_TRUE(p.withSource);
  }
  EXPECT_EQ(desktop->sourcesMade(), 1);
}

TEST_F(AppActions, TypingCutsOnlyBetweenCodePoints) {
  // 19 letters and an emoji of two UTF-16 units: the emoji goes whole into the second event.
  const std::string letters = "abcdefghijklmnopqrs";
  const std::string text = letters + "\U0001F600" + "t";
  const auto chunks = AppDriver::typingChunks(text);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], letters);
  EXPECT_EQ(chunks[1], "\U0001F600t");
  // Three-byte characters are one unit each: 20 fit.
  const std::string kana = [] {
    std::string s;
    for (char32_t c = U'\u3041'; c < U'\u3041' + 21; ++c) text::appendUTF8(s, c);
    return s;
  }();
  const auto k = AppDriver::typingChunks(kana);
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].size(), 60u);
  EXPECT_EQ(k[1], "\u3055");
  EXPECT_TRUE(AppDriver::typingChunks("").empty());
  // Ten emoji (20 units) fit one event; eleven do not.
  std::string emoji;
  for (char32_t c = U'\U0001F600'; c < U'\U0001F600' + 11; ++c) text::appendUTF8(emoji, c);
  EXPECT_EQ(AppDriver::typingChunks(emoji).size(), 2u);
  EXPECT_EQ(AppDriver::typingChunks(emoji)[0].size(), 40u);
}

// A key typed again goes in a key event of its own, after the app has handled the keys before it
// and a person's pause, and the app is asked once more: so an app that ignores a key while it
// still shows it pressed gets it. Characters that share only some bytes are not the same key.
TEST_F(AppActions, AKeyTypedAgainWaitsForTheAppAndAPause) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"9*9=", {"9*", "9="}},
      {"9*8=", {"9*8="}},
      {"aa", {"a", "a"}},
      {"\u00e9\u00e8", {"\u00e9\u00e8"}},  // two-byte sequences sharing their lead byte
      {"\u00e9x\u00e9", {"\u00e9x", "\u00e9"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(AppDriver::typingChunks(text), expected);
  }
  (void)look();
  auto [typed, waited] = timed(*clock, [&] { return act(Action{Action::Type{"9*9="}}); });
  typed.get();
  const auto k = keys();
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(k[0].text, "9*");
  EXPECT_EQ(k[2].text, "9=");
  // Two asks between the first key event's release and the second's press, and one after all.
  const std::vector<size_t> asks = desktop->handledWaits();
  ASSERT_GE(asks.size(), 3u);
  EXPECT_EQ(asks[0], asks[1]);
  const auto posted = desktop->posted();
  const auto keysBefore = std::count_if(posted.begin(), posted.begin() + static_cast<std::ptrdiff_t>(asks[0]),
                                        [](const auto& p) { return std::holds_alternative<KeyEvent>(p.event); });
  EXPECT_EQ(keysBefore, 2);
  EXPECT_GE(waited, AppDriver::retypeWait);
}

// A key event cut at its length holds keys typed just before in the event before it, and not
// only as its first key: the app is waited for before it too.
TEST_F(AppActions, AKeyTypedAgainAcrossAFullKeyEventWaitsToo) {
  const std::string full = "abcdefghijklmnopqrst";  // 20 units, one whole event
  ASSERT_EQ(AppDriver::typingChunks(full + "ut"), (std::vector<std::string>{full, "ut"}));
  (void)look();
  auto [typed, waited] = timed(*clock, [&] { return act(Action{Action::Type{full + "ut"}}); });
  typed.get();
  const auto k = keys();
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(k[2].text, "ut");
  // Asked between the first event's release and the second's press.
  const std::vector<size_t> asks = desktop->handledWaits();
  ASSERT_GE(asks.size(), 3u);
  EXPECT_EQ(asks[0], asks[1]);
  const auto posted = desktop->posted();
  EXPECT_EQ(std::count_if(posted.begin(), posted.begin() + static_cast<std::ptrdiff_t>(asks[0]),
                          [](const auto& p) { return std::holds_alternative<KeyEvent>(p.event); }),
            2);
  EXPECT_GE(waited, AppDriver::retypeWait);
}

TEST_F(AppActions, TypingIntoAFieldAppendsItsValue) {
  const Screen first = look();
  auto [answer, waited] = act(Action{Action::Type{" and eggs"}}, idTarget(first, "Subject"));
  EXPECT_EQ(field->text("AXValue"), "milk and eggs");
  EXPECT_TRUE(keys().empty());
  bool found = false;
  for (const Element& e : answer.elements)
    if (e.label == "Subject") found = e.value == "milk and eggs";
  EXPECT_TRUE(found);
}

TEST_F(AppActions, AFieldThatRefusesTheValue) {
  field->onSet("AXValue", [](const AXValue&) { return AXError::success; });  // accepts, keeps "milk"
  const Screen first = look();
  EXPECT_EQ(refusal(Action{Action::Type{"d"}}, idTarget(first, "Subject")), VerbError(Why::locked, "needs_front"));
  // The look reads the window twice (once more after its picture: its changes are not followed).
  EXPECT_EQ(field->reads("AXValue"), 2 /* the look */ + 1 /* the old value */ + 16 /* verification */);
  EXPECT_TRUE(keys().empty());

  // In front mode it is focused and typed into instead.
  settings->setDriveMode(DriveMode::front);
  (void)act(Action{Action::Type{"d"}}, idTarget(first, "Subject"));
  EXPECT_EQ(field->writes("AXFocused").size(), 1u);
  ASSERT_EQ(keys().size(), 2u);
  EXPECT_EQ(keys()[0].text, "d");
}

TEST_F(AppActions, AppendWaitsAfterPressingAndVerifiesUpTo16Times) {
  field->action("AXPress");
  auto handle = std::static_pointer_cast<platform::AXElement>(field);
  auto [good, goodWait] = timed(*clock, [&] { return driver->append("!", handle, CancelToken()); });
  EXPECT_TRUE(good.get());
  EXPECT_EQ(ms(goodWait), 100);
  EXPECT_EQ(field->text("AXValue"), "milk!");

  field->onSet("AXValue", [](const AXValue&) { return AXError::success; });
  auto [bad, badWait] = timed(*clock, [&] { return driver->append("?", handle, CancelToken()); });
  EXPECT_FALSE(bad.get());
  EXPECT_EQ(ms(badWait), 100 + 16 * 50);

  // A field that cannot be set, a secure field, a value that is a number: false at once.
  EXPECT_FALSE(driver->append("x", std::static_pointer_cast<platform::AXElement>(secret), CancelToken()));
  EXPECT_FALSE(driver->append("x", std::static_pointer_cast<platform::AXElement>(send), CancelToken()));
  auto number = MemoryElement::make("AXTextField");
  number->set("AXValue", AXNumber{3}).settable("AXValue");
  EXPECT_FALSE(driver->append("x", std::static_pointer_cast<platform::AXElement>(number), CancelToken()));
}

TEST_F(AppActions, TypingIntoASecureField) {
  const Screen first = look();
  EXPECT_EQ(refusal(Action{Action::Type{"pw"}}, idTarget(first, "Password")), VerbError(Why::locked, "needs_front"));
  EXPECT_TRUE(secret->writes("AXValue").empty());
  settings->setDriveMode(DriveMode::front);
  (void)act(Action{Action::Type{"pw"}}, idTarget(first, "Password"));
  EXPECT_TRUE(secret->writes("AXValue").empty());  // never through its value
  EXPECT_EQ(secret->writes("AXFocused").size(), 1u);
  EXPECT_EQ(keys().size(), 2u);
}

TEST_F(AppActions, TypingAtAPointFindsTheFieldUpToFiveLevelsUp) {
  // A field holding a chain of groups with a label at the bottom.
  auto outer = window->add(MemoryElement::make("AXTextField", "Notes body"));
  outer->frame(400, 300, 200, 100).set("AXValue", "").settable("AXValue");
  auto node = outer;
  for (int i = 0; i < 4; ++i) {
    node = node->add(MemoryElement::make("AXGroup"));
    node->frame(400, 300, 200, 100);
  }
  node->add(MemoryElement::make("AXStaticText", "hint"))->frame(410, 310, 50, 20);
  desktop->captureAllowed = false;  // one look unit per point
  (void)look();
  const double s = 1;
  (void)act(Action{Action::Type{"hello"}}, Target{Point{(415 - 100) * s, (315 - 50) * s}});
  EXPECT_EQ(outer->text("AXValue"), "hello");  // the label, 4 groups, the field: six elements
  EXPECT_TRUE(mice().empty());

  // One level deeper and the field is out of reach: the point is clicked and the text typed.
  auto deeper = MemoryElement::make("AXTextField", "Deep");
  deeper->frame(100, 500, 300, 100).set("AXValue", "").settable("AXValue");
  window->add(deeper);
  auto n = deeper;
  for (int i = 0; i < 5; ++i) {
    n = n->add(MemoryElement::make("AXGroup"));
    n->frame(100, 500, 300, 100);
  }
  n->add(MemoryElement::make("AXStaticText", "deep hint"))->frame(110, 510, 50, 20);
  (void)look();
  desktop->clearPosted();
  (void)act(Action{Action::Type{"x"}}, Target{Point{(115 - 100) * s, (515 - 50) * s}});
  EXPECT_EQ(deeper->text("AXValue"), "");
  ASSERT_EQ(mice().size(), 2u);
  EXPECT_EQ(mice()[0].kind, MouseEvent::Kind::leftDown);
  EXPECT_EQ(mice()[0].at, (ScreenPoint{115, 515}));
  EXPECT_EQ(keys().size(), 2u);
}

// --- key chords ---

TEST_F(AppActions, ChordsInBackgroundMode) {
  (void)look();
  EXPECT_EQ(refusal(Action{Action::Key{"Control+c"}}), VerbError(Why::locked, "needs_front"));
  EXPECT_EQ(refusal(Action{Action::Key{"Meta+v"}}), VerbError(Why::locked, "needs_front"));
  EXPECT_TRUE(keys().empty());
  (void)act(Action{Action::Key{"Shift+a"}});
  (void)act(Action{Action::Key{"Enter"}});
  const auto k = keys();
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(k[0], (KeyEvent{true, 0, "", platform::modifierShift}));
  EXPECT_EQ(k[1], (KeyEvent{false, 0, "", platform::modifierShift}));
  EXPECT_EQ(k[2], (KeyEvent{true, 36, "", 0}));
  EXPECT_EQ(k[3], (KeyEvent{false, 36, "", 0}));
  EXPECT_EQ(refusal(Action{Action::Key{"Alt+a"}}), VerbError(Why::failed, "bad key"));
}

TEST_F(AppActions, ChordsInFrontModeBringTheAppForwardAndGiveTheFrontBack) {
  desktop->addApp({700, "com.apple.Safari", "Safari", ActivationPolicy::regular});
  desktop->setFrontmost(700);
  settings->setDriveMode(DriveMode::front);
  (void)look();
  auto [answer, waited] = act(Action{Action::Key{"Meta+a"}});
  EXPECT_EQ(keys()[0], (KeyEvent{true, 0, "", platform::modifierCommand}));
  // 350 ms after coming forward, then a still window settles in 350 ms.
  EXPECT_EQ(ms(waited), 700);
  EXPECT_EQ(notes->writes("AXFrontmost").size(), 1u);
  // The front went back to Safari before the answer.
  EXPECT_EQ(desktop->frontmost()->pid, 700);
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  const auto entry = *DriveActLog::Entry::fromJSON(JSONValue::parse(lines[0]));
  EXPECT_EQ(entry.frontBefore, "Safari");
  EXPECT_EQ(entry.frontAfter, "Safari");
  EXPECT_EQ(entry.mode, "front");
}

TEST_F(AppActions, FrontModeGivesTheFrontBackToThisProcessOnTheMainQueue) {
  desktop->addApp({502, "org.example.Vesk", "Vesk", ActivationPolicy::regular});
  desktop->setOwnPID(502);
  desktop->setFrontmost(502);
  settings->setDriveMode(DriveMode::front);
  (void)look();
  (void)act(Action{Action::Type{"x"}});
  EXPECT_EQ(desktop->activations(502), 1);
  EXPECT_EQ(desktop->frontmost()->pid, 502);
}

TEST_F(AppActions, APressDoesNotComeForwardButItsFrontIsGivenBack) {
  desktop->addApp({700, "com.apple.Safari", "Safari", ActivationPolicy::regular});
  desktop->setFrontmost(700);
  settings->setDriveMode(DriveMode::front);
  send->action("AXPress", [this] {
    desktop->setFrontmost(notesPID);  // the press activates Notes
    return AXError::success;
  });
  const Screen first = look();
  (void)act(Action{Action::Press{}}, idTarget(first, "Send"));
  EXPECT_TRUE(notes->writes("AXFrontmost").empty());
  EXPECT_EQ(desktop->frontmost()->pid, 700);
}

TEST_F(AppActions, InBackgroundModeTheFrontIsNeverTouched) {
  desktop->addApp({700, "com.apple.Safari", "Safari", ActivationPolicy::regular});
  desktop->setFrontmost(700);
  (void)look();
  auto [answer, waited] = act(Action{Action::Type{"x"}});
  EXPECT_EQ(ms(waited), 350);
  EXPECT_TRUE(notes->writes("AXFrontmost").empty());
  EXPECT_EQ(desktop->frontmost()->pid, 700);
}

// --- scrolling ---

TEST_F(AppActions, ScrollingDownANonMovingWindowAddsPageDowns) {
  window->frame(100, 50, 400, 300);
  desktop->captureAllowed = false;  // scale 1
  (void)look();
  auto [answer, waited] = act(Action{Action::Scroll{"down", 400}});
  ASSERT_EQ(wheels().size(), 1u);
  EXPECT_EQ(wheels()[0], (ScrollEvent{-400, 0, {300, 200}}));  // the centre of the window
  auto k = keys();
  ASSERT_EQ(k.size(), 2u);  // 400 / 300 rounds to one page
  EXPECT_EQ(k[0].keyCode, 121);
  EXPECT_EQ(ms(waited), 350 + 350);

  desktop->clearPosted();
  (void)act(Action{Action::Scroll{"up", 5000}});
  k = keys();
  ASSERT_EQ(k.size(), 20u);  // ten pages at most
  EXPECT_EQ(k[0].keyCode, 116);
  EXPECT_EQ(wheels()[0].vertical, 5000);
}

TEST_F(AppActions, ScrollingThatMovesTheContentSendsNoPages) {
  (void)look();
  desktop->onPost([this](const MemoryDesktop::Posted& p) {
    if (std::holds_alternative<ScrollEvent>(p.event)) label->set("AXValue", "scrolled");
  });
  (void)act(Action{Action::Scroll{"down", 100.9}}, Target{Point{100, 100}});
  ASSERT_EQ(wheels().size(), 1u);
  EXPECT_EQ(wheels()[0].vertical, -100);
  expectNear(wheels()[0].at, {100 + 100 / 1.6, 50 + 100 / 1.6});
  EXPECT_TRUE(keys().empty());
}

TEST_F(AppActions, SideWaysScrollingNeverPages) {
  (void)look();
  auto [answer, waited] = act(Action{Action::Scroll{"right", 50}});
  ASSERT_EQ(wheels().size(), 1u);
  EXPECT_EQ(wheels()[0].horizontal, -50);
  EXPECT_EQ(wheels()[0].vertical, 0);
  expectNear(wheels()[0].at, {500, 350});
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(ms(waited), 350);  // no wait after the wheel
}

TEST_F(AppActions, ScrollingToAnElementOutsideTheWindow) {
  auto far = window->add(MemoryElement::make("AXButton", "Far below"));
  far->frame(120, 900, 80, 30).action("AXScrollToVisible");
  const Screen first = look();
  (void)act(Action{Action::Scroll{"down", 400}}, idTarget(first, "Far below"));
  EXPECT_EQ(far->performed("AXScrollToVisible"), 1);
  EXPECT_TRUE(wheels().empty());
  EXPECT_TRUE(keys().empty());

  // When scrolling to it fails, the wheel goes at its point.
  far->action("AXScrollToVisible", [] { return AXError::cannotComplete; });
  (void)act(Action{Action::Scroll{"down", 400}}, idTarget(first, "Far below"));
  ASSERT_EQ(wheels().size(), 1u);
  expectNear(wheels()[0].at, {160, 915});
}

// --- press and hover ---

TEST_F(AppActions, PressThroughAccessibilityElseAClick) {
  const Screen first = look();
  (void)act(Action{Action::Press{}}, idTarget(first, "Send"));
  EXPECT_EQ(send->performed("AXPress"), 1);
  EXPECT_TRUE(mice().empty());

  send->action("AXPress", [] { return AXError::cannotComplete; });
  (void)act(Action{Action::Press{}}, idTarget(first, "Send"));
  ASSERT_EQ(mice().size(), 2u);
  expectNear(mice()[0].at, {160, 75});  // the element's centre
  EXPECT_EQ(mice()[1].kind, MouseEvent::Kind::leftUp);
}

TEST_F(AppActions, InputThatDoesNotReachTheAppFailsTheAction) {
  const Screen first = look();
  send->action("AXPress", [] { return AXError::cannotComplete; });
  desktop->postingWorks = false;  // another window takes the input at the point, or the app has none
  struct Case {
    Action action;
    std::optional<Target> target;
    VerbError error;
  };
  for (const Case& c : {Case{Action{Action::Press{}}, idTarget(first, "Send"), VerbError(Why::failed, "covered")},
                        Case{Action{Action::Press{}}, Target{Point{10, 10}}, VerbError(Why::failed, "covered")},
                        Case{Action{Action::Hover{}}, Target{Point{10, 10}}, VerbError(Why::failed, "covered")},
                        Case{Action{Action::Scroll{"down", 100}}, std::nullopt, VerbError(Why::failed, "covered")},
                        Case{Action{Action::Type{"hi"}}, std::nullopt, VerbError(Why::failed, "keys_not_delivered")},
                        Case{Action{Action::Key{"Enter"}}, std::nullopt, VerbError(Why::failed, "keys_not_delivered")}})
    EXPECT_EQ(refusal(c.action, c.target), c.error) << c.action.kind();
  EXPECT_TRUE(desktop->posted().empty());
}

TEST_F(AppActions, AnActionThatMakesTheAppQuitAnswersWithItsOutcome) {
  // An app that is still running without a window is no outcome: the look's refusal stands.
  Screen before = look();
  send->action("AXPress", [&] {
    desktop->closeWindows(notesPID);
    return AXError::success;
  });
  EXPECT_EQ(refusal(Action{Action::Press{}}, idTarget(before, "Send")), VerbError(Why::notFound, "no window"));

  desktop->addWindow(notesPID, window, 7);
  before = look();
  send->action("AXPress", [&] {
    desktop->quit(notesPID);
    return AXError::success;
  });
  const Screen after = act(Action{Action::Press{}}, idTarget(before, "Send")).first;
  EXPECT_EQ(send->performed("AXPress"), 2);
  EXPECT_EQ(after.app, "Notes");
  EXPECT_TRUE(after.elements.empty());
  EXPECT_FALSE(after.image);
}

TEST_F(AppActions, PressAtAPointFindsThePressableElement) {
  auto inner = send->add(MemoryElement::make("AXImage"));
  inner->frame(130, 65, 10, 10);
  (void)look();
  (void)act(Action{Action::Press{}}, Target{Point{(135 - 100) * 1.6, (70 - 50) * 1.6}});
  EXPECT_EQ(send->performed("AXPress"), 1);
  EXPECT_TRUE(mice().empty());
  EXPECT_EQ(refusal(Action{Action::Press{}}), VerbError(Why::failed, "press needs a target"));
}

TEST_F(AppActions, APressThatWouldRevealAPasswordIsRefused) {
  auto eye = window->add(MemoryElement::make("AXButton", "Show password"));
  eye->frame(425, 140, 20, 24).action("AXPress");
  const Screen first = look();
  EXPECT_EQ(refusal(Action{Action::Press{}}, idTarget(first, "Show password")),
            VerbError(Why::locked, "reveals_password"));
  // A point in the eye zone right of the field too.
  EXPECT_EQ(refusal(Action{Action::Press{}}, Target{Point{(430 - 100) * 1.6, (150 - 50) * 1.6}}),
            VerbError(Why::locked, "reveals_password"));
  EXPECT_EQ(eye->performed("AXPress"), 0);
  EXPECT_TRUE(desktop->posted().empty());
}

// A secure field the look leaves out (past the node budget) has its eye zone too.
TEST_F(AppActions, APressBesideAnUnlistedPasswordFieldIsRefused) {
  const auto list = window->add(MemoryElement::make("AXGroup"));
  for (int i = 0; i < AppDriver::treeBudget; ++i) list->add(MemoryElement::make("AXStaticText", "row"));
  auto far = window->add(MemoryElement::make("AXTextField", "Code"));
  far->frame(120, 500, 300, 24).set("AXSubrole", "AXSecureTextField");
  auto eye = window->add(MemoryElement::make("AXButton", "Eye"));
  eye->frame(425, 500, 20, 24).action("AXPress");
  (void)look();
  EXPECT_EQ(refusal(Action{Action::Press{}}, Target{Point{(430 - 100) * 1.6, (510 - 50) * 1.6}}),
            VerbError(Why::locked, "reveals_password"));
  EXPECT_EQ(eye->performed("AXPress"), 0);
  EXPECT_TRUE(desktop->posted().empty());
}

TEST_F(AppActions, HoverMovesThePointer) {
  (void)look();
  EXPECT_EQ(refusal(Action{Action::Hover{}}), VerbError(Why::failed, "hover needs a target"));
  (void)act(Action{Action::Hover{}}, Target{Point{100, 50}});
  ASSERT_EQ(mice().size(), 1u);
  EXPECT_EQ(mice()[0].kind, MouseEvent::Kind::moved);
  expectNear(mice()[0].at, {100 + 100 / 1.6, 50 + 50 / 1.6});
}

TEST_F(AppActions, APointOutsideTheImageIsNotRefused) {
  (void)look();
  (void)act(Action{Action::Hover{}}, Target{Point{-16, 3200}});
  expectNear(mice()[0].at, {90, 2050});
}

TEST_F(AppActions, WithoutAnEventSourceEventsStillGo) {
  desktop->sourcesWork = false;
  (void)look();
  (void)act(Action{Action::Key{"Tab"}});
  ASSERT_EQ(desktop->posted().size(), 2u);
  EXPECT_FALSE(desktop->posted()[0].withSource);
}

}  // namespace
}  // namespace vesk::testing
