// The page object against a scripted tab: the look's calls and the elements it builds, typing
// and keys, settling and the effect. The real browser is in PageLookTests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/Desktop/JPEG.hpp"
#include "Platform/Encoding.hpp"
#include "TestSupport/LookPicture.hpp"
#include "TestSupport/VerbErrors.hpp"
#include "VeskDriveTests/ScriptedTab.hpp"
#include "VeskDrive/Browser/CDPPage.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedTab;
using testing::inVirtualTime;

// ---------------------------------------------------------------------------------------------
// Building blocks of DevTools results

JSONValue axNode(const std::string& id, const std::string& role, int backend, JSONValue name = nullptr,
                 JSONArray properties = {}) {
  // Fills in the fields of one accessibility node. The backend number is what ties it to a node of
  // the snapshot built below and gives the element its id, so backend 5 comes out as "n5".
  JSONObject node;
  node.set("nodeId", id);
  node.set("role", JSONValue::object({{"type", "role"}, {"value", role}}));
  // A null name leaves the member out altogether, while an empty string gives a name whose value
  // is "". Tests rely on both forms: settling tells them apart, and a button may have either.
  if (!name.isNull()) node.set("name", JSONValue::object({{"type", "computedString"}, {"value", name}}));
  node.set("properties", JSONValue(std::move(properties)));
  node.set("backendDOMNodeId", backend);
  return JSONValue(std::move(node));
}

// The value sits two levels down, inside an object of its own, so a boolean true and the string
// "true" stay different values. The checked tests depend on that difference.
JSONValue property(const std::string& name, JSONValue value) {
  return JSONValue::object({{"name", name}, {"value", JSONValue::object({{"type", "x"}, {"value", value}})}});
}

// The node is taken by value, so the caller's copy is left alone. It must hold an object. An
// existing member is replaced, which lets a test put the string "7" where axNode had put a number.
JSONValue withMember(JSONValue node, const std::string& key, JSONValue value) {
  node.asObject()->set(key, std::move(value));
  return node;
}

// Wraps the nodes as a full-tree answer and keeps their order. The element tests use that order,
// or depart from it through child links, to show where the reading order comes from.
JSONValue tree(JSONArray nodes) { return JSONValue::object({{"nodes", JSONValue(std::move(nodes))}}); }

// A DOM snapshot of nodes, each with its backend id, attributes (name, value pairs) and bounds in
// device pixels (none: no layout).
struct SnapNode {
  int backend;
  std::vector<std::pair<std::string, std::string>> attributes{};
  // The default box lies inside the 1280 by 800 image, so a node written as just {5} counts as
  // visible. A test that wants a node without layout has to pass std::nullopt.
  std::optional<std::array<double, 4>> bounds = std::array<double, 4>{0, 0, 10, 10};
};

// Builds the snapshot's column layout: parallel arrays for the nodes, and a string table that the
// attributes point into. A node 7 with type "text" gives strings ["type", "text"], backend ids
// [7], attributes [[0, 1]], layout positions [0] and bounds [[0, 0, 10, 10]].
JSONValue snapshot(const std::vector<SnapNode>& nodes) {
  JSONArray strings, backendIDs, attributes, nodeIndex, bounds;
  // Appends without looking for an equal string, so the index returned is that of the entry just
  // added. Nodes without attributes therefore leave the table empty, which the date and colour
  // test uses to number its own strings from 0.
  auto index = [&](const std::string& s) {
    strings.push_back(s);
    return static_cast<int>(strings.size() - 1);
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    backendIDs.push_back(nodes[i].backend);
    JSONArray pairs;
    for (const auto& [name, value] : nodes[i].attributes) {
      pairs.push_back(index(name));
      pairs.push_back(index(value));
    }
    attributes.push_back(JSONValue(std::move(pairs)));
    if (nodes[i].bounds) {
      // The layout refers to a node by its position in the list, not by its backend id. A node
      // without bounds gets no layout entry, so from there on layout rows and node positions no
      // longer line up.
      nodeIndex.push_back(static_cast<int>(i));
      const auto& b = *nodes[i].bounds;
      bounds.push_back(JSONValue::array({b[0], b[1], b[2], b[3]}));
    }
  }
  return JSONValue::object({
      {"strings", JSONValue(std::move(strings))},
      {"documents", JSONValue::array({JSONValue::object({
                        {"nodes", JSONValue::object({{"backendNodeId", JSONValue(std::move(backendIDs))},
                                                     {"attributes", JSONValue(std::move(attributes))}})},
                        {"layout", JSONValue::object({{"nodeIndex", JSONValue(std::move(nodeIndex))},
                                                      {"bounds", JSONValue(std::move(bounds))}})},
                    })})},
  });
}

// The ratio of the device width to the CSS width is the page's density: 2000 over 1000 gives 2. A
// device width of zero or less is replaced by the CSS width, so the default density is 1.
JSONValue metrics(double width, double height, double pageX = 0, double pageY = 0, double deviceWidth = 0) {
  return JSONValue::object({
      {"cssVisualViewport", JSONValue::object({{"pageX", pageX}, {"pageY", pageY}, {"clientWidth", width},
                                               {"clientHeight", height}})},
      {"visualViewport", JSONValue::object({{"clientWidth", deviceWidth > 0 ? deviceWidth : width}})},
  });
}

// The index is passed on unchecked, so that tests can point it before the first entry or past the
// last one.
JSONValue history(int current, JSONArray entries) {
  return JSONValue::object({{"currentIndex", current}, {"entries", JSONValue(std::move(entries))}});
}

JSONValue entry(const std::string& url, const std::string& title) {
  return JSONValue::object({{"url", url}, {"title", title}});
}

std::vector<Element> build(const JSONValue& ax, const JSONValue& snap, double scale = 1, double pageX = 0,
                           double pageY = 0, double deviceScale = 1) {
  // The argument order differs between the two: here the scale comes first, because most tests
  // change nothing else, while elements takes the page offset before it. The image is fixed at
  // 1280 by 800, the size the visibility tests use for their edges.
  return CDPPage::elements(ax, snap, pageX, pageY, scale, 1280, 800, deviceScale);
}

class PageTest : public ::testing::Test {
 protected:
  // A tab with a plain look: one button, the image "IMG" and the given metrics.
  void scriptLook(JSONValue layout = metrics(1280, 800)) {
    // Scripts an answer for each of the five methods a look calls. The tree and the snapshot both
    // name backend 5, and that match is what makes the button an element. Calling this again
    // replaces the answers, but the tab's record of earlier calls goes on growing.
    tab.on("Page.getLayoutMetrics", std::move(layout));
    tab.on("Page.captureScreenshot", JSONValue::object({{"data", encoding::base64Encode("IMG")}}));
    tab.on("Accessibility.getFullAXTree", tree({axNode("1", "button", 5, "OK")}));
    tab.on("DOMSnapshot.captureSnapshot", snapshot({{5}}));
    tab.on("Page.getNavigationHistory", history(0, {entry("https://a.example/", "A")}));
  }

  // The order of these three members matters: the tab is built on the clock, and the page on the
  // tab's send function and the same clock. Destruction runs the other way, so the page goes
  // before the tab it sends through.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  ScriptedTab tab{clock};
  CDPPage page{tab.send(), clock};
};

// ---------------------------------------------------------------------------------------------
// The look

TEST_F(PageTest, ALookReadsThePageBeforeAndAfterItsScreenshotAndStoresItself) {
  scriptLook();
  const Screen look = page.look(false);
  // Before the screenshot only the snapshot, which is all the guard needs, is read.
  EXPECT_EQ(tab.methods(), (std::vector<std::string>{"Page.getLayoutMetrics", "DOMSnapshot.captureSnapshot",
                                                     "Page.captureScreenshot", "DOMSnapshot.captureSnapshot",
                                                     "Accessibility.getFullAXTree", "Page.getNavigationHistory"}));
  // The one computed style asked for is the one that draws text as dots or discs, so a field
  // masked by style rather than by its type can be told from the snapshot.
  EXPECT_EQ(tab.params("DOMSnapshot.captureSnapshot")[0],
            JSONValue::object({{"computedStyles", JSONValue::array({"-webkit-text-security"})}}));
  EXPECT_EQ(look.image, "IMG");
  EXPECT_EQ(look.imageType, "jpeg");
  EXPECT_EQ(look.width, 1280);
  EXPECT_EQ(look.height, 800);
  EXPECT_EQ(look.url, "https://a.example/");
  EXPECT_EQ(look.title, "A");
  ASSERT_EQ(look.elements.size(), 1u);
  EXPECT_EQ(look.elements[0].id, "n5");
  // The look handed to the caller and the one the page keeps must be equal in full, image and
  // elements included.
  EXPECT_EQ(page.last(), look);
  EXPECT_EQ(page.scale(), 1.0);
  // These fields stay unset after a plain look of a page without password fields.
  EXPECT_FALSE(look.tab || look.effect || look.selected || look.app || look.withheld);
}

TEST_F(PageTest, TheScreenshotClipFollowsTheViewportAndItsDensity) {
  // A width of 2560 is brought down to 1280, which gives the scale 0.5, and the height follows:
  // 1600 * 0.5 = 800. The clip itself stays in CSS pixels and starts at the scroll position (10,
  // 20).
  scriptLook(metrics(2560, 1600, 10, 20));
  Screen look = page.look(true);
  EXPECT_EQ(tab.params("Page.captureScreenshot")[0],
            JSONValue::object({{"format", "png"}, {"captureBeyondViewport", false},
                               {"clip", JSONValue::object({{"x", 10}, {"y", 20}, {"width", 2560}, {"height", 1600},
                                                           {"scale", 0.5}})}}));
  EXPECT_EQ(look.imageType, "png");
  EXPECT_EQ(look.width, 1280);
  EXPECT_EQ(look.height, 800);
  EXPECT_EQ(page.scale(), 0.5);

  // Twice as many device pixels as CSS pixels: the clip asks for half the scale.
  scriptLook(metrics(1000, 700, 0, 0, 2000));
  // The width of 1000 fits, so the look keeps its CSS size of 1000 by 700. The clip's scale is 1
  // divided by the density of 2000 / 1000, which is 0.5. Without that division the picture would
  // come out twice as wide as the look says it is.
  look = page.look(false);
  // Index 1, because the tab still has the first look's screenshot call at index 0.
  const JSONValue shot = tab.params("Page.captureScreenshot")[1];
  // A quality goes with the JPEG request. The PNG request above is compared whole and has none.
  EXPECT_EQ(*shot["quality"], JSONValue(60));
  EXPECT_EQ(*(*shot["clip"])["scale"], JSONValue(0.5));
  EXPECT_EQ(look.width, 1000);
  EXPECT_EQ(look.height, 700);
}

// Sizes no page can give, from a misbehaving browser or extension: the look still has a size.
TEST_F(PageTest, AViewportOfAbsurdSizeIsHeldToOneAWindowCanHave) {
  // The pairs put a huge or negative number in each dimension in turn. Converting such a double
  // straight to int would be undefined behaviour, so the limits have to be applied while the size
  // is still a double.
  for (const auto& [width, height] : {std::pair(-1e300, 1e300), std::pair(1e300, -1e300), std::pair(-5.0, -7.0)}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    scriptLook(metrics(width, height, 0, 0, -1e300));
    const Screen look = page.look(false);
    EXPECT_GE(look.width, 0);
    // The width is held to the 1280 pixels of an ordinary look. The height has a far larger limit,
    // since a tall page area is not scaled down to fit 800.
    EXPECT_LE(look.width, 1280);
    EXPECT_GE(look.height, 0);
    EXPECT_LE(look.height, 1'000'000);
  }
}

TEST_F(PageTest, MissingMetricsGiveA1280By800LookAtScaleOne) {
  // The viewport is a string instead of an object and the device viewport is absent, so neither
  // the size nor the density can be read and the defaults have to step in for both.
  scriptLook(JSONValue::object({{"cssVisualViewport", "no"}}));
  const Screen look = page.look(false);
  EXPECT_EQ(look.width, 1280);
  EXPECT_EQ(look.height, 800);
  EXPECT_EQ(*(*tab.params("Page.captureScreenshot")[0]["clip"])["scale"], JSONValue(1.0));
}

TEST_F(PageTest, AScreenshotWithoutUsableDataGivesALookWithoutAnImage) {
  scriptLook();
  // Three ways to have no picture: no data member at all (the null case), a number in its place,
  // and text that does not decode. None of them may end the look, because the elements come from
  // other calls.
  for (const JSONValue& data : {JSONValue(nullptr), JSONValue(5), JSONValue("@@not base64@@")}) {
    tab.on("Page.captureScreenshot", data.isNull() ? JSONValue::object() : JSONValue::object({{"data", data}}));
    const Screen look = page.look(false);
    EXPECT_FALSE(look.image) << data.write();
    EXPECT_EQ(look.elements.size(), 1u);
  }
}

TEST_F(PageTest, TheTitleLosesTheProductPrefixAndAFailedHistoryGivesNoUrlOrTitle) {
  scriptLook();
  tab.on("Page.getNavigationHistory", history(1, {entry("https://a.example/", "A"),
                                                  entry("https://b.example/", "Vesk \u00B7 Inbox")}));
  Screen look = page.look(false);
  EXPECT_EQ(look.url, "https://b.example/");
  EXPECT_EQ(look.title, "Inbox");

  // The same words at the end of a title stay: what is cut is a prefix, not each occurrence.
  tab.on("Page.getNavigationHistory", history(0, {entry("https://a.example/", "Inbox \u00B7 Vesk \u00B7 ")}));
  EXPECT_EQ(page.look(false).title, "Inbox \u00B7 Vesk \u00B7 ");

  // The three histories have an index past the end, a negative index and no entries. The url and
  // the title come from the same entry, so both are left unset rather than one of them guessed.
  for (const JSONValue& h : {history(1, {entry("https://a.example/", "A")}), history(-1, {entry("u", "t")}),
                             JSONValue::object({{"currentIndex", 0}})}) {
    tab.on("Page.getNavigationHistory", h);
    look = page.look(false);
    EXPECT_FALSE(look.url || look.title) << h.write();
  }

  // The history is the one call whose failure a look survives. It supplies just the url and the
  // title, and the elements read beside it are still good.
  tab.on("Page.getNavigationHistory", [](const JSONValue&) -> JSONValue { throw VerbError(Why::failed, "gone"); });
  look = page.look(false);
  EXPECT_FALSE(look.url || look.title);
  EXPECT_EQ(look.elements.size(), 1u);
}

TEST_F(PageTest, AFailedCallEndsTheLookAndKeepsTheLastOne) {
  scriptLook();
  const Screen first = page.look(false);
  // The snapshot is the second call of a look, so this one stops early. The error reaches the
  // caller unchanged, and since the look is stored at its end, the previous one is still the last.
  tab.on("DOMSnapshot.captureSnapshot", [](const JSONValue&) -> JSONValue { throw VerbError(Why::failed, "boom"); });
  EXPECT_EQ(testing::errorOf([&] { page.look(false); }), VerbError(Why::failed, "boom"));
  EXPECT_EQ(page.last(), first);
}

// A tab that holds every answer until the test gives it: what the page sent before it waited
// shows, and the answers may come back in any order.
class HeldAnswersTab {
 public:
  CDPPage::Send send() {
    // The function captures this object, so the tab must outlive the page that sends through it. A
    // refused method throws before it is recorded, so it does not show among the calls sent.
    return [this](const std::string& method, const JSONValue&) {
      std::lock_guard lock(mutex_);
      if (method == unsendable_) throw VerbError(Why::failed, method + " could not be sent");
      // The promise is shared between the record, from which the test answers it, and the future
      // given to the page. It stays unset until the test calls answer or fail.
      auto promise = std::make_shared<Promise<JSONValue>>();
      held_.emplace_back(method, promise);
      sent_.notify_all();
      return promise->future();
    };
  }
  // Waits up to ten seconds until `count` calls were sent; gives the methods sent by then.
  std::vector<std::string> waitForCalls(size_t count) {
    // On a timeout this returns what there is instead of failing, so the caller has to check the
    // number. It may also give more calls than asked for. With a count already reached it returns
    // at once, which makes it a plain reading of the record.
    std::unique_lock lock(mutex_);
    // Answered calls stay in the record with an empty promise, so the count covers the calls sent
    // so far and not just those still waiting.
    sent_.wait_for(lock, 10s, [&] { return held_.size() >= count; });
    std::vector<std::string> methods;
    for (const auto& [method, promise] : held_) methods.push_back(method);
    return methods;
  }
  // The send of `method` throws at once, as an owner whose link is down does.
  void refuseToSend(std::string method) {
    std::lock_guard lock(mutex_);
    unsendable_ = std::move(method);
  }
  // promiseOf has let go of the mutex before the value is set. Setting it may run or wake code
  // that sends the next call, and that send needs the same mutex.
  void answer(const std::string& method, JSONValue result) { promiseOf(method)->set(std::move(result)); }
  void fail(const std::string& method, const std::string& detail) {
    promiseOf(method)->setException(std::make_exception_ptr(VerbError(Why::failed, detail)));
  }

 private:
  // The first call of `method` not answered yet.
  std::shared_ptr<Promise<JSONValue>> promiseOf(const std::string& method) {
    std::lock_guard lock(mutex_);
    for (auto& [name, promise] : held_) {
      // Taking the promise out marks the call as answered but keeps its name in the record. A look
      // sends the snapshot call twice, so the next answer to that method finds the second call.
      if (name == method && promise) return std::exchange(promise, nullptr);
    }
    // An answer to a call not yet made is a mistake in the test's own order, so it throws at once.
    // Wait for the call with waitForCalls before answering it.
    throw std::logic_error(method + " was not sent");
  }
  // Guards the record and the refused method, because the look runs on a thread of its own while
  // the test reads and answers here.
  std::mutex mutex_;
  std::condition_variable sent_;
  std::string unsendable_;
  std::vector<std::pair<std::string, std::shared_ptr<Promise<JSONValue>>>> held_;
};

// The calls of a look after its metrics: the guard's first read, the screenshot alone once that
// read came, and then the second read with the history.
const std::vector<std::string> readBefore{"DOMSnapshot.captureSnapshot"};
// The order is part of the expectation. Tests compare the sent calls against it, and when two of
// these calls fail, the one that stands earlier here is the one reported.
const std::vector<std::string> readAfter{"DOMSnapshot.captureSnapshot", "Accessibility.getFullAXTree",
                                         "Page.getNavigationHistory"};

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(PagePipelining, EachReadIsSentWholeBeforeAnyAnswerAndMayComeBackInAnyOrder) {
  HeldAnswersTab tab;
  CDPPage page(tab.send());
  // The look blocks until its answers come, and this thread has to give them, so it must run on
  // another thread. The tab and the page are declared first because the future's destructor waits
  // for that thread, which uses both.
  auto look = std::async(std::launch::async, [&] { return page.look(false); });
  // The screenshot's clip comes from the metrics: nothing else is sent before they are known.
  EXPECT_EQ(tab.waitForCalls(1), std::vector<std::string>{"Page.getLayoutMetrics"});
  // The short wait does two jobs: it shows that the look is still blocked, and it leaves time for
  // a call sent too early to turn up. The count is then read again to catch one. The same pair of
  // checks follows each later stage.
  EXPECT_EQ(look.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(tab.waitForCalls(1).size(), 1u);
  tab.answer("Page.getLayoutMetrics", metrics(1280, 800));

  EXPECT_EQ(tab.waitForCalls(2), joined({{"Page.getLayoutMetrics"}, readBefore}));
  EXPECT_EQ(look.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(tab.waitForCalls(2).size(), 2u) << "the screenshot went before the first read came";
  tab.answer("DOMSnapshot.captureSnapshot", snapshot({{5}}));

  EXPECT_EQ(tab.waitForCalls(3), joined({{"Page.getLayoutMetrics"}, readBefore, {"Page.captureScreenshot"}}));
  EXPECT_EQ(look.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(tab.waitForCalls(3).size(), 3u) << "the second read went before the screenshot came";
  tab.answer("Page.captureScreenshot", JSONValue::object({{"data", encoding::base64Encode("IMG")}}));

  EXPECT_EQ(tab.waitForCalls(6), joined({{"Page.getLayoutMetrics"}, readBefore, {"Page.captureScreenshot"}, readAfter}));
  // Answered out of the order sent: the history first and the snapshot last. The snapshot answered
  // at the end is the second of its kind, since the first was answered before the screenshot.
  tab.answer("Page.getNavigationHistory", history(0, {entry("https://a.example/", "A")}));
  tab.answer("Accessibility.getFullAXTree", tree({axNode("1", "button", 5, "OK")}));
  EXPECT_EQ(look.wait_for(50ms), std::future_status::timeout);  // the snapshot is still out
  tab.answer("DOMSnapshot.captureSnapshot", snapshot({{5}}));

  const Screen screen = look.get();
  EXPECT_EQ(screen.image, "IMG");
  ASSERT_EQ(screen.elements.size(), 1u);
  EXPECT_EQ(screen.elements[0].id, "n5");
  EXPECT_EQ(screen.url, "https://a.example/");
  EXPECT_EQ(page.last(), screen);
}

TEST(PagePipelining, TheLookFailsWithTheFirstFailedCallInTheOrderSentWhateverOrderTheAnswersCome) {
  struct Case {
    std::vector<std::string> failing;  // of the second read, in the order their failures arrive
    std::string reported;
  };
  // In each case the failure that arrives first belongs to the call sent later. A look that
  // reported the first failure to arrive would give the wrong name. In the second case the
  // history's failure is tolerated, which leaves the tree's.
  const Case cases[] = {
      {{"Accessibility.getFullAXTree", "DOMSnapshot.captureSnapshot"}, "DOMSnapshot.captureSnapshot"},
      {{"Page.getNavigationHistory", "Accessibility.getFullAXTree"}, "Accessibility.getFullAXTree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    HeldAnswersTab tab;
    CDPPage page(tab.send());
    auto look = std::async(std::launch::async, [&] { return page.look(false); });
    tab.waitForCalls(1);
    tab.answer("Page.getLayoutMetrics", metrics(1280, 800));
    ASSERT_EQ(tab.waitForCalls(2).size(), 2u);
    // Empty objects do for the answers that succeed. Nothing here looks at the elements or the
    // image, just at which error comes out.
    for (const std::string& method : readBefore) tab.answer(method, JSONValue::object());
    ASSERT_EQ(tab.waitForCalls(3).size(), 3u);
    tab.answer("Page.captureScreenshot", JSONValue::object());
    ASSERT_EQ(tab.waitForCalls(6).size(), 6u);
    for (const std::string& method : c.failing) tab.fail(method, method + " broke");
    // The remaining calls of the second read are answered too, so no wait of the look is left
    // hanging, whichever result it asks for first.
    for (const std::string& method : readAfter) {
      if (std::find(c.failing.begin(), c.failing.end(), method) == c.failing.end()) {
        tab.answer(method, JSONValue::object());
      }
    }
    EXPECT_EQ(testing::errorOf(look), VerbError(Why::failed, c.reported + " broke"));
    // A look that failed leaves nothing behind: a new page still has no last look.
    EXPECT_FALSE(page.last());
  }
  // A failed first read ends the look before its screenshot, and so does a call that cannot be sent.
  for (const bool unsendable : {false, true}) {
    HeldAnswersTab tab;
    if (unsendable) tab.refuseToSend("DOMSnapshot.captureSnapshot");
    CDPPage page(tab.send());
    auto look = std::async(std::launch::async, [&] { return page.look(false); });
    tab.waitForCalls(1);
    tab.answer("Page.getLayoutMetrics", metrics(1280, 800));
    // A refused call is not recorded, so the count stays at 1 in that case and waiting for 2 would
    // use up the ten seconds.
    tab.waitForCalls(unsendable ? 1 : 2);
    // A failure that comes back from the browser reads as one that could not be sent.
    if (!unsendable) tab.fail("DOMSnapshot.captureSnapshot", "DOMSnapshot.captureSnapshot could not be sent");
    EXPECT_EQ(testing::errorOf(look), VerbError(Why::failed, "DOMSnapshot.captureSnapshot could not be sent"));
    // The look has ended by now, so the record is final and asking for 1 returns it without a
    // wait. No screenshot may be in it: without the first read the guard would not know which
    // fields to cover.
    const std::vector<std::string> sent = tab.waitForCalls(1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "Page.captureScreenshot"), 0);
  }
}

TEST_F(PageTest, PasswordFieldsAreGuardedAndRememberedForTheLifeOfThePage) {
  scriptLook();
  // The tree gives the field's text in the clear, so the value has to be dropped by the page
  // itself. The mixed case of the type attribute checks that the guard compares without regard to
  // case.
  tab.on("Accessibility.getFullAXTree",
         tree({withMember(axNode("1", "textbox", 7, "Secret"), "value", JSONValue::object({{"value", "hunter2"}}))}));
  tab.on("DOMSnapshot.captureSnapshot", snapshot({{7, {{"TYPE", "PassWord"}}, std::array<double, 4>{40, 30, 100, 20}}}));
  // A picture at a tenth of the look's size, all dark.
  const std::string dark = *platform::encodeJPEG({128, 80, std::string(128 * 80 * 3, '\x30')}, 0.9);
  tab.on("Page.captureScreenshot", JSONValue::object({{"data", encoding::base64Encode(dark)}}));
  Screen look = page.look(false);
  ASSERT_EQ(look.elements.size(), 1u);
  EXPECT_TRUE(look.elements[0].secure);
  EXPECT_FALSE(look.elements[0].value);
  ASSERT_TRUE(look.image);
  // The field's box is covered in the picture, every pixel it touches; the rest is as it was.
  const platform::RGBImage picture = testing::decodedLook(look);
  ASSERT_EQ(picture.width, 128);
  // Reads the first colour byte, which is enough for greys. The cast matters where char is signed,
  // since 0xc0 would otherwise come out negative.
  const auto pixel = [&](int x, int y) { return static_cast<unsigned char>(picture.pixels[(y * 128 + x) * 3]); };
  // The box of 40, 30, 100, 20 covers x from 4 to 14 and y from 3 to 5 at a tenth of the size.
  // These three points are inside it, the next three outside. JPEG is lossy, so the shades are
  // compared with a tolerance of 24.
  for (const auto& [x, y] : {std::pair{5, 3}, {13, 4}, {9, 4}}) EXPECT_NEAR(pixel(x, y), 0xc0, 24) << x << "," << y;
  for (const auto& [x, y] : {std::pair{20, 4}, {9, 10}, {100, 60}}) EXPECT_NEAR(pixel(x, y), 0x30, 24) << x << "," << y;
  // The id is kept on the page and not in the look, which is how the next look still knows the
  // field when its type has changed.
  EXPECT_EQ(page.wasSecure(), ElementIDs{"n7"});

  // The same field turned into a plain one that shows its text: the look is withheld.
  tab.on("DOMSnapshot.captureSnapshot", snapshot({{7, {{"type", "text"}}}}));
  look = page.look(false);
  EXPECT_FALSE(look.elements[0].secure);
  EXPECT_FALSE(look.elements[0].value);
  EXPECT_FALSE(look.image);
  EXPECT_EQ(look.withheld, "password_showing");
  // A withheld look is still a finished one and replaces the last. A failed look does not.
  EXPECT_EQ(page.last(), look);
}

// ---------------------------------------------------------------------------------------------
// Elements

TEST(PageElements, FramesAreInImagePixels) {
  const JSONValue ax = tree({axNode("1", "button", 5, "OK")});
  const JSONValue snap = snapshot({{5, {}, std::array<double, 4>{200, 100, 80, 40}}});
  // Device scale 2, page scrolled by (10, 20) CSS pixels, look at half size.
  const auto list = build(ax, snap, 0.5, 10, 20, 2);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].frame, (Rect{(100 - 10) * 0.5, (50 - 20) * 0.5, 20, 10}));
  EXPECT_EQ(list[0].role, "button");
  EXPECT_EQ(list[0].label, "OK");
  EXPECT_TRUE(list[0].enabled);
  EXPECT_FALSE(list[0].secure || list[0].focused);
}

TEST(PageElements, OnlyElementsThatOverlapTheImageAreListedWithTheirWholeFrame) {
  const JSONValue ax = tree({axNode("1", "button", 1, "left"), axNode("2", "button", 2, "above"),
                             axNode("3", "button", 3, "at right edge"), axNode("4", "button", 4, "at bottom edge"),
                             axNode("5", "button", 5, "overlapping"), axNode("6", "button", 6, "flat")});
  // The first four boxes touch an edge without crossing it: the one at -50 with width 50 ends
  // exactly at 0, and the one at 1280 starts where the image ends. The last has no height. All of
  // these count as not visible.
  const JSONValue snap = snapshot({{1, {}, std::array<double, 4>{-50, 10, 50, 10}},
                                   {2, {}, std::array<double, 4>{10, -30, 10, 30}},
                                   {3, {}, std::array<double, 4>{1280, 10, 10, 10}},
                                   {4, {}, std::array<double, 4>{10, 800, 10, 10}},
                                   {5, {}, std::array<double, 4>{1270, 790, 100, 100}},
                                   {6, {}, std::array<double, 4>{10, 10, 10, 0}}});
  const auto list = build(ax, snap);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "overlapping");
  // The frame runs on to 1370 by 890, past the image. It is not clipped, so a caller that needs a
  // point inside the image must allow for that.
  EXPECT_EQ(list[0].frame, (Rect{1270, 790, 100, 100}));
}

TEST(PageElements, WordedRolesNeedANamePressableOnesDoNot) {
  // Node 1 is text without words, 5 has a role that is not listed even with a name, 6 is marked
  // ignored, and 7 has a string for its backend number, so it cannot be matched to the snapshot.
  // The nameless buttons 3 and 4 remain, since a button can be pressed without a label.
  const JSONValue ax = tree({axNode("1", "StaticText", 1, ""), axNode("2", "StaticText", 2, "Hello"),
                             axNode("3", "button", 3, ""), axNode("4", "button", 4), axNode("5", "generic", 5, "x"),
                             withMember(axNode("6", "button", 6, "hidden"), "ignored", true),
                             withMember(axNode("7", "link", 0, "no node"), "backendDOMNodeId", "7"),
                             axNode("8", "heading", 8, "Title")});
  const auto list = build(ax, snapshot({{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}}));
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"n2", "n3", "n4", "n8"}));
  EXPECT_EQ(list[1].label, "");
}

TEST(PageElements, PasswordInputsAreFoundInAnyLetterCase) {
  const JSONValue ax = tree({axNode("1", "textbox", 1, "a"), axNode("2", "textbox", 2, "b"),
                             axNode("3", "textbox", 3, "c"), axNode("4", "textbox", 4, "d")});
  // The second field has "password" as its name, not its type, so it is not secure. The third has
  // its type as the second pair, so the whole attribute list has to be searched.
  const auto list = build(ax, snapshot({{1, {{"Type", "PASSWORD"}}}, {2, {{"type", "text"}, {"name", "password"}}},
                                        {3, {{"id", "x"}, {"type", "password"}}}, {4}}));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(list[0].secure);
  EXPECT_FALSE(list[1].secure);
  EXPECT_TRUE(list[2].secure);
  EXPECT_FALSE(list[3].secure);
}

TEST(PageElements, ValuesStatesAndCuts) {
  const std::string longName(350, 'n');
  const std::string longValue(600, 'v');
  const JSONValue ax = tree({
      withMember(axNode("1", "slider", 1, "Volume"), "value", JSONValue::object({{"value", 50}})),
      withMember(axNode("2", "slider", 2, "Mix"), "value", JSONValue::object({{"value", 0.25}})),
      withMember(axNode("3", "textbox", 3, longName), "value", JSONValue::object({{"value", longValue}})),
      axNode("4", "checkbox", 4, "Boolean", {property("checked", true)}),
      axNode("5", "checkbox", 5, "Mixed", {property("checked", "mixed"), property("disabled", true)}),
      axNode("6", "button", 6, "Not checkable", {property("checked", "true"), property("focused", true)}),
      withMember(axNode("7", "textbox", 7, "Empty"), "value", JSONValue::object({{"value", ""}})),
      withMember(axNode("8", "slider", 8, "Large"), "value", JSONValue::object({{"value", 200000}})),
      withMember(axNode("9", "spinbutton", 9, "Huge"), "value", JSONValue::object({{"value", 1e21}})),
      withMember(axNode("10", "slider", 10, "Tiny"), "value", JSONValue::object({{"value", -1.5e-7}})),
      // The browser's single-precision numbers, as it writes them, and doubles that are no float.
      withMember(axNode("11", "slider", 11, "Float"), "value",
                 JSONValue::object({{"value", static_cast<double>(25.3f)}})),
      withMember(axNode("12", "slider", 12, "Tenth"), "value",
                 JSONValue::object({{"value", static_cast<double>(0.1f)}})),
      withMember(axNode("13", "slider", 13, "Double"), "value", JSONValue::object({{"value", 0.1}})),
      withMember(axNode("14", "slider", 14, "Odd"), "value", JSONValue::object({{"value", 16777217}})),
  });
  const auto list = build(ax, snapshot({{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}, {11}, {12}, {13}, {14}}));
  ASSERT_EQ(list.size(), 14u);
  // A whole number is written with ".0", so a slider at 50 reads "50.0".
  EXPECT_EQ(list[0].value, "50.0");
  EXPECT_EQ(list[1].value, "0.25");
  // Labels are cut at 300 characters and values at 500, each from the front of the longer text.
  EXPECT_EQ(list[2].label, std::string(300, 'n'));
  EXPECT_EQ(list[2].value, std::string(500, 'v'));
  // The boolean true gives no checked value on the element, while the string "mixed" does. The
  // button has the string "true" but its role cannot be checked, so it has none either.
  EXPECT_FALSE(list[3].checked);
  EXPECT_EQ(list[4].checked, "mixed");
  EXPECT_FALSE(list[4].enabled);
  EXPECT_FALSE(list[5].checked);
  EXPECT_TRUE(list[5].focused);
  // An empty value is kept as an empty string and not turned into no value: the field is known to
  // be empty.
  EXPECT_EQ(list[6].value, "");
  std::string states;
  // The states string is filled through the last argument and is wider than the element's own
  // field: it takes the raw property for each node as JSON, so the boolean appears bare and the
  // strings in quotes. Disabled and focused are left out of it.
  CDPPage::elements(ax, snapshot({{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}}), 0, 0, 1, 1280, 800, 1, &states);
  EXPECT_EQ(states, "n4:checked=true;n5:checked=\"mixed\";n6:checked=\"true\";");
  // Plain digits at every size, never an exponent.
  EXPECT_EQ(list[7].value, "200000.0");
  EXPECT_EQ(list[8].value, "1000000000000000000000.0");
  EXPECT_EQ(list[9].value, "-0.00000015");
  // The value -1.5e-7 is spelled out with all its zeros. It is a case that ordinary number
  // formatting would give with an exponent.
  EXPECT_EQ(list[10].value, "25.3");
  // 25.3f widened to double is 25.29999923..., so printing the double in full would show digits
  // the page never had. A number that a float holds exactly is written with the float's shortest
  // digits.
  EXPECT_EQ(list[11].value, "0.1");
  EXPECT_EQ(list[12].value, "0.1");
  // The double 0.1 and 16777217, which is 2^24 + 1, do not survive a trip through float, so they
  // are written from the double. Going through float would turn the second into 16777216.
  EXPECT_EQ(list[13].value, "16777217.0");
}

TEST(PageElements, DateTimeAndColourFieldsAreListedWithTheirInputsValue) {
  const JSONValue ax = tree({axNode("1", "Date", 1, "Due"), axNode("2", "InputTime", 2, "At"),
                             axNode("3", "DateTime", 3, "When"), axNode("4", "ColorWell", 4, "Colour"),
                             withMember(axNode("5", "textbox", 5, "Name"), "value", JSONValue::object({{"value", "Ada"}}))});
  JSONValue snap = snapshot({{1}, {2}, {3}, {4}, {5}});
  // This reference and the two below point into snap, so the edits change it in place. The nodes
  // have no attributes, so the table starts empty and the four strings get the indexes 0 to 3.
  JSONArray& strings = *snap.asObject()->find("strings")->asArray();
  for (const char* value : {"2024-05-17", "09:30", "#ff8800", "Bob"}) strings.push_back(value);
  JSONValue& document = (*snap.asObject()->find("documents")->asArray())[0];
  JSONValue& nodes = *document.asObject()->find("nodes");
  // Positions 0, 1, 3 and 4; the date-and-time field has no value yet.
  nodes.asObject()->set("inputValue", JSONValue::object({{"index", JSONValue::array({0, 1, 3, 4})},
                                                         {"value", JSONValue::array({0, 1, 2, 3})}}));
  const auto list = build(ax, snap);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].value, "2024-05-17");
  EXPECT_EQ(list[1].value, "09:30");
  EXPECT_FALSE(list[2].value);
  EXPECT_EQ(list[3].value, "#ff8800");
  // The snapshot has "Bob" for this field and the tree "Ada". The snapshot's value is used for
  // date, time and colour fields, whose tree nodes here have none.
  EXPECT_EQ(list[4].value, "Ada") << "a text field's value is the accessibility tree's";
}

TEST(PageElements, AtMost400AreListed) {
  JSONArray nodes;
  std::vector<SnapNode> snap;
  for (int i = 1; i <= 450; ++i) {
    nodes.push_back(axNode(std::to_string(i), "button", i, "b" + std::to_string(i)));
    snap.push_back({i});
  }
  const auto list = build(tree(std::move(nodes)), snapshot(snap));
  ASSERT_EQ(list.size(), 400u);
  // These nodes have no links between them, so the array's order stands and the cut falls after
  // the four hundredth.
  EXPECT_EQ(list.back().id, "n400");
}

// A node with its parent and children, as the browser gives them.
JSONValue linked(JSONValue node, const std::string& parent, JSONArray children = {}) {
  // An empty parent leaves the member out, which makes the node a root. A parent id that matches
  // no node is a different case and makes the node one that cannot be reached.
  if (!parent.empty()) node.asObject()->set("parentId", parent);
  node.asObject()->set("childIds", JSONValue(std::move(children)));
  return node;
}

TEST(PageElements, ElementsComeInReadingOrderWhateverTheArraysOrder) {
  // A footer "2 items left" and a link beside it, given breadth-first as the browser does: the
  // count and its words are two levels apart.
  const JSONValue ax = tree({
      linked(axNode("root", "RootWebArea", 1), "", {"footer", "clear"}),
      linked(axNode("footer", "contentinfo", 2), "root", {"count", "words"}),
      linked(axNode("clear", "button", 3, "Clear completed"), "root"),
      linked(axNode("count", "strong", 4), "footer", {"two"}),
      linked(axNode("words", "StaticText", 5, " items left"), "footer"),
      linked(axNode("two", "StaticText", 6, "2"), "count"),
      linked(axNode("stray", "button", 7, "Unreached"), "nowhere"),
  });
  const auto list = build(ax, snapshot({{1}, {2}, {3}, {4}, {5}, {6}, {7}}));
  std::vector<std::string> labels;
  for (const auto& e : list) labels.push_back(e.label);
  // The walk goes down before it goes across: footer, count, "2", then the words, and only then
  // the button beside the footer. The array's own order would put "Clear completed" first. The
  // unreachable button is not lost but follows at the end.
  EXPECT_EQ(labels, (std::vector<std::string>{"2", " items left", "Clear completed", "Unreached"}));

  // A node listed as its own descendant is visited once.
  const JSONValue looped = tree({linked(axNode("a", "button", 1, "A"), "", {"b"}),
                                 linked(axNode("b", "button", 2, "B"), "a", {"a", "b"})});
  EXPECT_EQ(build(looped, snapshot({{1}, {2}})).size(), 2u);
}

// A pressable node that draws no box of its own (display: contents) is where what it holds is:
// the box around its descendants' boxes, looked for through nodes without one too. A worded node,
// or one that holds nothing drawn, gives no element.
TEST(PageElements, APressableNodeWithoutABoxOfItsOwnHasTheBoxOfWhatItHolds) {
  const JSONValue ax = tree({
      linked(axNode("list", "listbox", 1, "Fruits"), "", {"apple", "pear", "empty", "text"}),
      linked(axNode("apple", "option", 2, "Apple"), "list", {"a1"}),
      linked(axNode("a1", "StaticText", 3, "Apple"), "apple"),
      linked(axNode("pear", "option", 4, "Pear tree"), "list", {"p1", "p2"}),
      linked(axNode("p1", "generic", 5), "pear", {"p11"}),
      linked(axNode("p11", "StaticText", 6, "Pear"), "p1"),
      linked(axNode("p2", "StaticText", 7, " tree"), "pear"),
      linked(axNode("empty", "option", 8, "Nothing"), "list", {"e1"}),
      linked(axNode("e1", "generic", 9), "empty"),
      linked(axNode("text", "StaticText", 10, "Boxless"), "list", {"t1"}),
      linked(axNode("t1", "StaticText", 11, "inner"), "text"),
  });
  const auto box = [](double x, double y, double w, double h) { return std::array<double, 4>{x, y, w, h}; };
  // Nodes 2, 4 and 8 are options without a box, and 5 and 9 are containers without one. Apple
  // takes its text's box, Pear has to look through node 5 to find node 6, and node 8 finds nothing
  // below it.
  const auto list = build(ax, snapshot({{1, {}, box(0, 0, 300, 100)},
                                        {2, {}, std::nullopt},
                                        {3, {}, box(10, 10, 40, 20)},
                                        {4, {}, std::nullopt},
                                        {5, {}, std::nullopt},
                                        {6, {}, box(10, 40, 30, 20)},
                                        {7, {}, box(45, 42, 50, 30)},
                                        {8, {}, std::nullopt},
                                        {9, {}, std::nullopt},
                                        {10, {}, std::nullopt},
                                        {11, {}, box(0, 80, 10, 10)}}));
  std::vector<std::pair<std::string, Rect>> listed;
  for (const Element& e : list) {
    // Texts with a box of their own are elements too. They are left out so that the comparison
    // covers the list and its options.
    if (e.role != "StaticText") listed.emplace_back(e.id, e.frame);
  }
  // Pear's frame joins 10, 40, 30, 20 and 45, 42, 50, 30. The left and top are 10 and 40, the
  // right is 45 + 50 = 95 and the bottom 42 + 30 = 72, which gives a width of 85 and a height of
  // 32.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, Rect>>{
                        {"n1", Rect{0, 0, 300, 100}}, {"n2", Rect{10, 10, 40, 20}}, {"n4", Rect{10, 40, 85, 32}}}));
  for (const Element& e : list) EXPECT_NE(e.id, "n10") << "a worded node took the box of what it holds";
}

TEST(PageElements, TheCapOf400IsTakenInReadingOrder) {
  // 450 buttons in two groups; the array lists the groups' buttons alternately.
  JSONArray nodes{linked(axNode("root", "RootWebArea", 1), "", {"g1", "g2"}),
                  linked(axNode("g1", "group", 2), "root"), linked(axNode("g2", "group", 3), "root")};
  JSONArray first, second;
  std::vector<SnapNode> snap{{1}, {2}, {3}};
  for (int i = 0; i < 450; ++i) {
    const std::string id = "b" + std::to_string(i);
    (i % 2 ? second : first).push_back(id);
    nodes.push_back(linked(axNode(id, "button", 10 + i, id), i % 2 ? "g2" : "g1"));
    snap.push_back({10 + i});
  }
  // Positions 1 and 2 are the two groups. Their child lists were empty when the groups were made
  // and can be set now that the loop has collected the names.
  nodes[1].asObject()->set("childIds", JSONValue(std::move(first)));
  nodes[2].asObject()->set("childIds", JSONValue(std::move(second)));
  const auto list = build(tree(std::move(nodes)), snapshot(snap));
  ASSERT_EQ(list.size(), 400u);
  // The even numbers fill the first group with 225 buttons, b0 to b448, at positions 0 to 224.
  // That leaves room for 175 of the odd ones, and the last of those is 2 * 174 + 1 = 349.
  EXPECT_EQ(list[224].label, "b448") << "the whole first group comes first";
  EXPECT_EQ(list[225].label, "b1");
  EXPECT_EQ(list.back().label, "b349");
}

TEST(PageElements, WithoutADocumentThereAreNoElements) {
  const JSONValue ax = tree({axNode("1", "button", 1, "OK")});
  // No documents member, an empty list of documents, an array in place of the object, and last a
  // tree without nodes. Each gives an empty list and no error.
  EXPECT_TRUE(build(ax, JSONValue::object()).empty());
  EXPECT_TRUE(build(ax, JSONValue::object({{"documents", JSONValue::array()}})).empty());
  EXPECT_TRUE(build(ax, JSONValue::array()).empty());
  EXPECT_TRUE(build(JSONValue::object(), snapshot({{1}})).empty());
}

// A combobox whose options sit `depth` levels below it (1: its own children).
std::vector<std::string> optionsAtDepth(int depth, int count = 3) {
  JSONArray nodes;
  std::string parent = "c";
  nodes.push_back(axNode("c", "combobox", 1, "Country"));
  // Makes a chain of groups, one for each level between the combobox and its options. Depth 3
  // gives c, g1, g2 and then the options. The last node pushed is the parent of the next, so its
  // child list is set just before that push.
  for (int level = 1; level < depth; ++level) {
    const std::string id = "g" + std::to_string(level);
    nodes.back().asObject()->set("childIds", JSONValue::array({id}));
    nodes.push_back(axNode(id, "group", 100 + level));
  }
  JSONArray children;
  for (int k = 0; k < count; ++k) {
    const std::string id = "o" + std::to_string(k);
    children.push_back(id);
    nodes.push_back(axNode(id, "option", 1000 + k, "  Option \n\t " + std::to_string(k) + "  "));
  }
  // The innermost container is at position depth - 1, which for depth 1 is the combobox itself.
  nodes[static_cast<size_t>(depth - 1)].asObject()->set("childIds", JSONValue(std::move(children)));
  // The table holds pointers into the array, so it is filled after the last push: growing the
  // array could move its nodes and leave the pointers dangling. The strings returned are copies
  // and outlive both.
  CDPPage::NodeTable table;
  for (const JSONValue& node : nodes) table[*node["nodeId"]->asString()] = &node;
  return CDPPage::options(nodes.front(), table);
}

TEST(PageElements, ComboboxOptionsDownToFiveLevelsAtMost40Collapsed) {
  // The names were written with spaces, a line feed and a tab around and inside them. Each inner
  // run becomes one space, and the ends are trimmed.
  EXPECT_EQ(optionsAtDepth(1), (std::vector<std::string>{"Option 0", "Option 1", "Option 2"}));
  EXPECT_EQ(optionsAtDepth(5).size(), 3u);
  EXPECT_TRUE(optionsAtDepth(6).empty());
  const auto many = optionsAtDepth(2, 100);
  ASSERT_EQ(many.size(), 40u);
  EXPECT_EQ(many.back(), "Option 39");

  // Of the four children, "x" is not in the table, 5 is not a string, and "p" has nothing but
  // white space for a name. They are skipped without an error. The one left is cut from 90
  // characters to 80.
  JSONArray nodes{withMember(axNode("c", "combobox", 1, "Long"), "childIds", JSONValue::array({"x", 5, "o", "p"})),
                  axNode("o", "option", 2, std::string(90, 'z')), axNode("p", "option", 3, " \n ")};
  CDPPage::NodeTable table;
  for (const JSONValue& node : nodes) table[*node["nodeId"]->asString()] = &node;
  EXPECT_EQ(CDPPage::options(nodes[0], table), std::vector<std::string>{std::string(80, 'z')});
  // With an empty table no child can be found, so the combobox has no options.
  EXPECT_TRUE(CDPPage::options(nodes[0], {}).empty());
}

TEST(PageElements, AComboboxElementCarriesItsOptions) {
  const JSONValue ax = tree({withMember(axNode("c", "combobox", 1, "Pick"), "childIds", JSONValue::array({"o"})),
                             axNode("o", "option", 2, "Red"),
                             withMember(axNode("d", "combobox", 3, "Empty"), "childIds", JSONValue::array())});
  const auto list = build(ax, snapshot({{1}, {2}, {3}}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].options, std::vector<std::string>{"Red"});
  // Position 2 is the second combobox, because the first one's option is an element too and comes
  // between them.
  EXPECT_FALSE(list[2].options);  // an empty list counts as none
}

// ---------------------------------------------------------------------------------------------
// Typing and keys

class PageKeys : public PageTest {
 protected:
  void SetUp() override {
    tab.on("Input.dispatchKeyEvent", JSONValue::object());
    tab.on("Input.insertText", JSONValue::object());
  }
  // Each key event as "type key", with " text=..." when it carries a text.
  std::vector<std::string> events() const {
    std::vector<std::string> list;
    // Reads the tab's whole record, so a test that types twice sees the events of both.
    for (const JSONValue& e : tab.params("Input.dispatchKeyEvent")) {
      std::string line = *e["type"]->asString() + " " + *e["key"]->asString();
      if (const JSONValue* t = e["text"]) line += " text=" + *t->asString();
      list.push_back(line);
    }
    return list;
  }
};

TEST_F(PageKeys, NamedKeysAndChords) {
  struct Case {
    std::string name;
    JSONValue down;
  };
  // A key that produces text is sent as "keyDown" with that text; the others go as "rawKeyDown"
  // without one. The modifiers are 2 for Control, 4 for Meta and 8 for Shift. A letter chord gives
  // the lower-case key even for "Shift+Z", with the code of the capital letter: 90 for Z.
  const std::vector<Case> cases{
      {"Enter", JSONValue::object({{"type", "keyDown"}, {"modifiers", 0}, {"key", "Enter"}, {"code", "Enter"},
                                   {"windowsVirtualKeyCode", 13}, {"text", "\r"}})},
      {"Space", JSONValue::object({{"type", "keyDown"}, {"modifiers", 0}, {"key", " "}, {"code", "Space"},
                                   {"windowsVirtualKeyCode", 32}, {"text", " "}})},
      {"Tab", JSONValue::object({{"type", "rawKeyDown"}, {"modifiers", 0}, {"key", "Tab"}, {"code", "Tab"},
                                 {"windowsVirtualKeyCode", 9}})},
      {"Control+a", JSONValue::object({{"type", "rawKeyDown"}, {"modifiers", 2}, {"key", "a"}, {"code", "KeyA"},
                                       {"windowsVirtualKeyCode", 65}})},
      {"Shift+Z", JSONValue::object({{"type", "rawKeyDown"}, {"modifiers", 8}, {"key", "z"}, {"code", "KeyZ"},
                                     {"windowsVirtualKeyCode", 90}})},
      {"Meta+c", JSONValue::object({{"type", "rawKeyDown"}, {"modifiers", 4}, {"key", "c"}, {"code", "KeyC"},
                                    {"windowsVirtualKeyCode", 67}})},
  };
  for (const auto& c : cases) {
    const size_t before = tab.calls().size();
    page.key(c.name);
    const auto sent = tab.params("Input.dispatchKeyEvent");
    ASSERT_EQ(tab.calls().size(), before + 2) << c.name;
    // The tab keeps the events of earlier cases too, so the last two are this key's down and up.
    EXPECT_EQ(sent[sent.size() - 2], c.down) << c.name;
    // The release is the press with another type and without the text. Modifiers, key and codes
    // must be the same on both, or the page would see a different key let go.
    JSONValue up = c.down;
    up.asObject()->erase("text");
    up.asObject()->set("type", "keyUp");
    EXPECT_EQ(sent.back(), up) << c.name;
  }
  EXPECT_EQ(clock->pendingTimers(), 0u);  // no pause between or after the two events
}

TEST_F(PageKeys, KeysThatAreNoKeysAreRefusedBeforeAnythingIsSent) {
  // A letter needs a modifier here, and just one. Alt is not among those accepted, Shift does not
  // go with a named key, and names are matched with their case. The empty string is refused like
  // the rest.
  for (const char* name : {"a", "Alt+a", "Control+Shift+a", "control+a", "Shift+Enter", "enter", ""}) {
    EXPECT_EQ(testing::errorOf([&] { page.key(name); }), VerbError(Why::failed, "bad key")) << name;
  }
  EXPECT_TRUE(tab.calls().empty());
}

TEST_F(PageKeys, TypingSendsEachCharacterWithAPauseAndPressesEnterForALineFeed) {
  // Typing sleeps on the virtual clock between characters, so the clock has to be moved while it
  // runs. inVirtualTime does that.
  inVirtualTime(*clock, [&] { page.typeText("a\nb"); });
  EXPECT_EQ(events(), (std::vector<std::string>{"keyDown a text=a", "keyUp a", "keyDown Enter text=\r", "keyUp Enter",
                                                "keyDown b text=b", "keyUp b"}));
  const auto calls = tab.calls();
  ASSERT_EQ(calls.size(), 6u);
  // Each character sends two events, so calls 2 and 4 are the first of the second and third
  // characters. The pause is measured from the release before them, and it varies, so the test
  // checks a range.
  for (size_t k : {2, 4}) {
    const Duration pause = calls[k].at - calls[k - 1].at;
    EXPECT_GE(pause, 25ms) << k;
    EXPECT_LE(pause, 71ms) << k;
  }
  EXPECT_TRUE(page.lastTypedAt());
}

TEST_F(PageKeys, ClustersAreTypedWhole) {
  // CR LF is one character, typed as text; a tab is text; an emoji with a skin tone is one.
  inVirtualTime(*clock, [&] { page.typeText("\r\n\t\U0001F44B\U0001F3FD"); });
  // CR LF does not count as the line feed that presses Enter, because it is one character and not
  // equal to "\n". Splitting the emoji into code points would type a hand and then a separate
  // patch of colour.
  EXPECT_EQ(events(), (std::vector<std::string>{"keyDown \r\n text=\r\n", "keyUp \r\n", "keyDown \t text=\t",
                                                "keyUp \t", "keyDown \U0001F44B\U0001F3FD text=\U0001F44B\U0001F3FD",
                                                "keyUp \U0001F44B\U0001F3FD"}));
}

TEST_F(PageKeys, LongTextsAreInsertedInOneCall) {
  // At 120 characters the text is still typed key by key: 120 presses and 120 releases. The text
  // below has 60 + 1 + 60 = 121 and goes in with a single call, so the limit lies between the two.
  const std::string keyed(120, 'k');
  const MonoTime start = clock->now();
  inVirtualTime(*clock, [&] { page.typeText(keyed); });
  EXPECT_EQ(tab.params("Input.dispatchKeyEvent").size(), 240u);
  EXPECT_GE(clock->now() - start, 120 * 25ms);
  const auto typedAt = page.lastTypedAt();

  const std::string inserted = std::string(60, 'x') + "\n" + std::string(60, 'y');
  const MonoTime before = clock->now();
  page.typeText(inserted);  // no pause: needs no time to pass
  // The line feed goes in as part of the text. No Enter is pressed for it, unlike when a short
  // text is typed.
  EXPECT_EQ(tab.params("Input.insertText"), std::vector<JSONValue>{JSONValue::object({{"text", inserted}})});
  EXPECT_EQ(tab.params("Input.dispatchKeyEvent").size(), 240u);
  EXPECT_EQ(clock->now(), before);
  // Inserting does not count as typing, so the time stays at that of the keyed text.
  EXPECT_EQ(page.lastTypedAt(), typedAt);
}

TEST_F(PageKeys, ALineFeedOrNothingLeavesTheTypingTimeAlone) {
  page.typeText("");
  EXPECT_TRUE(tab.calls().empty());
  inVirtualTime(*clock, [&] { page.typeText("\n"); });
  // The line feed was sent as the Enter key, so no character was typed and no time is set.
  EXPECT_FALSE(page.lastTypedAt());
  inVirtualTime(*clock, [&] { page.typeText("x"); });
  const MonoTime typed = clock->now();
  ASSERT_TRUE(page.lastTypedAt());
  EXPECT_LE(*page.lastTypedAt(), typed);
  EXPECT_GE(*page.lastTypedAt(), typed - 71ms);  // stamped before the pause after the character
}

TEST_F(PageKeys, AFailedEventEndsTheTyping) {
  int sent = 0;
  tab.on("Input.dispatchKeyEvent", [&](const JSONValue&) -> JSONValue {
    // The third event is the press of "b". The error comes out of typeText unchanged, and the
    // count of 3 shows that neither the release of "b" nor anything of "c" was sent after it.
    if (++sent == 3) throw VerbError(Why::failed, "detached");
    return JSONValue::object();
  });
  EXPECT_EQ(testing::errorOf([&] { inVirtualTime(*clock, [&] { page.typeText("abc"); }); }),
            VerbError(Why::failed, "detached"));
  EXPECT_EQ(sent, 3);
}

// The verb's token ends the typing at the pause after the character under way, and a settle
// before its first poll.
TEST_F(PageKeys, ACancelledTokenEndsTheTypingAndTheSettle) {
  CancelToken token;
  int sent = 0;
  tab.on("Input.dispatchKeyEvent", [&](const JSONValue&) -> JSONValue {
    // The token is cancelled during the press of "b". Its release is still sent, so no key is left
    // down, and the pause that follows is where the typing ends.
    if (++sent == 3) token.cancel();
    return JSONValue::object();
  });
  EXPECT_EQ(testing::errorOf([&] { inVirtualTime(*clock, [&] { page.typeText("abcdef", token); }); }),
            CDPPage::cancelled());
  EXPECT_EQ(events(), (std::vector<std::string>{"keyDown a text=a", "keyUp a", "keyDown b text=b", "keyUp b"}));

  const MonoTime before = clock->now();
  // Called without moving the clock: with a token already cancelled, settle has to return before
  // its first wait, or the call would block here.
  EXPECT_EQ(testing::errorOf([&] { page.settle(token); }), CDPPage::cancelled());
  EXPECT_EQ(clock->now(), before);
  EXPECT_TRUE(tab.params("Accessibility.getFullAXTree").empty());
}

// ---------------------------------------------------------------------------------------------
// Settling and the effect

class PageSettle : public PageTest {
 protected:
  // The tree answers with a new name on every call while `changing`.
  void scriptTree(bool changing) {
    // The answer is made afresh on each call, so the counter gives "tick 1", "tick 2" and so on.
    // When nothing changes it is "tick 0" each time, and two polls in a row are equal.
    tab.on("Accessibility.getFullAXTree", [this, changing](const JSONValue&) {
      const int n = changing ? ++polls_ : 0;
      return tree({axNode("1", "StaticText", 1, "tick " + std::to_string(n))});
    });
  }
  Duration settleTime() {
    // Measures the virtual time from the call to the return, waits after the last poll included.
    const MonoTime start = clock->now();
    inVirtualTime(*clock, [&] { page.settle(); });
    return clock->now() - start;
  }
  int polls_ = 0;
};

TEST_F(PageSettle, AQuietPageSettlesAfterTwoPollsAndOneWait) {
  scriptTree(false);
  const Duration took = settleTime();
  const auto calls = tab.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The page gets 300 ms to begin reacting, then a second poll 250 ms later. The two trees are
  // equal, so settle returns at 550 ms with no further wait.
  EXPECT_EQ(calls[0].at, 300ms);
  EXPECT_EQ(calls[1].at, 550ms);
  EXPECT_EQ(took, 550ms);
  EXPECT_EQ(tab.params("Accessibility.getFullAXTree")[0], JSONValue::object());
}

TEST_F(PageSettle, APageThatKeepsChangingEndsTheWaitAfterThreeSeconds) {
  scriptTree(true);
  const Duration took = settleTime();
  // Polls fall at 300, 550 and so on up to 300 + 10 * 250 = 2800 ms, the eleventh. The wait after
  // it ends at 3050 ms, past the limit, so no twelfth is sent. The limit is not an error: settle
  // returns normally.
  EXPECT_EQ(tab.calls().size(), 11u);  // at 300 ms and every 250 ms until 3 s have passed
  EXPECT_EQ(took, 3050ms);
}

TEST_F(PageSettle, SlowPollsCountAgainstTheThreeSeconds) {
  tab.on("Accessibility.getFullAXTree", [this](const JSONValue&) {
    clock->advance(700ms);  // each fetch takes 700 ms
    return tree({axNode("1", "StaticText", 1, "t" + std::to_string(++polls_))});
  });
  settleTime();
  // The polls run from 300 to 1000, 1250 to 1950 and 2200 to 2900 ms. The next wait ends at 3150
  // ms, past the limit. Counting the waits alone would allow several more polls.
  EXPECT_EQ(tab.calls().size(), 3u);
}

TEST_F(PageSettle, AnAbsentNameDiffersFromAnEmptyOne) {
  tab.on("Accessibility.getFullAXTree", [this](const JSONValue&) {
    // Odd polls leave the name out and even ones give it as "". If the two were taken as the same,
    // the second poll would end the wait after 2 calls instead of 11.
    return tree({++polls_ % 2 ? axNode("1", "StaticText", 1) : axNode("1", "StaticText", 1, "")});
  });
  settleTime();
  EXPECT_EQ(tab.calls().size(), 11u);
}

TEST_F(PageSettle, AFailedPollFailsTheSettle) {
  tab.on("Accessibility.getFullAXTree", [](const JSONValue&) -> JSONValue { throw VerbError(Why::failed, "gone"); });
  EXPECT_EQ(testing::errorOf([&] { inVirtualTime(*clock, [&] { page.settle(); }); }), VerbError(Why::failed, "gone"));
}

Screen lookWith(std::optional<std::string> url, std::vector<Element> elements) {
  // Sets just the url and the elements, so the looks compared below agree in their other fields
  // unless a test changes one.
  Screen s;
  s.url = std::move(url);
  s.elements = std::move(elements);
  return s;
}

Element element(std::string id, std::string label, Rect frame = {10, 10, 20, 20}) {
  return Element{.id = std::move(id), .role = "button", .label = std::move(label), .frame = frame};
}

TEST(PageEffect, NamesWhatAnActionDid) {
  const Screen before = lookWith("https://a.example/", {element("n1", "OK")});
  // The flag alone is enough: the two looks are the same, and the result is still "navigated".
  EXPECT_EQ(CDPPage::effect(before, before, true), "navigated");
  // A url that differs only in its fragment counts as a navigation, and so does one that is
  // missing afterwards. The url is checked before the elements, which are equal in both cases.
  EXPECT_EQ(CDPPage::effect(before, lookWith("https://a.example/#x", {element("n1", "OK")}), false), "navigated");
  EXPECT_EQ(CDPPage::effect(before, lookWith(std::nullopt, {element("n1", "OK")}), false), "navigated");
  // A shift of one whole pixel is a change, while the 0.4 pixel in the next check is not. Small
  // layout jitter would otherwise make an action look as if it had done something.
  EXPECT_EQ(CDPPage::effect(before, lookWith("https://a.example/", {element("n1", "OK", {11, 10, 20, 20})}), false),
            "changed");
  EXPECT_EQ(CDPPage::effect(before, lookWith("https://a.example/", {element("n1", "OK", {10.4, 10, 20, 20})}), false),
            "unchanged");
  EXPECT_EQ(CDPPage::effect(before, lookWith("https://a.example/", {element("n1", "Done")}), false), "changed");
  Screen titled = before;
  // The title, the image and the focus may differ without counting, as they can change with no
  // effect from the action: a clock in the picture is enough.
  titled.title = "Other";
  titled.image = "other";
  titled.elements[0].focused = true;
  EXPECT_EQ(CDPPage::effect(before, titled, false), "unchanged");
  // A box ticked, a tab selected, a section opened: the states changed.
  Screen ticked = before;
  // The elements are equal here, so this string alone tells the two looks apart. It has the same
  // form as the one that elements fills in.
  ticked.states = "n1:checked=\"true\";";
  EXPECT_EQ(CDPPage::effect(before, ticked, false), "changed");

  // Without a url before, the url rule is skipped.
  const Screen blank = lookWith(std::nullopt, {element("n1", "OK")});
  // The url went from none to one, which would read as a navigation if the missing url were
  // compared. The elements are equal, so the result is "unchanged".
  EXPECT_EQ(CDPPage::effect(blank, before, false), "unchanged");
}

}  // namespace
}  // namespace vesk
