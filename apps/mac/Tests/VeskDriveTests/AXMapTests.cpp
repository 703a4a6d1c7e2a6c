// The element map.
#include <gtest/gtest.h>

#include <tuple>

#include "VeskDrive/AppDriver/AXMap.hpp"

namespace vesk {
namespace {

AXNode node(std::string role, std::string label = "", std::vector<AXNode> children = {}) {
  AXNode n;
  n.role = std::move(role);
  n.label = std::move(label);
  n.children = std::move(children);
  return n;
}

std::vector<Element> elements(const AXNode& root, size_t limit = AXMap::lookLimit) {
  std::vector<Element> out;
  for (auto& [e, handle] : AXMap::flatten(root, {0, 0}, 1, limit)) out.push_back(e);
  return out;
}

TEST(AXMap, IdsAreTheFNVHashOfThePath) {
  EXPECT_EQ(AXMap::id("AXWindow/AXButton[0]"), "a1a63317a");
  EXPECT_EQ(AXMap::id(""), "a811c9dc5");
}

TEST(AXMap, PathsCountSameRoleSiblings) {
  const AXNode window = node("AXWindow", "W",
                             {node("AXButton", "one"), node("AXGroup", "", {node("AXButton", "inner")}),
                              node("AXButton", "two")});
  const auto list = elements(window);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, AXMap::id("AXWindow/AXButton[0]"));
  EXPECT_EQ(list[1].id, AXMap::id("AXWindow/AXGroup[0]/AXButton[0]"));
  EXPECT_EQ(list[2].id, AXMap::id("AXWindow/AXButton[1]"));

  // Reordering two buttons swaps their ids; a group put before them changes nothing.
  const AXNode swapped = node("AXWindow", "W", {node("AXButton", "two"), node("AXButton", "one")});
  const auto s = elements(swapped);
  EXPECT_EQ(s[0].label, "two");
  EXPECT_EQ(s[0].id, list[0].id);
  const AXNode grouped =
      node("AXWindow", "W", {node("AXGroup"), node("AXButton", "one"), node("AXButton", "two")});
  const auto g = elements(grouped);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].id, list[0].id);
  EXPECT_EQ(g[1].id, list[2].id);
}

TEST(AXMap, WhichNodesBecomeElements) {
  AXNode secure = node("AXTextField");
  secure.subrole = "AXSecureTextField";
  secure.value = "hunter2";
  AXNode emptyValue = node("AXStaticText");
  emptyValue.value = "";
  AXNode unknown = node("AXUnknown", "hidden", {node("AXStaticText", "inside")});
  AXNode window = node("AXWindow", "The window", {node("AXStaticText"), emptyValue, node("AXButton"), node("AXRow"),
                                                  node("AXTextField"), secure, unknown});
  window.value = "window value";
  const auto list = elements(window);
  std::vector<std::string> roles;
  for (auto& e : list) roles.push_back(e.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"AXButton", "AXRow", "AXTextField", "AXTextField", "AXStaticText"}));
  EXPECT_TRUE(list[3].secure);
  EXPECT_FALSE(list[3].value);
  EXPECT_EQ(list[4].label, "inside");
}

TEST(AXMap, FramesInTheLooksUnitsAndCutTexts) {
  AXNode button = node("AXButton", std::string(400, 'x'));
  button.frame = {110, 60, 20, 10};
  button.value = std::string(600, 'v');
  const AXNode window = node("AXWindow", "", {button});
  const auto pairs = AXMap::flatten(window, {100, 50}, 2, 600);
  ASSERT_EQ(pairs.size(), 1u);
  const Element& e = pairs[0].first;
  EXPECT_EQ(e.frame, (Rect{20, 20, 40, 20}));
  EXPECT_EQ(e.label.size(), 300u);
  EXPECT_EQ(e.value->size(), 500u);

  // Characters are what a person sees: a flag of two code points counts once.
  AXNode flags = node("AXButton");
  for (int i = 0; i < 301; ++i) flags.label += "\U0001F1E9\U0001F1EA";
  const auto f = elements(node("AXWindow", "", {flags}));
  EXPECT_EQ(f[0].label.size(), 300u * 8);
}

TEST(AXMap, NothingAfterTheLimitAndNothingAtDepth40) {
  std::vector<AXNode> buttons;
  for (int i = 0; i < 700; ++i) buttons.push_back(node("AXButton", std::to_string(i)));
  const auto list = elements(node("AXWindow", "", buttons));
  ASSERT_EQ(list.size(), 600u);
  EXPECT_EQ(list.back().label, "599");

  AXNode deep = node("AXStaticText", "40");
  for (int depth = 39; depth >= 1; --depth) deep = node("AXGroup", std::to_string(depth), {deep});
  const auto chain = elements(node("AXWindow", "", {deep}));
  ASSERT_EQ(chain.size(), 39u);
  EXPECT_EQ(chain.back().label, "39");
}

TEST(AXMap, TheLimitKeepsWhatShowsOnTheWindowBeforeWhatDoesNot) {
  // A dialog: 700 items of closed menus (empty frames at a hidden place) come first in the tree,
  // a row scrolled below the window, then its two buttons on screen.
  auto at = [](AXNode n, Rect frame) {
    n.frame = frame;
    return n;
  };
  std::vector<AXNode> menus;
  for (int i = 0; i < 700; ++i) menus.push_back(at(node("AXMenuItem", "item " + std::to_string(i)), {-266, 0, 0, 0}));
  AXNode window = at(node("AXWindow", "Open", {node("AXMenu", "", menus),
                                               at(node("AXRow", "far"), {110, 900, 200, 20}),
                                               at(node("AXButton", "Cancel"), {120, 400, 80, 30}),
                                               at(node("AXButton", "OK"), {220, 400, 80, 30})}),
                     {100, 50, 500, 400});
  const auto pairs = AXMap::flatten(window, {100, 50}, 1, 600);
  ASSERT_EQ(pairs.size(), 600u);
  EXPECT_EQ(pairs[0].first.label, "Cancel");
  EXPECT_EQ(pairs[1].first.label, "OK");
  EXPECT_EQ(pairs[1].first.id, AXMap::id("AXWindow/AXButton[1]"));  // ids still follow the tree
  // Then what does not show, in document order: the menus first, the far row cut.
  EXPECT_EQ(pairs[2].first.label, "item 0");
  EXPECT_EQ(pairs.back().first.label, "item 597");
}

TEST(AXMap, ScreenOfALook) {
  AXNode secure = node("AXTextField", "Password");
  secure.subrole = "AXSecureTextField";
  AXNode ok = node("AXButton", "OK");
  const AXNode window = node("AXWindow", "", {ok, secure});
  ElementIDs wasSecure{"aold"};
  auto [screen, handles] = AXMap::screen(window, {0, 0}, 1, std::nullopt, 800, 600, "Notes", wasSecure);
  EXPECT_FALSE(screen.image);
  EXPECT_EQ(screen.imageType, "jpeg");
  EXPECT_EQ(screen.width, 800);
  EXPECT_EQ(screen.height, 600);
  EXPECT_EQ(screen.title, "");  // present even when empty
  EXPECT_EQ(screen.app, "Notes");
  EXPECT_EQ(screen.elements.size(), 2u);
  EXPECT_EQ(wasSecure, (ElementIDs{"aold", AXMap::id("AXWindow/AXTextField[0]")}));
  EXPECT_TRUE(handles.empty());  // no node had a live element
  const JSONValue json = screen.json();
  ASSERT_TRUE(json["title"] && json["title"]->asString());
  EXPECT_EQ(*json["title"]->asString(), "");
}

TEST(AXMap, NothingInsideAPasswordFieldCarriesItsText) {
  // Each field holds a static text with the secret and a button; the fields guard by their secure
  // subrole, by a label that names a password, or by having been secure before.
  AXNode secure = node("AXTextField", "Code");
  secure.subrole = "AXSecureTextField";
  const AXNode labelled = node("AXTextArea", "Your PIN");
  const AXNode once = node("AXTextField", "Code");
  const AXNode plain = node("AXTextField", "Notes");
  for (const auto& [name, field, guarded] : std::vector<std::tuple<std::string, AXNode, bool>>{
           {"secure", secure, true}, {"labelled", labelled, true}, {"once secure", once, true}, {"plain", plain, false}}) {
    SCOPED_TRACE(name);
    AXNode holder = field;
    AXNode text = node("AXStaticText", "s3cret");
    text.value = "s3cret";
    AXNode button = node("AXButton", "s3cret button");
    holder.children = {text, button};
    const AXNode window = node("AXWindow", "W", {holder});
    ElementIDs wasSecure{AXMap::id("AXWindow/AXTextField[0]")};
    if (name != "once secure") wasSecure.clear();
    auto [screen, handles] = AXMap::screen(window, {0, 0}, 1, "IMG", 800, 600, "App", wasSecure);
    EXPECT_EQ(screen.text().find("s3cret") == std::string::npos, guarded) << screen.text();
    EXPECT_EQ(screen.json().write().find("s3cret") == std::string::npos, guarded);
    // The button is still there to press, by its role.
    EXPECT_EQ(screen.elements.back().role, "AXButton");
  }
}

// An element that names itself, and does nothing else.
class NamedElement final : public platform::AXElement {
 public:
  explicit NamedElement(std::string name) : name_(std::move(name)) {}
  platform::AXResult<platform::AXValue> attribute(std::string_view) override { return platform::AXError::noValue; }
  platform::AXResult<bool> isSettable(std::string_view) override { return false; }
  platform::AXError setAttribute(std::string_view, const platform::AXValue&) override {
    return platform::AXError::failure;
  }
  platform::AXResult<std::vector<std::string>> actionNames() override { return std::vector<std::string>{}; }
  platform::AXError performAction(std::string_view) override { return platform::AXError::actionUnsupported; }
  platform::AXResult<platform::AXElementRef> elementAtPosition(float, float) override {
    return platform::AXError::noValue;
  }
  void setMessagingTimeout(Duration) override {}
  std::optional<std::string> identity() override { return name_; }

 private:
  std::string name_;
};

AXNode field(std::string label, std::optional<std::string> value, bool secure = false) {
  AXNode n = node("AXTextField", std::move(label));
  n.value = std::move(value);
  if (secure) n.subrole = "AXSecureTextField";
  return n;
}

TEST(AXMap, TheGuardJudgesTheFieldsALookLeavesOut) {
  std::vector<AXNode> buttons;
  for (int i = 0; i < 700; ++i) buttons.push_back(node("AXButton", std::to_string(i)));
  // A field past the limit, and one outside the tree (a table's cell editor).
  for (const auto& [name, password, outside, withheld] : std::vector<std::tuple<std::string, AXNode, bool, bool>>{
           {"past the limit", field("Password", "s3cret"), false, true},
           {"outside the tree", field("Password", "s3cret"), true, true},
           {"plain, past the limit", field("Notes", "s3cret"), false, false},
           {"empty, outside", field("Password", ""), true, false}}) {
    SCOPED_TRACE(name);
    AXNode window = node("AXWindow", "W", buttons);
    (outside ? window.outside : window.children).push_back(password);
    ElementIDs wasSecure;
    auto [screen, handles] = AXMap::screen(window, {0, 0}, 1, "IMG", 800, 600, "App", wasSecure);
    EXPECT_EQ(screen.elements.size(), AXMap::lookLimit);
    EXPECT_EQ(screen.json().write().find("s3cret"), std::string::npos);
    EXPECT_EQ(!screen.image, withheld);
    EXPECT_EQ(screen.withheld == "password_showing", withheld);
  }
}

TEST(AXMap, ASecureFieldIsKnownByItsObjectWhereverItMoves) {
  const auto object = std::make_shared<NamedElement>(":1.9/field");
  AXNode note = field("", "a note");
  AXNode secure = field("", std::nullopt, true);
  secure.handle = object;
  ElementIDs wasSecure;
  AXMap::screen(node("AXWindow", "W", {note, secure}), {0, 0}, 1, "IMG", 800, 600, "App", wasSecure);
  EXPECT_EQ(wasSecure, (ElementIDs{AXMap::id("AXWindow/AXTextField[1]"), "object::1.9/field"}));

  // The note went, and the same field shows its text at the note's place.
  AXNode shown = field("", "s3cret");
  shown.handle = object;
  auto [screen, handles] = AXMap::screen(node("AXWindow", "W", {shown}), {0, 0}, 1, "IMG", 800, 600, "App", wasSecure);
  ASSERT_EQ(screen.elements.size(), 1u);
  EXPECT_EQ(screen.elements[0].id, AXMap::id("AXWindow/AXTextField[0]"));
  EXPECT_FALSE(screen.elements[0].value);
  EXPECT_FALSE(screen.image);
  EXPECT_EQ(screen.withheld, "password_showing");
  EXPECT_TRUE(wasSecure.contains(AXMap::id("AXWindow/AXTextField[0]")));
}

// Two reads of one window around its picture: the picture may show what the guard did not judge
// when the second read shows a password or the password fields differ (one came, went, moved or
// changed its kind). Changes of what holds no secret never count, also beside a hidden password.
TEST(AXMap, APictureBetweenTwoReadsIsJudgedByBoth) {
  AXNode hidden = field("Code", std::nullopt, true);
  hidden.frame = {10, 40, 200, 24};
  AXNode moved = hidden;
  moved.frame.y = 80;
  const AXNode note = field("Notes", "plain");
  const auto window = [](std::vector<AXNode> children) { return node("AXWindow", "W", std::move(children)); };
  for (const auto& [name, first, second, apart] : std::vector<std::tuple<std::string, AXNode, AXNode, bool>>{
           {"still", window({hidden, note}), window({hidden, note}), false},
           {"shown afterwards", window({hidden}), window({field("Code", "s3cret")}), true},
           {"a password field came", window({note}), window({note, hidden}), true},
           {"labelled password came", window({note}), window({field("Password", "s3cret")}), true},
           {"the hidden field moved", window({hidden}), window({moved}), true},
           {"a clock beside a hidden field", window({hidden, node("AXStaticText", "10:00:01")}),
            window({hidden, node("AXStaticText", "10:00:02")}), false},
           {"a note changed beside a hidden field", window({hidden, note}), window({hidden, field("Notes", "other")}),
            false}}) {
    SCOPED_TRACE(name);
    ElementIDs wasSecure;
    EXPECT_EQ(AXMap::changedForGuard(first, second, wasSecure), apart);
  }
}

// What a picture must not show: the boxes of the fields that are secure, were secure or are named
// a password, also those past the look's limit; nothing else.
TEST(AXMap, SecretBoxesAreThePasswordFieldsBoxes) {
  AXNode hidden = field("Code", std::nullopt, true);
  hidden.frame = {10, 40, 200, 24};
  AXNode named = field("Password", "s3cret");
  named.frame = {10, 80, 200, 24};
  AXNode note = field("Notes", "plain");
  note.frame = {10, 120, 200, 24};
  AXNode once = field("Key", "k");
  once.frame = {10, 160, 200, 24};
  std::vector<AXNode> children{hidden, named, note, once};
  for (int i = 0; i < 700; ++i) children.push_back(node("AXButton", std::to_string(i)));
  AXNode far = hidden;
  far.frame.y = 500;
  children.push_back(far);
  const ElementIDs wasSecure{AXMap::id("AXWindow/AXTextField[3]")};
  EXPECT_EQ(AXMap::secretBoxes(node("AXWindow", "W", children), wasSecure),
            (std::vector<Rect>{hidden.frame, named.frame, once.frame, far.frame}));
}

// A password field's value once seen shown is looked for in every label, cell and value of the
// later looks: a copy is dropped and the picture withheld; other texts stay.
TEST(AXMap, AShownPasswordsValueIsDroppedWhereverItIsCopied) {
  AXMap::SecretValues secrets;
  ElementIDs wasSecure;
  auto [first, h1] = AXMap::screen(node("AXWindow", "W", {field("Password", "s3cret-value")}), {0, 0}, 1, "IMG",
                                   800, 600, "App", wasSecure, nullptr, &secrets);
  EXPECT_EQ(first.withheld, "password_showing");
  for (const AXNode& copy : {node("AXStaticText", "s3cret-value"), node("AXCell", " s3cret-value\n"),
                             field("Notes", "s3cret-value"), node("AXButton", "s3cret-value")}) {
    SCOPED_TRACE(copy.role);
    auto [later, h2] = AXMap::screen(node("AXWindow", "W", {node("AXStaticText", "Welcome"), copy}), {0, 0}, 1,
                                     "IMG", 800, 600, "App", wasSecure, nullptr, &secrets);
    EXPECT_EQ(later.json().write().find("s3cret"), std::string::npos);
    EXPECT_FALSE(later.image);
    EXPECT_EQ(later.withheld, "password_showing");
    EXPECT_NE(later.json().write().find("Welcome"), std::string::npos);
  }
  auto [titled, h4] = AXMap::screen(node("AXWindow", "s3cret-value", {}), {0, 0}, 1, "IMG", 800, 600, "App",
                                    wasSecure, nullptr, &secrets);
  EXPECT_FALSE(titled.title);
  EXPECT_EQ(titled.withheld, "password_showing");
  auto [plain, h3] = AXMap::screen(node("AXWindow", "W", {node("AXStaticText", "s3cret-value and more")}), {0, 0},
                                   1, "IMG", 800, 600, "App", wasSecure, nullptr, &secrets);
  EXPECT_TRUE(plain.image);
  EXPECT_FALSE(plain.withheld);
  // A second read after the picture that shows the copy costs the picture too.
  EXPECT_TRUE(AXMap::changedForGuard(node("AXWindow", "W", {}), node("AXWindow", "W", {node("AXStaticText", "s3cret-value")}),
                                     wasSecure, &secrets));
}

// The cells under a table's column headed by a password word are as secret as a password field:
// no text in the look, their column covered in the picture; the other columns stay.
TEST(AXMap, ACellUnderAPasswordColumnIsSecret) {
  const auto cell = [](std::string text, double x, double y) {
    AXNode c = node("AXCell", std::move(text));
    c.frame = {x, y, 100, 20};
    return c;
  };
  AXNode site = node("AXButton", "Site");
  site.frame = {0, 0, 100, 20};
  AXNode password = node("AXButton", "Password");
  password.frame = {100, 0, 100, 20};
  AXNode table = node("AXTable", "", {site, password, cell("mail", 0, 20), cell("hunter2", 100, 20)});
  table.frame = {0, 0, 200, 60};
  const AXNode window = node("AXWindow", "W", {table});
  ElementIDs wasSecure;
  auto [look, handles] = AXMap::screen(window, {0, 0}, 1, "IMG", 800, 600, "App", wasSecure);
  EXPECT_EQ(look.json().write().find("hunter2"), std::string::npos);
  EXPECT_NE(look.json().write().find("mail"), std::string::npos);
  // The whole column below its header: an editor may be taller than the cell it edits.
  EXPECT_EQ(AXMap::secretBoxes(window, wasSecure), (std::vector<Rect>{{100, 20, 100, 40}}));
}

}  // namespace
}  // namespace vesk
