// Page actions against a scripted tab: what is sent for each action kind, the refusals and their
// order, choosing options and filling file inputs. The real browser is in PageActTests.
#include <gtest/gtest.h>

#include "Platform/Encoding.hpp"
#include "TestSupport/VerbErrors.hpp"
#include "VeskDriveTests/ScriptedTab.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::inVirtualTime;
using testing::ScriptedTab;

// One element of the scripted page: its backend node id, role, name, bounds and attributes.
struct Node {
  // The backend id ties the fixture together: a test names this element "n" plus the number,
  // setPage derives its tree id "ax" plus the number, and nodeAt reports a hit by it.
  int backend;
  std::string role;
  std::string name;
  // x, y, width and height in page coordinates, so {100, 100, 50, 20} has its centre at (125,
  // 110).
  std::array<double, 4> bounds{10, 10, 100, 20};
  // Labels of a dropdown's options. They appear only in the accessibility tree, as children of
  // this node, and have no row in the DOM snapshot.
  std::vector<std::string> options{};
  // An empty value is left out of the tree altogether instead of being sent as an empty string.
  std::string value{};
  std::string nodeName = "DIV";
  // Name and value pairs, kept in the spelling given here, so a test can check how letter case is
  // treated.
  std::vector<std::pair<std::string, std::string>> attributes{};
  int parent = -1;  // index in the list, -1 for none
  bool inShadow = false;  // part of a shadow tree
};

// Each test gets its own clock, tab and page. SetUp scripts an answer for the calls the page
// makes, and a test then replaces the ones it cares about: a later tab.on for the same method
// takes the place of the earlier one.
class ActTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unscrolled viewport 1000 pixels wide. At this width a point given in image pixels is sent
    // on unchanged, which is why most tests can use the same numbers on both sides.
    tab.on("Page.getLayoutMetrics", JSONValue::object({{"cssVisualViewport",
                                                        JSONValue::object({{"pageX", 0}, {"pageY", 0},
                                                                           {"clientWidth", 1000}, {"clientHeight", 600}})}}));
    tab.on("Page.captureScreenshot", JSONValue::object({{"data", encoding::base64Encode("IMG")}}));
    tab.on("Page.getNavigationHistory", JSONValue::object({{"currentIndex", 0},
                                                           {"entries", JSONValue::array({JSONValue::object({
                                                               {"url", "https://a.example/"}, {"title", "A"}})})}}));
    // These calls succeed with an empty result. What matters about them is their order and
    // parameters, which tests read back through tab.methods and tab.params.
    for (const char* method : {"Input.dispatchMouseEvent", "Input.dispatchKeyEvent", "Input.insertText",
                               "DOM.scrollIntoViewIfNeeded", "DOM.focus", "Page.navigate", "DOM.setFileInputFiles"}) {
      tab.on(method, JSONValue::object());
    }
    // By default the page can tell neither where an element is drawn nor what lies at a point. A
    // press then uses the centre of the element's bounds and skips the cover check, until quads()
    // and nodeAt() script real answers.
    tab.on("DOM.getContentQuads", [](const JSONValue&) -> JSONValue { throw VerbError(Why::failed, "no quads"); });
    tab.on("DOM.getNodeForLocation", [](const JSONValue&) -> JSONValue { throw VerbError(Why::failed, "no node"); });
    setPage({{5, "button", "OK"}});
  }

  // The page's accessibility tree and DOM snapshot.
  void setPage(std::vector<Node> nodes) {
    // ids, names, parents, attributes, nodeIndex and bounds are parallel: entry i of each
    // describes nodes[i], so every node must push exactly one entry to each. Only the two shadow
    // arrays are sparse.
    JSONArray ax, strings, ids, names, parents, attributes, nodeIndex, bounds, shadowIndex, shadowType;
    // Adds the string to the shared table and gives its position, as the snapshot refers to
    // strings by number. Repeated strings get a new entry each time, which does no harm because
    // each reference has its own number.
    auto index = [&](const std::string& s) {
      strings.push_back(s);
      return static_cast<int>(strings.size() - 1);
    };
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Node& n = nodes[i];
      JSONObject node;
      node.set("nodeId", "ax" + std::to_string(n.backend));
      node.set("role", JSONValue::object({{"value", n.role}}));
      node.set("name", JSONValue::object({{"value", n.name}}));
      // The backend id is what joins this tree node to its row in the snapshot; the "ax" id only
      // links nodes within the tree.
      node.set("backendDOMNodeId", n.backend);
      if (!n.value.empty()) node.set("value", JSONValue::object({{"value", n.value}}));
      JSONArray children;
      // The ids built here must match those of the option nodes added below, as the link from a
      // dropdown to its options is by id alone: the second option of node 5 is "opt5-1" in both
      // places.
      for (size_t k = 0; k < n.options.size(); ++k) {
        const std::string id = "opt" + std::to_string(n.backend) + "-" + std::to_string(k);
        children.push_back(id);
      }
      node.set("childIds", JSONValue(std::move(children)));
      ax.push_back(JSONValue(std::move(node)));
      for (size_t k = 0; k < n.options.size(); ++k) {
        ax.push_back(JSONValue::object({{"nodeId", "opt" + std::to_string(n.backend) + "-" + std::to_string(k)},
                                        {"role", JSONValue::object({{"value", "option"}})},
                                        {"name", JSONValue::object({{"value", n.options[k]}})}}));
      }
      ids.push_back(n.backend);
      names.push_back(index(n.nodeName));
      // The shadow type is stored as row and string number, only for nodes inside a shadow tree.
      // If rows 4 and 5 are in one, shadowIndex is {4, 5} and the other rows are not mentioned.
      if (n.inShadow) {
        shadowIndex.push_back(static_cast<int>(i));
        shadowType.push_back(index("open"));
      }
      // The parent is a row in the list, not a backend id: parent 3 means nodes[3], whatever its
      // id is.
      parents.push_back(n.parent);
      JSONArray pairs;
      // Names and values alternate in one flat list of string numbers, so its length is twice the
      // number of attributes.
      for (const auto& [a, v] : n.attributes) {
        pairs.push_back(index(a));
        pairs.push_back(index(v));
      }
      attributes.push_back(JSONValue(std::move(pairs)));
      nodeIndex.push_back(static_cast<int>(i));
      bounds.push_back(JSONValue::array({n.bounds[0], n.bounds[1], n.bounds[2], n.bounds[3]}));
    }
    // Both reads are replaced together so that the tree and the snapshot describe the same nodes.
    // The answers stay the same until the next setPage, whatever input the page receives, so most
    // actions here end as "unchanged".
    tab.on("Accessibility.getFullAXTree", JSONValue::object({{"nodes", JSONValue(std::move(ax))}}));
    tab.on("DOMSnapshot.captureSnapshot",
           JSONValue::object({{"strings", JSONValue(std::move(strings))},
                              {"documents", JSONValue::array({JSONValue::object({
                                                {"nodes", JSONValue::object({{"backendNodeId", JSONValue(ids)},
                                                                             {"nodeName", JSONValue(names)},
                                                                             {"parentIndex", JSONValue(parents)},
                                                                             {"shadowRootType", JSONValue::object({{"index", JSONValue(shadowIndex)}, {"value", JSONValue(shadowType)}})},
                                                                             {"attributes", JSONValue(attributes)}})},
                                                {"layout", JSONValue::object({{"nodeIndex", JSONValue(nodeIndex)},
                                                                              {"bounds", JSONValue(bounds)}})}})})}}));
  }

  // Takes the four corners as x, y pairs, clockwise from the top left, in viewport coordinates.
  // The click goes to their centre: {10, 10, 110, 10, 110, 30, 10, 30} gives (60, 20).
  void quads(std::vector<double> quad) {
    tab.on("DOM.getContentQuads", JSONValue::object({{"quads", JSONValue::array({JSONValue(JSONArray(quad.begin(), quad.end()))})}}));
  }
  // Scripts the node found at any point, whatever the coordinates, so a test can claim a hit
  // without laying the page out to match.
  void nodeAt(int backend) { tab.on("DOM.getNodeForLocation", JSONValue::object({{"backendNodeId", backend}})); }

  // Runs on the clock that the page and the tab share, so the waits inside an action show up in
  // the times recorded with the calls.
  Screen act(std::optional<Target> target, Action action) {
    return inVirtualTime(*clock, [&] { return page.act(target, action); });
  }
  VerbError refusal(std::optional<Target> target, Action action) {
    return testing::errorOf([&] { act(target, action); });
  }
  // The methods sent after the first look (six calls: the page's metrics, its DOM read, the
  // screenshot, the DOM read again, the tree and the history).
  std::vector<std::string> sentAfterLook() const {
    // Holds only for the first action on a page that has not been looked at, and needs at least
    // six recorded calls; after a later action the first six would no longer be the opening look
    // alone.
    auto methods = tab.methods();
    return std::vector<std::string>(methods.begin() + 6, methods.end());
  }
  // Counts mouse, key and text input and navigations. Focusing, scrolling into view and filling a
  // file input are not counted, so zero does not mean that nothing was sent.
  size_t inputEvents() const {
    size_t n = 0;
    for (const auto& m : tab.methods()) n += m.starts_with("Input.") || m == "Page.navigate" ? 1 : 0;
    return n;
  }

  static Target id(std::string s) { return Target{Target::Id{std::move(s)}}; }

  // The order of these three matters: members are initialised as declared, the tab needs the
  // clock, and the page needs both. Destruction runs the other way, so the page goes before the
  // tab it sends through.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  ScriptedTab tab{clock};
  CDPPage page{tab.send(), clock};
};

TEST_F(ActTest, APressOnAPageWithoutALookTakesOneBeforeAndOneAfter) {
  quads({10, 10, 110, 10, 110, 30, 10, 30});
  nodeAt(5);
  const Screen after = act(id("n5"), Action{Action::Press{}});
  // Scrolling comes before the quads are read because it moves the element, and the hit test comes
  // before the first mouse event so that a covered element receives no input. The two tree reads
  // in a row follow the click; the last six calls are the closing look.
  EXPECT_EQ(sentAfterLook(),
            (std::vector<std::string>{"DOM.scrollIntoViewIfNeeded", "DOM.getContentQuads", "Page.getLayoutMetrics",
                                      "DOM.getNodeForLocation", "Input.dispatchMouseEvent", "Input.dispatchMouseEvent",
                                      "Input.dispatchMouseEvent", "Accessibility.getFullAXTree",
                                      "Accessibility.getFullAXTree", "Page.getLayoutMetrics",
                                      "DOMSnapshot.captureSnapshot", "Page.captureScreenshot",
                                      "DOMSnapshot.captureSnapshot", "Accessibility.getFullAXTree",
                                      "Page.getNavigationHistory"}));
  const auto mouse = tab.params("Input.dispatchMouseEvent");
  // The move carries neither button nor click count; only the press and the release do.
  EXPECT_EQ(mouse[0], JSONValue::object({{"type", "mouseMoved"}, {"x", 60}, {"y", 20}}));
  EXPECT_EQ(mouse[1], JSONValue::object({{"type", "mousePressed"}, {"x", 60}, {"y", 20}, {"button", "left"},
                                         {"clickCount", 1}}));
  EXPECT_EQ(mouse[2], JSONValue::object({{"type", "mouseReleased"}, {"x", 60}, {"y", 20}, {"button", "left"},
                                         {"clickCount", 1}}));
  EXPECT_EQ(tab.params("DOM.getNodeForLocation")[0], JSONValue::object({{"x", 60}, {"y", 20}}));
  // The scripted page answers the same before and after, so the click changed nothing. The effect
  // belongs to the returned screen; the look the page remembers carries none.
  EXPECT_EQ(after.effect, "unchanged");
  EXPECT_EQ(page.last()->effect, std::nullopt);
}

TEST_F(ActTest, AnUnknownIdIsRefusedBeforeAnyInput) {
  // The id is looked up first for every one of these kinds, even for a key or a scroll, which can
  // also do without a target.
  for (const Action& action : {Action{Action::Press{}}, Action{Action::Hover{}}, Action{Action::Type{"x"}},
                               Action{Action::Key{"Enter"}}, Action{Action::Scroll{"down", 10}}}) {
    EXPECT_EQ(refusal(id("n99"), action), VerbError(Why::notFound, "no element n99 on the last look"));
  }
  EXPECT_EQ(inputEvents(), 0u);
}

TEST_F(ActTest, AnElementWithoutSizeCannotBePressedOrTypedInto) {
  // 100 pixels wide but only half a pixel high: one side below a pixel is enough for a refusal.
  // Typing is refused too because it begins with a click.
  quads({10, 10, 110, 10, 110, 10.5, 10, 10.5});
  EXPECT_EQ(refusal(id("n5"), Action{Action::Press{}}), VerbError(Why::failed, "no_size"));
  EXPECT_EQ(refusal(id("n5"), Action{Action::Type{"x"}}), VerbError(Why::failed, "no_size"));
  EXPECT_EQ(inputEvents(), 0u);
  // Hovering, scrolling and keys still act; exactly one pixel passes.
  EXPECT_TRUE(act(id("n5"), Action{Action::Hover{}}).effect);
  EXPECT_TRUE(act(id("n5"), Action{Action::Scroll{"down", 10}}).effect);
  quads({10, 10, 11, 10, 11, 11, 10, 11});
  nodeAt(5);
  EXPECT_TRUE(act(id("n5"), Action{Action::Press{}}).effect);
}

TEST_F(ActTest, ACoverIsWhateverElseTheClickWouldHit) {
  // The parents are rows: the text is inside the button, while the DIV and the IFRAME are siblings
  // of the button under BODY. All overlap the click point, so the outcome depends on how the hit
  // node is related to the button.
  setPage({{1, "generic", "", {0, 0, 500, 500}, {}, "", "BODY"},
           {5, "button", "OK", {10, 10, 100, 20}, {}, "", "BUTTON", {}, 0},
           {6, "StaticText", "OK", {12, 12, 20, 10}, {}, "", "#text", {}, 1},
           {7, "generic", "", {0, 0, 500, 500}, {}, "", "DIV", {}, 0},
           {8, "generic", "", {0, 0, 500, 500}, {}, "", "IFRAME", {}, 0}});
  quads({10, 10, 110, 10, 110, 30, 10, 30});
  // The DIV is neither the button nor inside it, so the click would land on something else.
  nodeAt(7);
  EXPECT_EQ(refusal(id("n5"), Action{Action::Press{}}), VerbError(Why::failed, "covered"));
  EXPECT_EQ(inputEvents(), 0u);
  nodeAt(6);  // the button's own text
  EXPECT_TRUE(act(id("n5"), Action{Action::Press{}}).effect);
  nodeAt(8);  // a frame's document is not looked into
  EXPECT_TRUE(act(id("n5"), Action{Action::Press{}}).effect);
  nodeAt(42);  // a node of another document
  EXPECT_TRUE(act(id("n5"), Action{Action::Press{}}).effect);
  // An answer that names no node is taken as no cover, like a node the snapshot does not know.
  tab.on("DOM.getNodeForLocation", JSONValue::object());
  EXPECT_TRUE(act(id("n5"), Action{Action::Press{}}).effect);
}

TEST_F(ActTest, AHitOnATextsOwnElementOrOnTheHostOfItsShadowTreeIsNoCover) {
  // Rows 4 and 5 are in the shadow tree: the button's parent is the SPAN at row 4, whose parent is
  // MY-BUTTON at row 3. MY-BUTTON is the first ancestor outside the shadow tree and so the host.
  setPage({{1, "generic", "", {0, 0, 500, 500}, {}, "", "BODY"},
           {4, "generic", "", {10, 10, 100, 20}, {}, "", "LI", {}, 0},
           {6, "StaticText", "Apple", {10, 10, 100, 20}, {}, "", "#text", {}, 1},
           {10, "generic", "", {10, 50, 100, 20}, {}, "", "MY-BUTTON", {}, 0},
           {11, "generic", "", {10, 50, 100, 20}, {}, "", "SPAN", {}, 3, true},
           {12, "button", "Save", {10, 50, 100, 20}, {}, "", "BUTTON", {}, 4, true},
           {13, "generic", "", {0, 0, 500, 500}, {}, "", "DIV", {}, 0}});
  // The same quad serves every target, and the hit is scripted, so only the relation between the
  // two nodes differs from case to case.
  quads({10, 10, 110, 10, 110, 30, 10, 30});
  const struct {
    const char* target;
    int hit;
    bool covered;
  } cases[] = {
      {"n6", 4, false},    // an option shown only as text: the browser gives its element
      {"n6", 13, true},    // another element over it
      {"n6", 10, true},    // a host whose shadow tree does not hold it
      {"n12", 10, false},  // a button inside a custom element, hit on its slotted label
      {"n12", 11, true},   // its parent inside the shadow tree is no host
      {"n12", 13, true},
      {"n12", 1, true},    // an ancestor of the host is no host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " hit at " + std::to_string(c.hit));
    nodeAt(c.hit);
    if (c.covered) {
      EXPECT_EQ(refusal(id(c.target), Action{Action::Press{}}), VerbError(Why::failed, "covered"));
    } else {
      EXPECT_TRUE(act(id(c.target), Action{Action::Press{}}).effect);
    }
  }
}

TEST_F(ActTest, TheCoverCheckAddsTheScrollOffsetAndRoundsHalvesAway) {
  // The quad's centre is relative to the viewport, and the hit test is asked in page coordinates:
  // 10.5 + 100 = 110.5 becomes 111, and 10.5 + 200.25 = 210.75 becomes 211. Rounding halves to
  // even would give 110 for the first.
  tab.on("Page.getLayoutMetrics", JSONValue::object({{"cssVisualViewport",
                                                      JSONValue::object({{"pageX", 100}, {"pageY", 200.25},
                                                                         {"clientWidth", 1000}, {"clientHeight", 600}})}}));
  setPage({{5, "button", "OK", {110, 210, 100, 20}}});  // in view once scrolled
  quads({10, 10, 11, 10, 11, 11, 10, 11});  // centre (10.5, 10.5)
  nodeAt(5);
  act(id("n5"), Action{Action::Press{}});
  EXPECT_EQ(tab.params("DOM.getNodeForLocation")[0], JSONValue::object({{"x", 111}, {"y", 211}}));
}

TEST_F(ActTest, WithoutAQuadTheFrameCentreStandsInAndNothingIsChecked) {
  setPage({{5, "button", "OK", {100, 100, 50, 20}}, {0, "button", "Odd", {300, 100, 50, 20}}});
  act(id("n5"), Action{Action::Press{}});  // the quad call fails
  EXPECT_EQ(tab.params("Input.dispatchMouseEvent")[0], JSONValue::object({{"type", "mouseMoved"}, {"x", 125}, {"y", 110}}));
  // Without a quad the hit test is not even asked, so no cover can be found.
  EXPECT_TRUE(tab.params("DOM.getNodeForLocation").empty());
}

TEST_F(ActTest, PointsAreImagePixelsDividedByTheScale) {
  // The image of this viewport has a scale of 0.5, so the image point (100, 50) is (200, 100) in
  // the page. The same calls at a width of 1000 would leave the point as it is.
  tab.on("Page.getLayoutMetrics", JSONValue::object({{"cssVisualViewport",
                                                      JSONValue::object({{"clientWidth", 2560}, {"clientHeight", 1600}})}}));
  act(Target{Point{100, 50}}, Action{Action::Hover{}});
  EXPECT_EQ(tab.params("Input.dispatchMouseEvent")[0], JSONValue::object({{"type", "mouseMoved"}, {"x", 200}, {"y", 100}}));
  act(std::nullopt, Action{Action::Scroll{"down", 300}});  // the viewport's centre, in CSS pixels
  // The hover sent a single event, so the wheel is at index 1. Its position, half of 2560 and half
  // of 1600, is already in CSS pixels and is not divided by the scale.
  EXPECT_EQ(tab.params("Input.dispatchMouseEvent")[1],
            JSONValue::object({{"type", "mouseWheel"}, {"x", 1280}, {"y", 800}, {"deltaX", 0}, {"deltaY", 300}}));
}

TEST_F(ActTest, ScrollDirections) {
  // Down and right are positive. A word that is none of the four, like "sideways", scrolls as
  // "left" does.
  const std::vector<std::pair<std::string, std::pair<double, double>>> cases{
      {"down", {0, 40}}, {"up", {0, -40}}, {"right", {40, 0}}, {"left", {-40, 0}}, {"sideways", {-40, 0}}};
  for (const auto& [direction, delta] : cases) {
    act(Target{Point{10, 20}}, Action{Action::Scroll{direction, 40}});
    // The tab keeps the events of all earlier rounds, so only the last one belongs to this
    // direction.
    const JSONValue wheel = tab.params("Input.dispatchMouseEvent").back();
    EXPECT_EQ(wheel, JSONValue::object({{"type", "mouseWheel"}, {"x", 10}, {"y", 20}, {"deltaX", delta.first},
                                        {"deltaY", delta.second}}))
        << direction;
  }
}

TEST_F(ActTest, PressAndHoverNeedATarget) {
  EXPECT_EQ(refusal(std::nullopt, Action{Action::Press{}}), VerbError(Why::failed, "press needs a target"));
  EXPECT_EQ(refusal(std::nullopt, Action{Action::Hover{}}), VerbError(Why::failed, "hover needs a target"));
  EXPECT_EQ(inputEvents(), 0u);
}

TEST_F(ActTest, APressThatWouldShowAPasswordIsRefused) {
  setPage({{5, "textbox", "Password", {10, 10, 200, 30}, {}, "", "INPUT", {{"type", "password"}}},
           {6, "button", "Show password", {300, 10, 80, 30}}});
  // The refusal is "locked", unlike the "failed" of a covered or sizeless element, and comes
  // before any input.
  EXPECT_EQ(refusal(id("n6"), Action{Action::Press{}}), VerbError(Why::locked, "reveals_password"));
  // The password field ends at x = 210 and the button starts at 300, so x = 215 is on neither. A
  // point this close beside a password field is refused as well, while one inside the field
  // passes.
  EXPECT_EQ(refusal(Target{Point{215, 20}}, Action{Action::Press{}}), VerbError(Why::locked, "reveals_password"));
  // Typing at a target clicks it first: the same click, refused the same.
  EXPECT_EQ(refusal(id("n6"), Action{Action::Type{"x"}}), VerbError(Why::locked, "reveals_password"));
  EXPECT_EQ(refusal(Target{Point{215, 20}}, Action{Action::Type{"x"}}), VerbError(Why::locked, "reveals_password"));
  EXPECT_EQ(inputEvents(), 0u);
  EXPECT_TRUE(act(Target{Point{100, 20}}, Action{Action::Press{}}).effect);  // the field itself
}

TEST_F(ActTest, TypingWithATargetClicksItFirstAndKeysDoNot) {
  act(id("n5"), Action{Action::Type{"a"}});
  // One click is three mouse events (move, press, release), and one letter is two key events (down
  // and up).
  EXPECT_EQ(tab.params("Input.dispatchMouseEvent").size(), 3u);
  EXPECT_EQ(tab.params("Input.dispatchKeyEvent").size(), 2u);
  act(id("n5"), Action{Action::Key{"Tab"}});
  EXPECT_EQ(tab.params("Input.dispatchMouseEvent").size(), 3u);
  // The key brought its target into view without clicking it, so this count rose to two while the
  // mouse count stayed at three.
  EXPECT_EQ(tab.params("DOM.scrollIntoViewIfNeeded").size(), 2u);
  EXPECT_EQ(refusal(std::nullopt, Action{Action::Key{"Alt+a"}}), VerbError(Why::failed, "bad key"));
}

TEST_F(ActTest, TheTargetTakesTheFocusAndAPickerFieldIsNotClicked) {
  setPage({{5, "slider", "Volume"}, {6, "Date", "Due", {10, 40, 100, 20}}, {7, "textbox", "Name", {10, 70, 100, 20}}});
  // Runs the action and gives the number of mouse events it added, checking on the way that the
  // target was focused exactly once. Counts are taken before and after because the tab's record
  // spans all three actions.
  const auto focusedAndClicks = [&](const std::string& target, const Action& action) {
    const size_t focused = tab.params("DOM.focus").size();
    const size_t mouse = tab.params("Input.dispatchMouseEvent").size();
    act(id(target), action);
    const auto focus = tab.params("DOM.focus");
    EXPECT_EQ(focus.size(), focused + 1) << target;
    // The size check above does not stop the test, so this keeps back() from being called on a
    // list that may be empty.
    if (focus.size() > focused) {
      EXPECT_EQ(focus.back(), JSONValue::object({{"backendNodeId", std::stoi(target.substr(1))}}));
    }
    return tab.params("Input.dispatchMouseEvent").size() - mouse;
  };
  EXPECT_EQ(focusedAndClicks("n5", Action{Action::Key{"ArrowUp"}}), 0u);  // the key goes to the slider
  EXPECT_EQ(focusedAndClicks("n6", Action{Action::Type{"05172024"}}), 0u);  // a click would land on the year
  EXPECT_EQ(focusedAndClicks("n7", Action{Action::Type{"Ada"}}), 3u);  // the caret goes where it is clicked
}

// While a dialog shows, nothing reaches the page but the answer to it.
TEST_F(ActTest, ADialogIsAnsweredByEnterEscapeOrTypingIntoAPromptAndRefusesAllElse) {
  tab.on("Page.handleJavaScriptDialog", JSONValue::object());
  act(std::nullopt, Action{Action::Scroll{"down", 10}});  // a first look
  const struct {
    const char* type;
    Action action;
    JSONValue answer;
  } cases[] = {
      {"alert", Action{Action::Key{"Enter"}}, JSONValue::object({{"accept", true}})},
      {"confirm", Action{Action::Key{"Escape"}}, JSONValue::object({{"accept", false}})},
      {"prompt", Action{Action::Type{"Ada"}}, JSONValue::object({{"accept", true}, {"promptText", "Ada"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Tells the page directly, as the browser's event would. From here on the page must refuse
    // from its own knowledge, because the real one would not answer while its dialog is open.
    page.dialogOpened(JSONValue::object({{"type", c.type}, {"message", "Sure?"}}));
    const VerbError shown(Why::failed, std::string("dialog: ") + c.type + " \"Sure?\"");
    const size_t sent = tab.calls().size();
    EXPECT_EQ(testing::errorOf([&] { page.look(false); }), shown);
    EXPECT_EQ(refusal(id("n5"), Action{Action::Press{}}), shown);
    EXPECT_EQ(refusal(std::nullopt, Action{Action::Key{"Tab"}}), shown);
    // For a prompt, typing is the answer itself, so trying it here would close the dialog too
    // early.
    if (std::string(c.type) != "prompt") {
      EXPECT_EQ(refusal(std::nullopt, Action{Action::Type{"x"}}), shown);
    }
    EXPECT_EQ(tab.calls().size(), sent) << "a call reached the stopped page";

    const Screen after = act(std::nullopt, c.action);
    EXPECT_EQ(tab.params("Page.handleJavaScriptDialog").back(), c.answer);
    // The scripted page is the same as before; answering the dialog alone counts as a change.
    EXPECT_EQ(after.effect, "changed");
    // The dialog is forgotten once answered, which also lets the next case open its own.
    EXPECT_FALSE(page.dialogRefusal());
  }
}

TEST_F(ActTest, ANavigationIsNamedSoAndADownloadWinsOverEverything) {
  // The address is the one the history already holds, and nothing in the page's answers changes,
  // yet the effect is "navigated" and not "unchanged".
  EXPECT_EQ(act(std::nullopt, Action{Action::Navigate{"https://a.example/"}}).effect, "navigated");
  EXPECT_EQ(tab.params("Page.navigate")[0], JSONValue::object({{"url", "https://a.example/"}}));
  int asked = 0;
  // Reports a download the first time it is asked and none afterwards. Being asked twice over the
  // next two navigations shows one question per action, and that a download does not carry over to
  // the next.
  page.takeDownload = [&] { return ++asked == 1; };
  EXPECT_EQ(act(std::nullopt, Action{Action::Navigate{"https://a.example/"}}).effect, "download");
  EXPECT_EQ(act(std::nullopt, Action{Action::Navigate{"https://a.example/"}}).effect, "navigated");
  EXPECT_EQ(asked, 2);
}

// ---------------------------------------------------------------------------------------------
// Choosing an option

class SelectTest : public ActTest {
 protected:
  // The value is what the dropdown holds however much is typed, as the page is scripted. To let a
  // choice succeed, pass the wanted label as the value from the start.
  void dropdown(std::vector<std::string> options, std::string value = "", std::array<double, 4> bounds = {10, 10, 200, 30}) {
    setPage({{5, "combobox", "Country", bounds, std::move(options), std::move(value), "SELECT"},
             {6, "button", "OK", {300, 10, 50, 30}}});
  }
  Screen choose(std::string text, std::optional<Target> target = Target{Target::Id{"n5"}}) {
    return act(target, Action{Action::Select{std::move(text)}});
  }
  VerbError refused(std::string text, std::optional<Target> target = Target{Target::Id{"n5"}}) {
    return refusal(target, Action{Action::Select{std::move(text)}});
  }
};

TEST_F(SelectTest, MatchesExactlyThenByPrefixThenAnywhere) {
  dropdown({"United States", "United Kingdom", "Ukraine"});
  // No option equals "united", and two begin with it, so the choice is refused with just those
  // two. When nothing matches, the detail lists the options on offer instead.
  EXPECT_EQ(refused("united"), VerbError(Why::failed, "ambiguous: United States | United Kingdom"));
  EXPECT_EQ(refused("narnia"), VerbError(Why::failed, "no_option: United States | United Kingdom | Ukraine"));
  EXPECT_TRUE(tab.params("DOM.focus").empty());
  EXPECT_TRUE(tab.params("Input.dispatchKeyEvent").empty());

  // The page ignores the typing here, so each choice ends in didnt_take after typing the label.
  EXPECT_EQ(refused("  UKRAINE "), VerbError(Why::failed, "didnt_take: it holds \"\""));
  EXPECT_EQ(tab.params("DOM.focus")[0], JSONValue::object({{"backendNodeId", 5}}));
  std::string typed;
  // Only presses are collected, since the releases would double each letter. What is typed is the
  // option's own label, not the text the caller gave.
  for (const JSONValue& e : tab.params("Input.dispatchKeyEvent")) {
    if (*e["type"]->asString() == "keyDown") typed += *e["key"]->asString();
  }
  EXPECT_EQ(typed, "Ukraine");
}

TEST_F(SelectTest, AChoiceThatTookCarriesItsLabel) {
  dropdown({"United States", "United Kingdom"}, "United Kingdom");
  // Neither label equals or begins with "kingdom", so the match anywhere in the label decides.
  const Screen after = choose("kingdom");
  EXPECT_EQ(after.selected, "United Kingdom");
  EXPECT_EQ(after.effect, "unchanged");
  // Already chosen: neither focused nor typed into.
  EXPECT_TRUE(tab.params("DOM.focus").empty());
  EXPECT_TRUE(tab.params("Input.dispatchKeyEvent").empty());
}

TEST_F(SelectTest, LongListsAreCutInTheDetail) {
  std::vector<std::string> options;
  for (int i = 0; i < 30; ++i) options.push_back("Option number " + std::to_string(i));
  dropdown(options);
  const VerbError error = refused("zzz");
  EXPECT_TRUE(error.detail()->starts_with("no_option: Option number 0 | "));
  // The detail is kept to 280 characters, which thirty labels of at least 15 characters far
  // exceed.
  EXPECT_LE(error.detail()->size(), 280u);
  EXPECT_EQ(error.detail()->find("Option number 20"), std::string::npos);
  // The ambiguous list stops after eight names. At 152 characters it is well within the length
  // limit, so here it is the count that ends it.
  EXPECT_EQ(refused("number"), VerbError(Why::failed, "ambiguous: Option number 0 | Option number 1 | Option number 2 | "
                                                      "Option number 3 | Option number 4 | Option number 5 | "
                                                      "Option number 6 | Option number 7"));
}

TEST_F(SelectTest, OnlyDropdownsAreChosenFrom) {
  dropdown({"Red"});
  EXPECT_EQ(refused("Red", std::nullopt), VerbError(Why::failed, "not_a_dropdown"));
  EXPECT_EQ(refused("Red", Target{Target::Id{"n6"}}), VerbError(Why::failed, "not_a_dropdown"));
  // An id missing from the last look is reported as not found, before the question of whether it
  // is a dropdown arises.
  EXPECT_EQ(refused("Red", Target{Target::Id{"n9"}}), VerbError(Why::notFound, "no element n9 on the last look"));
  EXPECT_EQ(refused("Red", Target{Point{320, 20}}), VerbError(Why::failed, "not_a_dropdown"));
  EXPECT_EQ(inputEvents(), 0u);
  // A point on the dropdown's right edge hits it.
  EXPECT_EQ(refused("Red", Target{Point{210, 40}}), VerbError(Why::failed, "didnt_take: it holds \"\""));
}

TEST_F(SelectTest, APointChoosesTheSmallestDropdownUnderIt) {
  // Both contain (50, 20), with areas of 120000 and 2000. Only the small one offers "Blue" and it
  // already holds it, so picking the big one would end in no_option.
  setPage({{5, "combobox", "Big", {0, 0, 400, 300}, {"Red"}, "", "SELECT"},
           {6, "combobox", "Small", {10, 10, 100, 20}, {"Blue"}, "Blue", "SELECT"}});
  EXPECT_EQ(choose("blue", Target{Point{50, 20}}).selected, "Blue");
}

TEST_F(SelectTest, ASecondChoiceWaitsForTheTypeAheadToForget) {
  dropdown({"Red", "Green"});
  // This choice fails because the page ignores typing, but its keys were sent, and that is what
  // starts the wait.
  refused("Red");
  // A copy, since the tab's own record grows with the second choice.
  const auto firstKeys = tab.calls();
  const Duration typedEnd = firstKeys.back().at;
  refused("Green");
  Duration secondKey{};
  for (const auto& call : tab.calls()) {
    // The press and the release of "G" both match, so this ends as the time of the later one. If
    // no "G" were sent it would stay zero and the comparison below would fail.
    if (call.method == "Input.dispatchKeyEvent" && *call.params["key"]->asString() == "G") secondKey = call.at;
  }
  const auto lastRed = [&] {
    Duration at{};
    for (const auto& call : firstKeys) {
      if (call.method == "Input.dispatchKeyEvent") at = call.at;
    }
    return at;
  }();
  // A dropdown joins letters typed in quick succession into one search, so "G" sent too early
  // would continue "Red" instead of starting "Green".
  EXPECT_GE(secondKey - lastRed, 1100ms);
  // The first choice made further calls after its last key, at a later time, to see whether the
  // option was taken.
  EXPECT_GT(typedEnd, lastRed);
}

// ---------------------------------------------------------------------------------------------
// File inputs

class UploadTest : public ActTest {
 protected:
  void SetUp() override {
    // This override replaces the base one, so without this call the tab would have no scripted
    // answers and no page.
    ActTest::SetUp();
    // Takes the place of the real fetch: it notes what was asked for and gives a path made from
    // the name. An empty list later proves that a refusal came before any fetch.
    page.fetchUpload = [this](const std::string& url, const std::string& name) {
      fetched.push_back(url + " " + name);
      return "/uploads/" + name;
    };
  }
  Screen upload(std::optional<Target> target) {
    return act(target, Action{Action::Upload{"https://vesk.app/w/media/1", "cv.pdf"}});
  }
  std::vector<std::string> fetched;
};

TEST_F(UploadTest, TheOnlyFileInputIsFilledHiddenOrNot) {
  // The input has no size and the role "none", and its tag, attribute name and type are in unusual
  // case. It still counts, so neither visibility nor spelling decides.
  setPage({{5, "button", "OK"}, {9, "none", "", {0, 0, 0, 0}, {}, "", "input", {{"TYPE", "File"}}}});
  const Screen after = upload(std::nullopt);
  EXPECT_EQ(fetched, std::vector<std::string>{"https://vesk.app/w/media/1 cv.pdf"});
  // The path sent to the browser is the one fetchUpload returned, not the address of the file.
  EXPECT_EQ(tab.params("DOM.setFileInputFiles")[0],
            JSONValue::object({{"files", JSONValue::array({"/uploads/cv.pdf"})}, {"backendNodeId", 9}}));
  EXPECT_EQ(after.effect, "unchanged");
  // A point elsewhere on the page still means the only input.
  upload(Target{Point{500, 500}});
  EXPECT_EQ(tab.params("DOM.setFileInputFiles").size(), 2u);
}

TEST_F(UploadTest, SeveralInputsNeedATargetThatNamesOne) {
  setPage({{5, "button", "OK"}, {8, "none", "", {0, 0, 0, 0}, {}, "", "INPUT", {{"type", "file"}}},
           {9, "none", "", {0, 0, 0, 0}, {}, "", "INPUT", {{"type", "file"}}}});
  EXPECT_EQ(testing::errorOf([&] { upload(std::nullopt); }), VerbError(Why::failed, "which_file_field"));
  // The button exists but is not a file input, so it does not settle which of the two is meant.
  EXPECT_EQ(testing::errorOf([&] { upload(Target{Target::Id{"n5"}}); }), VerbError(Why::failed, "which_file_field"));
  EXPECT_TRUE(fetched.empty());
  upload(Target{Target::Id{"n9"}});
  EXPECT_EQ(*tab.params("DOM.setFileInputFiles").back()["backendNodeId"], JSONValue(9));
  nodeAt(8);
  // With several inputs a point is resolved by a hit test, at whole pixels: (10.4, 20.6) is asked
  // as (10, 21).
  upload(Target{Point{10.4, 20.6}});
  EXPECT_EQ(tab.params("DOM.getNodeForLocation").back(), JSONValue::object({{"x", 10}, {"y", 21}}));
  EXPECT_EQ(*tab.params("DOM.setFileInputFiles").back()["backendNodeId"], JSONValue(8));
}

TEST_F(UploadTest, APageWithoutFileInputsIsRefusedBeforeAnythingIsFetched) {
  // An INPUT alone is not enough: its type is text.
  setPage({{5, "button", "OK"}, {6, "textbox", "Name", {10, 40, 100, 20}, {}, "", "INPUT", {{"type", "text"}}}});
  EXPECT_EQ(testing::errorOf([&] { upload(std::nullopt); }), VerbError(Why::failed, "no_file_field"));
  EXPECT_TRUE(fetched.empty());
}

TEST(FileInputs, AreInputsOfTypeFileInTheFirstDocument) {
  // Node 1 is a plain match and node 2 is a DIV. Node 3 matches despite the upper-case "FILE" and
  // the attribute name left without a value. Node 4's type and node 5's tag point past the end of
  // the strings, so neither counts, and node 6 is in the second document. The number among the
  // strings does not disturb the reading.
  const JSONValue snapshot = JSONValue::object({
      {"strings", JSONValue::array({"INPUT", "type", "file", "DIV", "FILE", 7})},
      {"documents",
       JSONValue::array({JSONValue::object({{"nodes", JSONValue::object({
                                                          {"backendNodeId", JSONValue::array({1, 2, 3, 4, 5})},
                                                          {"nodeName", JSONValue::array({0, 3, 0, 0, 9})},
                                                          {"attributes", JSONValue::array({JSONValue::array({1, 2}),
                                                                                           JSONValue::array({1, 2}),
                                                                                           JSONValue::array({1, 4, 1}),
                                                                                           JSONValue::array({1, 99}),
                                                                                           JSONValue::array({1, 2})})},
                                                      })}}),
                         JSONValue::object({{"nodes", JSONValue::object({{"backendNodeId", JSONValue::array({6})},
                                                                         {"nodeName", JSONValue::array({0})},
                                                                         {"attributes", JSONValue::array({JSONValue::array({1, 2})})}})}})})},
  });
  EXPECT_EQ(CDPPage::fileInputs(snapshot), (std::vector<int64_t>{1, 3}));
  // A snapshot without strings or documents gives an empty list and no error.
  EXPECT_TRUE(CDPPage::fileInputs(JSONValue::object()).empty());
}

}  // namespace
}  // namespace vesk
