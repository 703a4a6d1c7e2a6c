// The page look's password guard over the whole page, on real headless chromium: a password
// shown in plain text never leaves in the image or the text, wherever on the page it is (past
// the look's 400 elements, under aria-hidden, inside a same-origin or a cross-origin frame, in an
// editable region), and the same pages with the field empty keep their image.
#include <gtest/gtest.h>

#include <string>

#include "VeskDriveTests/BrowserTesting.hpp"

namespace vesk {
namespace {

using testing::ChromiumTest;
using testing::labelled;
using testing::showing;

class WholePageGuard : public ChromiumTest {
 protected:
  // A page whose field holds `value`, placed as `where` says, with "Ready" added once every
  // frame has loaded.
  std::string pathFor(const std::string& where, const std::string& value) {
    const std::string field = R"(<label>Password <input type="text" value=")" + value + R"("></label>)";
    const std::string path = "/" + where + (value.empty() ? "-empty" : "-filled");
    const std::string ready = R"(<script>addEventListener("load", () =>
        document.body.insertAdjacentHTML("beforeend", "<h2>Ready</h2>"))</script>)";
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

}  // namespace
}  // namespace vesk
