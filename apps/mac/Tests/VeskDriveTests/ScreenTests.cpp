/*
 * Checks how screens and their elements turn into geometry answers, a look id, JSON and plain
 * text. Two builders make elements and a fixed 800 by 600 screen, each test alters the fields it
 * cares about, then compares results with literal values. Two number paths run side by side: the
 * look id cuts frame coordinates toward zero, while JSON rounds them, so one frame can give
 * different whole numbers in each. Tests share no state and can run in any order.
 */
#include "VeskDrive/Screen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vesk {
namespace {

// An omitted value stays nullopt, which is not the same as an empty string: JSON leaves out the
// first and writes the second as "". Members not named here keep their defaults, which the key
// test below relies on for enabled, secure and focused.
Element framedElement(std::string id, std::string role, Rect frame, std::string label = "",
                      std::optional<std::string> value = std::nullopt) {
  return Element{
      .id = std::move(id), .role = std::move(role), .label = std::move(label), .value = std::move(value), .frame = frame};
}

// imageType is set even though there is no image, so the empty-look test can show that image_type
// is left out whenever image is.
Screen screenOf(std::vector<Element> elements) {
  return Screen{.image = std::nullopt, .imageType = "jpeg", .width = 800, .height = 600, .elements = std::move(elements)};
}

// Dereferences without checking, so the argument must hold a "frame" array made up of numbers.
std::vector<double> frameOf(const JSONValue& elementJSON) {
  std::vector<double> numbers;
  for (const JSONValue& n : *elementJSON["frame"]->asArray()) numbers.push_back(*n.asDouble());
  return numbers;
}

TEST(Rect, CenterContainsIntersectsArea) {
  const Rect r{10, 20, 30, 40};
  // The last two numbers are width and height, not a far corner: 10 + 30/2 = 25 and 20 + 40/2 =
  // 40. The rectangle therefore spans x 10 to 40 and y 20 to 60.
  EXPECT_EQ(r.center(), (Point{25, 40}));
  EXPECT_EQ(r.area(), 1200);
  EXPECT_TRUE(r.contains({10, 20}));
  EXPECT_TRUE(r.contains({40, 60}));  // all four edges are inside
  EXPECT_FALSE(r.contains({40.01, 60}));
  EXPECT_FALSE(r.contains({9.99, 30}));
  // Overlaps by one point in each direction, 39 to 40 and 59 to 60. Unlike contains, intersects
  // needs shared area, so a common edge is not enough.
  EXPECT_TRUE(r.intersects({39, 59, 10, 10}));
  EXPECT_FALSE(r.intersects({40, 20, 10, 10}));  // touching along an edge only
  EXPECT_FALSE(r.intersects({10, 60, 10, 10}));
  EXPECT_TRUE(r.intersects({0, 0, 100, 100}));
}

TEST(Element, FieldRolesAreTheExactRolesOfTextAndNumberFields) {
  // The count and the loop work together: the loop shows that these eight are accepted, the count
  // that the list holds no others. Adding a role means changing both.
  EXPECT_EQ(Element::fieldRoles().size(), 8u);
  for (const char* role :
       {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField", "textbox", "searchbox", "combobox", "spinbutton"}) {
    EXPECT_TRUE(Element::isFieldRole(role)) << role;
  }
  // Matching is case-sensitive.
  EXPECT_FALSE(Element::isFieldRole("axtextfield"));
  EXPECT_FALSE(Element::isFieldRole("TextBox"));
  Element button = framedElement("a1", "AXButton", {});
  EXPECT_FALSE(button.isField());
  // A secure element counts as a field whatever its role, so a button becomes one here.
  button.secure = true;
  EXPECT_TRUE(button.isField());
}

TEST(LookID, WorkedExamplesOfThePart) {
  Screen screen = screenOf({});
  // With no elements the id is still a fixed, non-empty string, and the JSON test for an empty
  // look expects the same one.
  EXPECT_EQ(screen.lookID(), "lcbf29ce484222325");
  // Hashed with the frame cut to 10, 20, 30, 40. The element added next contributes -3, 0, 12, 5,
  // and its id and role are hashed too.
  screen.elements.push_back(framedElement("a1", "AXButton", {10.7, 20.2, 30.9, 40.0}));
  EXPECT_EQ(screen.lookID(), "l983bec277d827589");
  screen.elements.push_back(framedElement("n7", "button", {-3.2, 0.4, 12.9, 5.5}));
  EXPECT_EQ(screen.lookID(), "lac5473095d2427b7");
}

TEST(LookID, OnlyIdsRolesAndWholeNumberPositionsCount) {
  Screen screen = screenOf({framedElement("a1", "AXTextField", {10.2, 20, 30, 40}, "Name", "x")});
  const std::string id = screen.lookID();
  Screen changed = screen;
  // These edits pile up on one copy, so a single comparison shows that none of them reaches the
  // hash.
  changed.elements[0].value = "typed";
  changed.elements[0].label = "Other";
  changed.elements[0].focused = true;
  changed.image = "bytes";
  changed.width = 1;
  EXPECT_EQ(changed.lookID(), id);
  changed.elements[0].frame.x = 10.9;  // less than a point, same whole number
  EXPECT_EQ(changed.lookID(), id);
  changed.elements[0].frame.x = 11.0;
  EXPECT_NE(changed.lookID(), id);
  // Start again from the original; otherwise the x of 11 left over from above would change the id
  // by itself and hide whether the element id counts.
  changed = screen;
  changed.elements[0].id = "a2";
  EXPECT_NE(changed.lookID(), id);
  changed = screen;
  changed.elements[0].role = "AXTextArea";
  EXPECT_NE(changed.lookID(), id);
}

TEST(LookID, CoordinatesAreCutTowardZeroAndNeverCastUnchecked) {
  EXPECT_EQ(lookCoordinate(10.7), 10);
  EXPECT_EQ(lookCoordinate(-3.7), -3);
  EXPECT_EQ(lookCoordinate(-0.4), 0);
  EXPECT_EQ(lookCoordinate(2.5), 2);
  EXPECT_EQ(lookCoordinate(-2.5), -2);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(lookCoordinate(nan), 0);
  EXPECT_EQ(lookCoordinate(inf), max);
  EXPECT_EQ(lookCoordinate(-inf), min);
  EXPECT_EQ(lookCoordinate(1e300), max);
  EXPECT_EQ(lookCoordinate(-1e300), min);
  // 2^63 is one more than int64_t can hold, so the upper bound check must catch equality as well.
  // -2^63 fits exactly and is the minimum itself.
  EXPECT_EQ(lookCoordinate(9223372036854775808.0), max);
  EXPECT_EQ(lookCoordinate(-9223372036854775808.0), min);
  EXPECT_EQ(lookCoordinate(9223372036854774784.0), 9223372036854774784);  // the largest double below 2^63
}

TEST(LookID, AFrameOfNonFiniteOrHugeNumbersHashesTheSaturatedText) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Screen odd = screenOf({framedElement("a1", "AXButton", {nan, inf, -inf, 1e300})});
  // As a double, 9223372036854775807.0 becomes 2^63, so this frame also passes through saturation.
  // NaN matches the plain 0.
  const Screen written = screenOf(
      {framedElement("a1", "AXButton", {0, 9223372036854775807.0, -9223372036854775808.0, 9223372036854775807.0})});
  EXPECT_EQ(odd.lookID(), written.lookID());
  EXPECT_NO_THROW(odd.json().write());
}

TEST(ScreenJSON, AnEmptyLook) {
  const JSONValue json = screenOf({}).json();
  EXPECT_EQ(*json["elements"], JSONValue::array());
  EXPECT_EQ(*json["text"], JSONValue(""));
  EXPECT_EQ(*json["look"], JSONValue("lcbf29ce484222325"));
  EXPECT_EQ(*json["width"], JSONValue(800));
  EXPECT_EQ(*json["height"], JSONValue(600));
  // A missing key gives nullptr, while these three keys are present and hold JSON null. The ASSERT
  // stops the test before a null pointer is dereferenced.
  ASSERT_NE(json["focused"], nullptr);
  EXPECT_TRUE(json["focused"]->isNull());
  ASSERT_NE(json["focused_secure"], nullptr);
  EXPECT_TRUE(json["focused_secure"]->isNull());
  ASSERT_NE(json["withheld"], nullptr);
  EXPECT_TRUE(json["withheld"]->isNull());
  for (const char* key : {"image", "image_type", "url", "title", "app", "tab", "effect", "selected"}) {
    EXPECT_EQ(json[key], nullptr) << key;
  }
  EXPECT_EQ(json.asObject()->size(), 8u);
}

TEST(ScreenJSON, ImageAndTypeComeTogetherAndOptionalFieldsWhenSet) {
  Screen screen = screenOf({});
  screen.image = std::string("\x89PNG\r\n", 6);
  screen.imageType = "png";
  screen.url = "https://example.com/a";
  screen.title = "Title";
  screen.app = "Notes";
  screen.tab = "c:12";
  screen.effect = "navigated";
  screen.selected = "Blue";
  screen.withheld = "password_showing";
  const JSONValue json = screen.json();
  // Image bytes are written as base64: six bytes make eight characters with no padding.
  EXPECT_EQ(*json["image"], JSONValue("iVBORw0K"));
  EXPECT_EQ(*json["image_type"], JSONValue("png"));
  EXPECT_EQ(*json["url"], JSONValue("https://example.com/a"));
  EXPECT_EQ(*json["title"], JSONValue("Title"));
  EXPECT_EQ(*json["app"], JSONValue("Notes"));
  EXPECT_EQ(*json["tab"], JSONValue("c:12"));
  EXPECT_EQ(*json["effect"], JSONValue("navigated"));
  EXPECT_EQ(*json["selected"], JSONValue("Blue"));
  EXPECT_EQ(*json["withheld"], JSONValue("password_showing"));
}

TEST(ScreenJSON, FocusedNamesTheFirstFocusedElement) {
  Screen screen = screenOf({framedElement("a1", "AXButton", {}), framedElement("a2", "AXTextField", {}), framedElement("a3", "AXTextField", {})});
  screen.elements[1].focused = true;
  screen.elements[1].secure = true;
  screen.elements[2].focused = true;
  // Compares addresses: focused() points into the screen's own vector, so the pointer lasts only
  // while that vector isn't resized or replaced.
  EXPECT_EQ(screen.focused(), &screen.elements[1]);
  const JSONValue json = screen.json();
  EXPECT_EQ(*json["focused"], JSONValue("a2"));
  // Taken from the same element as "focused". The third element is focused but not secure, so
  // reading it instead would give false.
  EXPECT_EQ(*json["focused_secure"], JSONValue(true));
}

TEST(ElementJSON, KeysAndOptionalFields) {
  // std::string() makes the value present but empty, so the "value" key is written.
  Element e = framedElement("n5", "combobox", {1, 2, 3, 4}, "", std::string());
  e.options = std::vector<std::string>{};
  JSONValue json = e.json();
  EXPECT_EQ(*json["id"], JSONValue("n5"));
  EXPECT_EQ(*json["role"], JSONValue("combobox"));
  EXPECT_EQ(*json["label"], JSONValue(""));
  EXPECT_EQ(*json["value"], JSONValue(""));
  EXPECT_EQ(*json["enabled"], JSONValue(true));
  EXPECT_EQ(*json["secure"], JSONValue(false));
  EXPECT_EQ(*json["focused"], JSONValue(false));
  EXPECT_EQ(json["options"], nullptr);  // an empty list is left out
  EXPECT_EQ(json["checked"], nullptr);
  // The seven keys checked above plus "frame".
  EXPECT_EQ(json.asObject()->size(), 8u);

  e.value.reset();
  e.options = std::vector<std::string>{"Red", "Blue"};
  e.checked = "mixed";
  json = e.json();
  EXPECT_EQ(json["value"], nullptr);
  EXPECT_EQ(*json["options"], JSONValue::array({"Red", "Blue"}));
  EXPECT_EQ(*json["checked"], JSONValue("mixed"));
}

TEST(ElementJSON, FrameNumbersRoundHalfAwayFromZeroAndNeverWriteMinusZero) {
  const Element e = framedElement("a1", "AXButton", {2.5, -2.5, 0.4, 1.5});
  EXPECT_EQ(frameOf(e.json()), (std::vector<double>{3, -3, 0, 2}));
  // Same frame, other rule: the look id cuts 2.5, -2.5, 0.4, 1.5 to 2, -2, 0, 1, where JSON has
  // just given 3, -3, 0, 2.
  EXPECT_EQ(Screen(screenOf({e})).lookID(), screenOf({framedElement("a1", "AXButton", {2, -2, 0, 1})}).lookID());

  // -0.4 rounds to negative zero, which has to lose its sign before writing, while -0.5 rounds
  // away to -1 and keeps it.
  const Element negative = framedElement("a1", "AXButton", {-0.4, -0.0, -0.5, 10.7});
  const std::string written = negative.json().write();
  EXPECT_EQ(written.find("-0"), std::string::npos) << written;
  EXPECT_NE(written.find("\"frame\":[0,0,-1,11]"), std::string::npos) << written;
}

TEST(ElementJSON, NonFiniteAndHugeFrameNumbersAreDefined) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(jsonCoordinate(nan), 0);
  EXPECT_EQ(jsonCoordinate(inf), 9223372036854775807.0);
  EXPECT_EQ(jsonCoordinate(-inf), -9223372036854775808.0);
  EXPECT_EQ(jsonCoordinate(1e300), 9223372036854775807.0);
  EXPECT_EQ(jsonCoordinate(-1e300), -9223372036854775808.0);
  // -0.0 == 0 is true, so an equality check would miss the sign; signbit sees it.
  EXPECT_FALSE(std::signbit(jsonCoordinate(-0.0)));
  EXPECT_FALSE(std::signbit(jsonCoordinate(-0.49)));
  const Element e = framedElement("a1", "AXButton", {nan, inf, -inf, -1e300});
  EXPECT_NO_THROW(e.json().write());
}

TEST(ScreenText, LabelsAndValuesWithoutRepeatingTheLineBefore) {
  EXPECT_EQ(screenOf({framedElement("a", "b", {}, "OK"), framedElement("c", "b", {}, "OK")}).text(), "OK");
  // Only the line directly before is compared, so the second "OK" stays because "Cancel" lies
  // between.
  EXPECT_EQ(screenOf({framedElement("a", "b", {}, "OK"), framedElement("c", "b", {}, "Cancel"), framedElement("d", "b", {}, "OK")}).text(),
            "OK\nCancel\nOK");
  // The comparison also runs between an element's own label and value.
  EXPECT_EQ(screenOf({framedElement("a", "f", {}, "Same", "Same")}).text(), "Same");
  EXPECT_EQ(screenOf({framedElement("a", "f", {}, "Name", "Ada"), framedElement("b", "f", {}, "", "Lovelace")}).text(),
            "Name\nAda\nLovelace");
  EXPECT_EQ(screenOf({framedElement("a", "f", {}, "", ""), framedElement("b", "f", {}, "", std::nullopt)}).text(), "");
  // An empty value adds nothing but keeps its "value": "".
  const Screen withEmpty = screenOf({framedElement("a", "f", {}, "Name", "")});
  EXPECT_EQ(withEmpty.text(), "Name");
  EXPECT_EQ(*(*withEmpty.json()["elements"]->asArray())[0]["value"], JSONValue(""));
}

TEST(ScreenText, IsCutAtTwentyThousandCharactersAsAPersonSeesThem) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one character
  std::string label;
  // One repeat over the limit. Each is 18 bytes and five code points, so counting either of those
  // instead would cut far earlier than the expected 20000 whole repeats.
  for (int i = 0; i < 20001; ++i) label += family;
  const std::string text = screenOf({framedElement("a", "b", {}, label)}).text();
  EXPECT_EQ(text.size(), 20000 * family.size());

  const std::string ascii(25000, 'x');
  EXPECT_EQ(screenOf({framedElement("a", "b", {}, ascii)}).text(), std::string(20000, 'x'));
  // Text of exactly the limit comes back whole.
  const std::string exact(20000, 'y');
  EXPECT_EQ(screenOf({framedElement("a", "b", {}, exact)}).text(), exact);
}

TEST(ScreenJSON, BuildingTheJSONChangesNothing) {
  Screen screen = screenOf({framedElement("a1", "AXTextField", {1, 2, 3, 4}, "Name", "Ada")});
  const Screen before = screen;
  (void)screen.json();
  EXPECT_EQ(screen, before);
}

}  // namespace
}  // namespace vesk
