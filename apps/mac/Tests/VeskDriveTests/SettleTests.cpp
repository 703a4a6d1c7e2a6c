// Settling after an app action, and the window signature.

// GCC 12 at -O1 with the sanitizers takes a moved AXValue built from a point or a Boolean for one
// holding a vector that "may be used uninitialized": a false positive of its variant analysis
// (the AT-SPI reader meets the same one).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "VeskDriveTests/AppDriverHarness.hpp"

namespace vesk::testing {
namespace {

using platform::AXOtherValue;

class Settle : public AppDriverTest {
 protected:
  // How often the window's tree was read (one signature or look each).
  int reads() { return window->reads("AXRole"); }
};

TEST_F(Settle, AStillWindowSettlesAfterTheFirstPoll) {
  (void)look();
  const int before = reads();
  auto [answer, waited] = act(Action{Action::Key{"Tab"}});
  EXPECT_EQ(ms(waited), 350);
  // Two signatures and the answer look, which reads the window again after its picture, since
  // its changes are not followed.
  EXPECT_EQ(reads() - before, 2 + 2);
}

TEST_F(Settle, AWindowThatNeverStopsChangingEndsAtTheLimit) {
  (void)look();
  auto counter = std::make_shared<std::atomic<int>>(0);
  label->dynamic("AXValue", [counter]() -> AXResult<AXValue> { return AXValue(std::to_string(++*counter)); });
  const int before = reads();
  auto [answer, waited] = act(Action{Action::Key{"Tab"}});
  EXPECT_EQ(ms(waited), 200 + 15 * 150);  // 2.45 s, then the look, without error
  EXPECT_EQ(reads() - before, 15 + 2);    // 15 signatures and the answer look's two reads
  EXPECT_EQ(answer.app, "Notes");
}

TEST_F(Settle, AWindowThatStopsChangingSettlesWhenItDoes) {
  (void)look();
  auto counter = std::make_shared<std::atomic<int>>(0);
  label->dynamic("AXValue", [counter]() -> AXResult<AXValue> {
    return AXValue(std::to_string(std::min(++*counter, 3)));
  });
  auto [answer, waited] = act(Action{Action::Key{"Tab"}});
  // Signatures 1, 2, 3, 3: equal at the third poll.
  EXPECT_EQ(ms(waited), 200 + 3 * 150);
}

TEST_F(Settle, MovesAndFocusAloneAreNoChange) {
  (void)look();
  auto flip = std::make_shared<std::atomic<int>>(0);
  send->dynamic("AXPosition", [flip]() -> AXResult<AXValue> { return AXValue(ScreenPoint{double(++*flip), 0}); });
  field->dynamic("AXFocused", [flip]() -> AXResult<AXValue> { return AXValue(*flip % 2 == 0); });
  auto [answer, waited] = act(Action{Action::Key{"Tab"}});
  EXPECT_EQ(ms(waited), 350);
}

TEST_F(Settle, AWindowThatClosesEndsSettleAtTheNextSignature) {
  (void)look();
  send->action("AXPress", [this] {
    desktop->closeWindows(notesPID);
    return AXError::success;
  });
  auto [future, waited] = timed(*clock, [&] {
    return driver->act("Notes", Target{Target::Id{AXMap::id("AXWindow/AXButton[0]")}}, Action{Action::Press{}});
  });
  // The first signature finds no window: settle ends at once; the answer look fails.
  EXPECT_EQ(ms(waited), 200);
  try {
    future.get();
    FAIL();
  } catch (const VerbError& e) {
    EXPECT_EQ(e, VerbError(Why::notFound, "no window"));
  }
}

// Where the app's change notices are followed, a poll with no notice since the last one reads no
// signature: a still window settles without reading any, and a window that changes for a while
// settles when it would have without notices, with one read fewer.
TEST_F(Settle, FollowedChangeNoticesSpareReadsAndKeepTheOutcome) {
  struct Case {
    bool followed;
    bool changing;  // for 600 ms after the action: its value and its notices count the 100 ms
    int waitedMs;
    int signatures;
  };
  for (const Case c : {Case{false, false, 350, 2}, Case{true, false, 350, 0}, Case{false, true, 800, 5},
                       Case{true, true, 800, 4}}) {
    SCOPED_TRACE(std::string(c.followed ? "followed" : "not followed") + (c.changing ? ", changing" : ", still"));
    auto start = std::make_shared<std::atomic<MonoTime>>(clock->now());
    auto tenths = [clock = clock, start, changing = c.changing] {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start->load());
      return changing ? std::min<int64_t>(elapsed.count() / 100, 6) : 0;
    };
    label->dynamic("AXValue", [tenths]() -> AXResult<AXValue> { return AXValue(std::to_string(tenths())); });
    desktop->followChanges(c.followed ? std::function<uint64_t(int32_t)>([tenths](int32_t) { return tenths(); })
                                      : nullptr);
    (void)look();
    const int before = reads();
    start->store(clock->now());
    auto [answer, waited] = act(Action{Action::Key{"Tab"}});
    EXPECT_EQ(ms(waited), c.waitedMs);
    // And the answer look: one read where a still window tells no change, else two.
    EXPECT_EQ(reads() - before, c.signatures + (c.followed ? 1 : 2));
  }
}

TEST_F(Settle, ACancelledActionPassesThroughWithoutWaiting) {
  (void)look();
  auto counter = std::make_shared<std::atomic<int>>(0);
  label->dynamic("AXValue", [counter]() -> AXResult<AXValue> { return AXValue(std::to_string(++*counter)); });
  CancelToken token;
  token.cancel();
  auto [future, waited] = timed(*clock, [&] { return driver->act("Notes", std::nullopt, Action{Action::Key{"Tab"}}, token); });
  EXPECT_EQ(future.get().app, "Notes");
  EXPECT_EQ(ms(waited), 0);
}

TEST_F(Settle, SignatureFollowsIdsLabelsAndValues) {
  const auto first = driver->signature(notesPID);
  ASSERT_TRUE(first);
  EXPECT_EQ(driver->signature(notesPID), first);
  label->set("AXValue", "Saved!");
  const auto changed = driver->signature(notesPID);
  EXPECT_NE(changed, first);
  // An absent value and an empty one differ.
  label->set("AXTitle", "x");  // keeps it an element without a value
  label->set("AXValue", AXOtherValue{"AXDate"});
  const auto absent = driver->signature(notesPID);
  label->set("AXValue", "");
  const auto empty = driver->signature(notesPID);
  EXPECT_NE(empty, absent);
  // Moving text from the label into the value is a change too.
  label->set("AXTitle", "ab");
  label->set("AXValue", "c");
  const auto one = driver->signature(notesPID);
  label->set("AXTitle", "a");
  label->set("AXValue", "bc");
  EXPECT_NE(driver->signature(notesPID), one);
  desktop->closeWindows(notesPID);
  EXPECT_EQ(driver->signature(notesPID), std::nullopt);
}

}  // namespace
}  // namespace vesk::testing
