// Reading a window's tree at once on the live desktop: the GTK fixture's window of 2000 rows,
// whose list manages its own cells, read at once answers exactly what reading one attribute of
// one element after another answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <sstream>

#include "Platform/Desktop/linux/LinuxDesktop.hpp"
#include "TestSupport/Eventually.hpp"
#include "TestSupport/PrivateDesktop.hpp"

namespace vesk {
namespace {

using platform::AXElementRef;
using platform::AXResult;
using platform::AXTreeNode;
using platform::AXTreeQuery;
using platform::AXValue;

class LiveTreeRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::PrivateDesktop::shared();
    app_ = new testing::FixtureApp({"--rows", "2000", "--code-word"});
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  LiveTreeRead() : desktop_(platform::makeLinuxDesktop()) { desktop_->apps().activate(app_->pid()); }

  AXElementRef window() {
    AXElementRef out;
    EXPECT_TRUE(testing::eventually([&] {
      auto r = desktop_->accessibility().application(app_->pid())->attribute("AXFocusedWindow");
      if (r.ok()) out = std::get<AXElementRef>(*r.value);
      return out != nullptr;
    }));
    return out;
  }

  static inline testing::FixtureApp* app_ = nullptr;
  std::shared_ptr<platform::Desktop> desktop_;
};

// What the tree reader of the app driver asks.
AXTreeQuery driverQuery(int budget, int maxDepth) {
  AXTreeQuery query;
  query.attributes = {"AXRole", "AXSubrole", "AXValue", "AXEnabled", "AXFocused", "AXPosition", "AXSize"};
  query.notOfSecure = {"AXValue"};
  query.firstOf = {"AXTitle", "AXDescription", "AXLabel", "AXPlaceholderValue", "AXHelp"};
  query.budget = budget;
  query.maxDepth = maxDepth;
  return query;
}

std::string shownValue(const AXValue& value) {
  std::ostringstream out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) out << '"' << v << '"';
        else if constexpr (std::is_same_v<T, platform::AXNumber>) out << v.value;
        else if constexpr (std::is_same_v<T, bool>) out << (v ? "true" : "false");
        else if constexpr (std::is_same_v<T, platform::ScreenPoint>) out << '(' << v.x << ',' << v.y << ')';
        else if constexpr (std::is_same_v<T, platform::ScreenSize>) out << v.width << 'x' << v.height;
        else out << "(other)";
      },
      value);
  return out.str();
}

std::string shownResult(const AXResult<AXValue>& result) {
  return result.ok() ? shownValue(*result.value) : "error " + std::string(platform::toText(result.error));
}

// Every difference between two reads, one a line, by the element's place ("0.3.12").
void differences(const AXTreeNode& fast, const AXTreeNode& slow, const std::string& at, std::vector<std::string>& out) {
  for (size_t i = 0; i < std::max(fast.values.size(), slow.values.size()); ++i) {
    const std::string a = i < fast.values.size() ? shownResult(fast.values[i]) : "missing";
    const std::string b = i < slow.values.size() ? shownResult(slow.values[i]) : "missing";
    if (a != b) out.push_back(at + " value " + std::to_string(i) + ": " + a + " vs " + b);
  }
  const std::string a = fast.first ? shownValue(*fast.first) : "none";
  const std::string b = slow.first ? shownValue(*slow.first) : "none";
  if (a != b) out.push_back(at + " name: " + a + " vs " + b);
  if (!fast.element || !slow.element) out.push_back(at + " without its element");
  if (fast.children.size() != slow.children.size())
    out.push_back(at + " children: " + std::to_string(fast.children.size()) + " vs " +
                  std::to_string(slow.children.size()));
  for (size_t i = 0; i < std::min(fast.children.size(), slow.children.size()); ++i)
    differences(fast.children[i], slow.children[i], at + "." + std::to_string(i), out);
}

size_t countOf(const AXTreeNode& node) {
  size_t n = 1;
  for (const AXTreeNode& c : node.children) n += countOf(c);
  return n;
}

const AXTreeNode* findNamed(const AXTreeNode& node, std::string_view name) {
  if (node.first && std::get_if<std::string>(&*node.first) && std::get<std::string>(*node.first) == name) return &node;
  for (const AXTreeNode& c : node.children)
    if (const AXTreeNode* found = findNamed(c, name)) return found;
  return nullptr;
}

// The whole budget, a budget that ends inside the list of rows, one that ends among the first
// widgets, and a shallow depth: the same elements, values and children as one read at a time.
TEST_F(LiveTreeRead, ReadAtOnceAnswersWhatReadingOneByOneAnswers) {
  const AXElementRef root = window();
  ASSERT_TRUE(root);
  // The first walk makes the application build the accessible objects of its rows' cells.
  (void)platform::readTreeOneByOne(root, driverQuery(1500, 40));
  struct Case {
    int budget, maxDepth;
  };
  for (const Case c : {Case{1500, 40}, Case{700, 40}, Case{9, 40}, Case{1500, 3}, Case{1, 40}}) {
    SCOPED_TRACE(std::to_string(c.budget) + " elements, depth " + std::to_string(c.maxDepth));
    const AXTreeQuery query = driverQuery(c.budget, c.maxDepth);
    const std::optional<AXTreeNode> fast = root->readSubtree(query);
    ASSERT_TRUE(fast);
    const AXTreeNode slow = platform::readTreeOneByOne(root, query);
    std::vector<std::string> found;
    differences(*fast, slow, "0", found);
    EXPECT_TRUE(found.empty()) << found.size() << " differences, the first: " << found.front();
    EXPECT_EQ(countOf(*fast), countOf(slow));
    if (c.maxDepth == 3) {  // the scroll bars beside the list, whose values are numbers
      std::function<bool(const AXTreeNode&)> hasRange = [&](const AXTreeNode& n) {
        const auto& role = n.values[0];
        if (role.ok() && std::get<std::string>(*role.value) == "AXScrollBar" && n.values[2].ok() &&
            std::holds_alternative<platform::AXNumber>(*n.values[2].value))
          return true;
        return std::any_of(n.children.begin(), n.children.end(), hasRange);
      };
      EXPECT_TRUE(hasRange(*fast));
    }
    if (c.budget == 1500 && c.maxDepth == 40) {
      EXPECT_EQ(countOf(*fast), 1500u);  // the list's cells fill the budget
      EXPECT_TRUE(findNamed(*fast, "Row 1"));
      EXPECT_TRUE(findNamed(*fast, "Code word"));
    }
  }
}

// The elements of a read at once are the application's own: reading or acting on them later
// reaches the same widgets.
TEST_F(LiveTreeRead, ElementsReadAtOnceAnswerLaterRequests) {
  const AXElementRef root = window();
  ASSERT_TRUE(root);
  const std::optional<AXTreeNode> tree = root->readSubtree(driverQuery(1500, 40));
  ASSERT_TRUE(tree);
  for (const char* name : {"Greet", "Row 1", "Amount", "Code word"}) {
    SCOPED_TRACE(name);
    const AXTreeNode* node = findNamed(*tree, name);
    ASSERT_TRUE(node);
    for (size_t i = 0; i < node->values.size(); ++i)
      EXPECT_EQ(shownResult(node->element->attribute(driverQuery(0, 0).attributes[i])), shownResult(node->values[i]));
  }
}

// A query with an attribute the read at once does not know is left to the reads one by one.
TEST_F(LiveTreeRead, AQueryOfOtherAttributesIsReadOneByOne) {
  const AXElementRef root = window();
  ASSERT_TRUE(root);
  AXTreeQuery query = driverQuery(20, 40);
  query.attributes.push_back("AXParent");
  EXPECT_FALSE(root->readSubtree(query));
  const AXTreeNode tree = platform::readTree(root, query);
  EXPECT_EQ(countOf(tree), 20u);
  EXPECT_TRUE(tree.values.back().ok());  // the window's parent: the application
}

// The application's change notices: followed from the first ask on, unchanged while the window
// is still (also while it is read again), and counted when an element changes.
TEST_F(LiveTreeRead, ChangeNoticesCountTheWindowsChangesAndOnlyThem) {
  platform::Accessibility& accessibility = desktop_->accessibility();
  const AXElementRef root = window();
  ASSERT_TRUE(root);
  // The first read makes the application build its rows' cells, which it tells of.
  (void)platform::readTree(root, driverQuery(1500, 40));
  (void)accessibility.changeCount(app_->pid());
  std::optional<uint64_t> before;
  ASSERT_TRUE(testing::eventually([&] { return (before = accessibility.changeCount(app_->pid())).has_value(); }));
  (void)platform::readTree(root, driverQuery(1500, 40));
  EXPECT_EQ(accessibility.changeCount(app_->pid()), before);

  const std::optional<AXTreeNode> tree = root->readSubtree(driverQuery(1500, 40));
  ASSERT_TRUE(tree);
  const AXTreeNode* name = findNamed(*tree, "Your name");
  ASSERT_TRUE(name);
  ASSERT_EQ(name->element->setAttribute("AXValue", AXValue(std::string("Ada"))), platform::AXError::success);
  EXPECT_TRUE(testing::eventually([&] { return accessibility.changeCount(app_->pid()) > before; }));

  // A process without accessibility has no notices to follow.
  EXPECT_EQ(accessibility.changeCount(::getpid()), std::nullopt);
}

}  // namespace
}  // namespace vesk
