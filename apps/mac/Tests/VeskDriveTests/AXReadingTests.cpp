// Part 7.101: reading the accessibility tree.
#include <gtest/gtest.h>

#include "TestSupport/MemoryDesktop.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"

namespace vesk {
namespace {

using testing::MemoryDesktop;
using testing::MemoryElement;
using platform::AXError;
using platform::AXNumber;

AXNode readTree(const MemoryElement::Ref& root, int budget = AppDriver::treeBudget) {
  return AppDriver::read(root, budget, 0);
}

size_t countNodes(const AXNode& node) {
  size_t n = 1;
  for (const AXNode& c : node.children) n += countNodes(c);
  return n;
}

TEST(AXReading, LabelIsTheFirstNonEmptyNamingAttribute) {
  auto e = MemoryElement::make("AXButton");
  e->set("AXTitle", "").set("AXDescription", "Send").set("AXHelp", "Sends it");
  EXPECT_EQ(readTree(e).label, "Send");

  auto n = MemoryElement::make("AXButton");
  n->set("AXTitle", AXNumber{3});
  EXPECT_EQ(readTree(n).label, "3");

  // A value of another kind is passed over; a failing attribute too.
  auto o = MemoryElement::make("AXButton");
  o->set("AXTitle", platform::AXOtherValue{"AXTextMarker"}).fail("AXDescription", AXError::cannotComplete);
  o->set("AXPlaceholderValue", "Search");
  EXPECT_EQ(readTree(o).label, "Search");

  EXPECT_EQ(readTree(MemoryElement::make("AXGroup")).label, "");
}

TEST(AXReading, DefaultsForWhatTheElementDoesNotGive) {
  auto bare = MemoryElement::bare();
  const AXNode node = readTree(bare);
  EXPECT_EQ(node.role, "AXUnknown");
  EXPECT_FALSE(node.subrole);
  EXPECT_EQ(node.label, "");
  EXPECT_FALSE(node.value);
  EXPECT_TRUE(node.enabled);
  EXPECT_FALSE(node.focused);
  EXPECT_TRUE(node.children.empty());
  EXPECT_EQ(node.frame, (Rect{0, 0, 0, 0}));
  EXPECT_EQ(node.handle, bare);

  // Flags of another kind count as absent; a frame read in part keeps 0 for the rest.
  auto odd = MemoryElement::make("AXCheckBox");
  odd->set("AXEnabled", AXNumber{0}).set("AXFocused", "yes").set("AXPosition", platform::ScreenPoint{4, 5});
  odd->set("AXSize", "big");
  const AXNode o = readTree(odd);
  EXPECT_TRUE(o.enabled);
  EXPECT_FALSE(o.focused);
  EXPECT_EQ(o.frame, (Rect{4, 5, 0, 0}));
}

TEST(AXReading, ValuesAsTextAndNumbersAndNeverForASecureField) {
  auto number = MemoryElement::make("AXSlider");
  number->set("AXValue", AXNumber{0.5});
  EXPECT_EQ(readTree(number).value, "0.5");

  auto other = MemoryElement::make("AXTextArea");
  other->set("AXValue", platform::ScreenPoint{1, 2});
  EXPECT_FALSE(readTree(other).value);

  auto secure = MemoryElement::make("AXTextField");
  secure->set("AXSubrole", "AXSecureTextField").set("AXValue", "hunter2");
  const AXNode s = readTree(secure);
  EXPECT_FALSE(s.value);
  EXPECT_TRUE(s.isSecure());
  EXPECT_EQ(secure->reads("AXValue"), 0);  // never even asked
}

TEST(AXReading, AWindowWith2000DescendantsGivesExactly1500Nodes) {
  auto window = MemoryElement::make("AXWindow");
  std::vector<MemoryElement::Ref> all;
  for (int g = 0; g < 20; ++g) {
    auto group = window->add(MemoryElement::make("AXGroup"));
    all.push_back(group);
    for (int i = 0; i < 99; ++i) all.push_back(group->add(MemoryElement::make("AXButton", std::to_string(g * 100 + i))));
  }
  ASSERT_EQ(all.size(), 2000u);
  int budget = AppDriver::treeBudget;
  const AXNode tree = AppDriver::read(window, budget, 0);
  EXPECT_EQ(countNodes(tree), 1500u);
  EXPECT_EQ(budget, 0);
  // Depth first: the first 1499 descendants in document order are read, the later ones dropped.
  EXPECT_EQ(all[1498]->reads("AXRole"), 1);
  EXPECT_EQ(all[1499]->reads("AXRole"), 0);
  EXPECT_EQ(all[1999]->reads("AXRole"), 0);
  // The window and 14 whole groups are 1401 nodes; the 15th group and 98 of its buttons make 1500.
  EXPECT_EQ(tree.children.size(), 15u);
  EXPECT_EQ(tree.children.back().children.size(), 98u);
}

TEST(AXReading, AChain50DeepStopsAtDepth40) {
  auto root = MemoryElement::make("AXWindow");
  auto node = root;
  for (int depth = 1; depth <= 50; ++depth) node = node->add(MemoryElement::make("AXGroup", std::to_string(depth)));
  const AXNode tree = readTree(root);
  const AXNode* n = &tree;
  int depth = 0;
  while (!n->children.empty()) {
    n = &n->children.front();
    ++depth;
  }
  EXPECT_EQ(depth, 40);
  EXPECT_EQ(n->label, "40");
  EXPECT_EQ(countNodes(tree), 41u);
}

TEST(AXReading, ChildrenThatAreNotElementsGiveNone) {
  auto e = MemoryElement::make("AXGroup");
  e->add(MemoryElement::make("AXButton"));
  e->set("AXChildren", "not a list");
  EXPECT_TRUE(readTree(e).children.empty());
  e->fail("AXChildren", AXError::cannotComplete);
  EXPECT_TRUE(readTree(e).children.empty());
}

TEST(AXReading, FrontWindowIsFocusedThenMainThenTheFirstWindow) {
  auto desktop = std::make_shared<MemoryDesktop>();
  auto app = desktop->addApp({200, "com.example.A", "A"});
  auto first = MemoryElement::make("AXWindow", "first");
  auto second = MemoryElement::make("AXWindow", "second");
  desktop->addWindow(200, second, 2);
  desktop->addWindow(200, first, 1);
  EXPECT_EQ(AppDriver::frontWindow(*desktop, 200), first);
  EXPECT_EQ(app->messagingTimeout(), seconds(2.0));

  app->set("AXFocusedWindow", platform::AXElementRef(second));
  EXPECT_EQ(AppDriver::frontWindow(*desktop, 200), second);
  app->fail("AXFocusedWindow", AXError::cannotComplete);
  app->set("AXMainWindow", platform::AXElementRef(first));
  EXPECT_EQ(AppDriver::frontWindow(*desktop, 200), first);

  // Neither focused nor main: the first of "AXWindows".
  app->fail("AXMainWindow", AXError::noValue);
  EXPECT_EQ(AppDriver::frontWindow(*desktop, 200), first);
  desktop->closeWindows(200);
  EXPECT_EQ(AppDriver::frontWindow(*desktop, 200), nullptr);
  EXPECT_EQ(AppDriver::frontWindow(*desktop, 999), nullptr);
}

TEST(AXReading, StringAndFrameReaders) {
  auto e = MemoryElement::make("AXCell");
  e->set("AXValue", true).frame(1.5, 2, 30, 40);
  EXPECT_EQ(AppDriver::string(e, "AXRole"), "AXCell");
  EXPECT_EQ(AppDriver::string(e, "AXValue"), "1");
  EXPECT_EQ(AppDriver::string(e, "AXTitle"), std::nullopt);
  EXPECT_EQ(AppDriver::frame(e), (Rect{1.5, 2, 30, 40}));
}

}  // namespace
}  // namespace vesk
