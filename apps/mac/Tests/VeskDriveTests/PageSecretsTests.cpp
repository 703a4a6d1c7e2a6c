// The page look's password guard over the whole page, on real headless chromium: a password
// shown in plain text never leaves in the image or the text, wherever on the page it is (past
// the look's 400 elements, under aria-hidden, inside a same-origin or a cross-origin frame, in an
// editable region), and the same pages with the field empty keep their image.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "VeskDrive/Browser/PageSecrets.hpp"
#include "VeskDriveTests/BrowserTesting.hpp"

namespace vesk {
namespace {

using testing::ChromiumTest;
using testing::labelled;
using testing::showing;

class WholePageGuard : public ChromiumTest {
 protected:
  // A page whose field holds `value`, placed as `where` says, with "Ready" added once every
  // frame has loaded, at the page's top: a look lists the first elements up to its cap, and the
  // page past the cap has more than that before its field.
  std::string pathFor(const std::string& where, const std::string& value) {
    const std::string field = R"(<label>Password <input type="text" value=")" + value + R"("></label>)";
    const std::string path = "/" + where + (value.empty() ? "-empty" : "-filled");
    const std::string ready = R"(<script>addEventListener("load", () =>
        document.body.insertAdjacentHTML("afterbegin", "<h2>Ready</h2>"))</script>)";
    std::string body;
    if (where == "past-the-cap") {
      for (int i = 0; i < 420; ++i) body += "<button>b" + std::to_string(i) + "</button>";
      body += field;
    } else if (where == "aria-hidden") {
      body = R"(<div aria-hidden="true">)" + field + R"(</div>
          <div role="dialog" aria-modal="true" aria-label="Terms"><button>Accept</button></div>)";
    } else if (where == "same-origin-frame" || where == "cross-origin-frame") {
      pages.add(path + "/inner", testing::htmlPage("Inner", field));
      const std::string origin = where == "same-origin-frame" ? pages.url("") : "http://localhost:" + port();
      body = R"(<h1>Outer</h1><iframe width="500" height="200" src=")" + origin + path + R"(/inner"></iframe>)";
    }
    pages.add(path, testing::htmlPage("Secrets", body + ready));
    return path;
  }

  std::string port() const {
    const std::string base = pages.url("");
    return base.substr(base.rfind(':') + 1);
  }
};

TEST_F(WholePageGuard, APasswordShownAnywhereOnThePageWithholdsTheImageAndAnEmptyFieldDoesNot) {
  start();
  for (const std::string where : {"past-the-cap", "aria-hidden", "same-origin-frame"}) {
    SCOPED_TRACE(where);
    const Screen filled = openPage(pathFor(where, "hunter2"), showing("Ready"))->look(true);
    EXPECT_FALSE(labelled(filled, "Password")) << "the field is not among the listed elements";
    EXPECT_FALSE(filled.image);
    EXPECT_EQ(filled.withheld, "password_showing");
    EXPECT_EQ(filled.text().find("hunter2"), std::string::npos);

    const Screen empty = openPage(pathFor(where, ""), showing("Ready"))->look(true);
    EXPECT_TRUE(empty.image);
    EXPECT_FALSE(empty.withheld);
  }
}

TEST_F(WholePageGuard, AFrameOfAnotherOriginCannotBeCheckedSoItsPageGoesWithoutAnImage) {
  start();
  for (const std::string value : {"hunter2", ""}) {
    SCOPED_TRACE(value);
    const Screen look = openPage(pathFor("cross-origin-frame", value), showing("Ready"))->look(false);
    ASSERT_TRUE(labelled(look, "Outer"));
    EXPECT_FALSE(look.image);
    EXPECT_EQ(look.withheld, "password_showing");
  }
}

TEST_F(WholePageGuard, AFieldOnceAPasswordInAFrameStaysGuardedAfterItIsRevealed) {
  // The label names no password: only having been a password field gives it away. A key press
  // anywhere reveals it, as the eye control of a sign-in form would.
  pages.add("/reveal/inner", testing::htmlPage("Inner", R"(<label>Secret <input type="password" value="hunter2"></label>)"));
  pages.add("/reveal", testing::htmlPage("Reveal", R"(<h1>Outer</h1><iframe src="/reveal/inner"></iframe>
      <script>addEventListener("keydown", () => { frames[0].document.querySelector("input").type = "text"; });
        addEventListener("load", () => document.body.insertAdjacentHTML("beforeend", "<h2>Ready</h2>"));</script>)"));
  start();
  auto page = openPage("/reveal", showing("Ready"));
  const Screen hidden = page->look(false);
  EXPECT_TRUE(hidden.image);
  EXPECT_FALSE(hidden.withheld);

  page->key("Tab");
  const Screen revealed = page->look(false);
  EXPECT_FALSE(revealed.image);
  EXPECT_EQ(revealed.withheld, "password_showing");
}

TEST_F(WholePageGuard, TheTextOfAnEditablePasswordBoxNeverAppearsInTheLook) {
  pages.add("/editable", testing::htmlPage("Editable", R"(
      <div contenteditable="true" role="textbox" aria-label="Password">ce-secret-words</div>
      <p>Other text</p>)"));
  start();
  auto page = openPage("/editable", showing("Other text"));
  const Screen look = page->look(false);
  const Element* box = labelled(look, "Password");
  ASSERT_TRUE(box);
  EXPECT_FALSE(box->value);
  EXPECT_EQ(look.text().find("ce-secret"), std::string::npos) << look.text();
  EXPECT_EQ(look.json().write().find("ce-secret"), std::string::npos);
  EXPECT_FALSE(look.image);
  EXPECT_EQ(look.withheld, "password_showing");
}

// ---------------------------------------------------------------------------------------------
// The same decisions on DevTools results written by hand

// One node of a hand-made snapshot document.
struct DomNode {
  std::string name;
  int parent = -1;
  std::vector<std::pair<std::string, std::string>> attributes{};
  std::optional<std::string> input{};  // inputValue
  std::optional<std::string> text{};   // nodeValue of a text node
  std::optional<std::array<double, 4>> bounds = std::array<double, 4>{10, 10, 100, 20};
  std::optional<int> inner{};  // contentDocumentIndex
};

JSONValue domSnapshot(const std::vector<std::vector<DomNode>>& documents) {
  JSONArray strings, docs;
  auto index = [&](const std::string& s) {
    strings.push_back(s);
    return static_cast<int>(strings.size() - 1);
  };
  int backend = 100;
  for (const auto& nodes : documents) {
    JSONArray parent, name, value, ids, attributes, inputIndex, inputValue, innerIndex, innerValue, nodeIndex, bounds;
    for (size_t i = 0; i < nodes.size(); ++i) {
      const DomNode& n = nodes[i];
      parent.push_back(n.parent);
      name.push_back(index(n.name));
      value.push_back(n.text ? index(*n.text) : -1);
      ids.push_back(backend++);
      JSONArray pairs;
      for (const auto& [k, v] : n.attributes) pairs.push_back(index(k)), pairs.push_back(index(v));
      attributes.push_back(JSONValue(std::move(pairs)));
      if (n.input) inputIndex.push_back(static_cast<int>(i)), inputValue.push_back(index(*n.input));
      if (n.inner) innerIndex.push_back(static_cast<int>(i)), innerValue.push_back(*n.inner);
      if (n.bounds) {
        nodeIndex.push_back(static_cast<int>(i));
        bounds.push_back(JSONValue::array({(*n.bounds)[0], (*n.bounds)[1], (*n.bounds)[2], (*n.bounds)[3]}));
      }
    }
    docs.push_back(JSONValue::object({
        {"nodes", JSONValue::object({
                      {"parentIndex", JSONValue(std::move(parent))},
                      {"nodeName", JSONValue(std::move(name))},
                      {"nodeValue", JSONValue(std::move(value))},
                      {"backendNodeId", JSONValue(std::move(ids))},
                      {"attributes", JSONValue(std::move(attributes))},
                      {"inputValue", JSONValue::object({{"index", JSONValue(std::move(inputIndex))},
                                                        {"value", JSONValue(std::move(inputValue))}})},
                      {"contentDocumentIndex", JSONValue::object({{"index", JSONValue(std::move(innerIndex))},
                                                                  {"value", JSONValue(std::move(innerValue))}})},
                  })},
        {"layout", JSONValue::object({{"nodeIndex", JSONValue(std::move(nodeIndex))},
                                      {"bounds", JSONValue(std::move(bounds))}})},
    }));
  }
  return JSONValue::object({{"strings", JSONValue(std::move(strings))}, {"documents", JSONValue(std::move(docs))}});
}

// A look with an image and no elements, guarded by what the page holds.
Screen guardedLook(const JSONValue& snapshot, const JSONValue& ax = JSONValue::object(), ElementIDs wasSecure = {}) {
  const vesk::PageSecrets secrets = vesk::PageSecrets::read(ax, snapshot, {0, 0, 1280, 800, 1, 1});
  wasSecure.insert(secrets.passwords.begin(), secrets.passwords.end());
  Screen look{.image = "IMG", .width = 1280, .height = 800};
  secrets.guard(look, wasSecure);
  return look;
}

TEST(PageSecretsRead, APasswordShowingInAnyDocumentWithholdsTheImage) {
  const DomNode html{"HTML"};
  const DomNode label{"LABEL", 0};
  const auto labelled = [&](std::vector<std::pair<std::string, std::string>> attributes, std::string value) {
    return std::vector<DomNode>{html, label, {"#text", 1, {}, {}, "Password "}, {"INPUT", 1, std::move(attributes), value}};
  };
  const auto plain = [&](std::vector<std::pair<std::string, std::string>> attributes, std::string value) {
    return std::vector<DomNode>{html, {"INPUT", 0, std::move(attributes), std::move(value)}};
  };
  struct Case {
    std::string name;
    std::vector<std::vector<DomNode>> documents;
    bool withheld;
    ElementIDs wasSecure{};
  };
  const std::vector<Case> cases{
      {"inside a label", {labelled({}, "hunter2")}, true},
      {"empty", {labelled({}, "")}, false},
      {"a check box", {labelled({{"type", "checkbox"}}, "on")}, false},
      {"a label elsewhere",
       {{html, {"LABEL", 0, {{"for", "pw"}}}, {"#text", 1, {}, {}, "Password"}, {"INPUT", 0, {{"id", "pw"}}, "hunter2"}}},
       true},
      {"aria-label PIN", {plain({{"aria-label", "PIN"}}, "1234")}, true},
      {"autocomplete", {plain({{"autocomplete", "current-password"}}, "hunter2")}, true},
      {"a plain field", {plain({{"name", "city"}}, "Paris")}, false},
      {"once a password", {plain({{"name", "code"}}, "hunter2")}, true, {"n101"}},
      {"not rendered", {{html, {"INPUT", 0, {{"aria-label", "Password"}}, "hunter2", {}, std::nullopt}}}, false},
      {"a text area", {{html, {"TEXTAREA", 0, {{"placeholder", "Password"}}, "hunter2"}}}, true},
      {"an editable region",
       {{html, {"DIV", 0, {{"contenteditable", ""}, {"aria-label", "Password"}}}, {"#text", 1, {}, {}, "hunter2"}}},
       true},
      {"in a frame", {{html, {"IFRAME", 0, {}, {}, {}, std::array<double, 4>{0, 0, 300, 200}, 1}}, labelled({}, "hunter2")},
       true},
      {"in a frame, empty", {{html, {"IFRAME", 0, {}, {}, {}, std::array<double, 4>{0, 0, 300, 200}, 1}}, labelled({}, "")},
       false},
      {"a frame not in the snapshot", {{html, {"IFRAME", 0}}}, true},
      {"a frame whose document is missing", {{html, {"IFRAME", 0, {}, {}, {}, std::array<double, 4>{0, 0, 30, 20}, 3}}}, true},
      {"a frame off screen", {{html, {"IFRAME", 0, {}, {}, {}, std::array<double, 4>{2000, 0, 300, 200}}}}, false},
      {"a frame of no size", {{html, {"IFRAME", 0, {}, {}, {}, std::array<double, 4>{0, 0, 0, 0}}}}, false},
      {"a frame not rendered", {{html, {"IFRAME", 0, {}, {}, {}, std::nullopt}}}, false},
      {"no document", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Screen look = guardedLook(domSnapshot(c.documents), JSONValue::object(), c.wasSecure);
    EXPECT_EQ(!look.image, c.withheld);
    EXPECT_EQ(look.withheld == "password_showing", c.withheld);
  }
}

TEST(PageSecretsRead, MalformedSnapshotsAreReadWithoutFailing) {
  // Parents that form a cycle or point nowhere, attributes with an odd count or stray indexes.
  const JSONValue snapshot = JSONValue::object({
      {"strings", JSONValue::array({"INPUT", "#text", "type", "password", "hunter2"})},
      {"documents", JSONValue::array({JSONValue::object({
                        {"nodes", JSONValue::object({{"parentIndex", JSONValue::array({1, 0, 99, -5, "x"})},
                                                     {"nodeName", JSONValue::array({0, 1, 1, 0, 0})},
                                                     {"nodeValue", JSONValue::array({-1, 4, 77, -1})},
                                                     {"backendNodeId", JSONValue::array({1, 2, 3, 4, 5})},
                                                     {"attributes", JSONValue::array({JSONValue::array({2, 3, 9}),
                                                                                      JSONValue::array({42, 3}), 7})},
                                                     {"inputValue", JSONValue::object({{"index", JSONValue::array({0, 9})},
                                                                                      {"value", JSONValue::array({4})}})}})},
                        {"layout", JSONValue::object({{"nodeIndex", JSONValue::array({0, 1, 50})},
                                                      {"bounds", JSONValue::array({JSONValue::array({1, 2}), "x"})}})},
                    }),
                                       "not a document"})},
  });
  const vesk::PageSecrets secrets = vesk::PageSecrets::read(JSONValue::array(), snapshot, {0, 0, 1280, 800, 1, 1});
  EXPECT_EQ(secrets.passwords, ElementIDs{"n1"});
}

TEST(PageSecretsGuard, WhatLiesInsideAPasswordFieldLosesItsText) {
  const auto ax = [](std::string id, std::string role, int backend, std::string name, std::vector<std::string> children) {
    JSONArray ids;
    for (auto& c : children) ids.push_back(c);
    return JSONValue::object({{"nodeId", id},
                              {"role", JSONValue::object({{"value", role}})},
                              {"name", JSONValue::object({{"value", name}})},
                              {"backendDOMNodeId", backend},
                              {"childIds", JSONValue(std::move(ids))}});
  };
  const JSONValue tree = JSONValue::object({{"nodes", JSONValue::array({
      ax("1", "RootWebArea", 1, "", {"2", "5"}),
      ax("2", "textbox", 10, "Password", {"3", "4"}),
      ax("3", "StaticText", 11, "s3cret", {}),
      ax("4", "button", 12, "s3cret eye", {}),
      ax("5", "textbox", 20, "Notes", {"6"}),
      ax("6", "StaticText", 21, "my notes", {}),
  })}});
  const vesk::PageSecrets secrets = vesk::PageSecrets::read(tree, domSnapshot({{{"HTML"}}}), {0, 0, 1280, 800, 1, 1});
  Screen look{.image = "IMG", .width = 1280, .height = 800};
  for (const auto& [id, role, label] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"n10", "textbox", "Password"}, {"n11", "StaticText", "s3cret"}, {"n12", "button", "s3cret eye"},
           {"n20", "textbox", "Notes"}, {"n21", "StaticText", "my notes"}})
    look.elements.push_back(Element{.id = id, .role = role, .label = label, .value = label});
  secrets.guard(look, {});
  EXPECT_EQ(look.text().find("s3cret"), std::string::npos) << look.text();
  std::vector<std::string> ids;
  for (const Element& e : look.elements) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"n10", "n12", "n20", "n21"}));  // the button stays, by its role
  EXPECT_EQ(look.elements.back().label, "my notes");
}

}  // namespace
}  // namespace vesk
