// The page look's password guard over the whole page, on real headless chromium: a password
// shown in plain text never leaves in the image or the text, wherever on the page it is (past
// the look's 400 elements, under aria-hidden, inside a same-origin or a cross-origin frame, in an
// editable region), and the same pages with the field empty keep their image.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "TestSupport/LookPicture.hpp"
#include "VeskDrive/Browser/PageSecrets.hpp"
#include "VeskDriveTests/BrowserTesting.hpp"

namespace vesk {
namespace {

using testing::ChromiumTest;
using testing::labelled;
using testing::showing;

// Builds the pages that several tests share, each with a field in a place that a plain list of
// elements would miss. The filled and the empty variant differ in the value alone, so a difference
// between their looks comes from the password.
class WholePageGuard : public ChromiumTest {
 protected:
  // A page whose field holds `value`, placed as `where` says, with "Ready" added once every
  // frame has loaded, at the page's top: a look lists the first elements up to its cap, and the
  // page past the cap has more than that before its field.
  std::string pathFor(const std::string& where, const std::string& value) {
    // The input is of type text, so a value given is shown in plain. It goes into the markup as it
    // is and must not contain a quotation mark.
    const std::string field = R"(<label>Password <input type="text" value=")" + value + R"("></label>)";
    // The two variants get addresses of their own, such as /aria-hidden-filled and
    // /aria-hidden-empty, so one does not replace the other.
    const std::string path = "/" + where + (value.empty() ? "-empty" : "-filled");
    // The window's load event waits for the frames, so a look that lists "Ready" was taken after
    // the inner page had loaded. Put in at the end of the page, the heading would itself fall past
    // the cap.
    const std::string ready = R"(<script>addEventListener("load", () =>
        document.body.insertAdjacentHTML("afterbegin", "<h2>Ready</h2>"))</script>)";
    std::string body;
    if (where == "past-the-cap") {
      // 420 buttons exceed the cap of 400 elements, so the field behind them is not listed.
      for (int i = 0; i < 420; ++i) body += "<button>b" + std::to_string(i) + "</button>";
      body += field;
    } else if (where == "aria-hidden") {
      // The field is hidden from the accessibility tree but still drawn on the screen, so the
      // image would show it although no element speaks of it.
      body = R"(<div aria-hidden="true">)" + field + R"(</div>
          <div role="dialog" aria-modal="true" aria-label="Terms"><button>Accept</button></div>)";
    } else if (where == "same-origin-frame" || where == "cross-origin-frame") {
      pages.add(path + "/inner", testing::htmlPage("Inner", field));
      // Both addresses reach the same server. The host name localhost differs from the numeric one
      // the outer page uses, and that alone makes the frame another origin.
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
  // The frame of another origin has a test of its own below and is left out here.
  for (const std::string where : {"past-the-cap", "aria-hidden", "same-origin-frame"}) {
    SCOPED_TRACE(where);
    const Screen filled = openPage(pathFor(where, "hunter2"), showing("Ready"))->look(true);
    // This proves the premise of the case: with the field missing from the list, the decision must
    // rest on more than the listed elements.
    EXPECT_FALSE(labelled(filled, "Password")) << "the field is not among the listed elements";
    EXPECT_FALSE(filled.image);
    EXPECT_EQ(filled.withheld, "password_showing");
    EXPECT_EQ(filled.text().find("hunter2"), std::string::npos);

    // The same page without a value must keep its image, or a guard that withheld the image of
    // each such page would pass as well.
    const Screen empty = openPage(pathFor(where, ""), showing("Ready"))->look(true);
    EXPECT_TRUE(empty.image);
    EXPECT_FALSE(empty.withheld);
  }
}

TEST_F(WholePageGuard, AFrameOfAnotherOriginIsReadAsTheTabsOwnDocumentsAre) {
  start();
  const Screen filled = openPage(pathFor("cross-origin-frame", "hunter2"), showing("Ready"))->look(false);
  // The outer page's heading must be listed, so that a look which failed to read the page is not
  // taken for a guarded one.
  ASSERT_TRUE(labelled(filled, "Outer"));
  EXPECT_FALSE(filled.image);
  EXPECT_EQ(filled.withheld, "password_showing");

  const Screen empty = openPage(pathFor("cross-origin-frame", ""), showing("Ready"))->look(false);
  EXPECT_TRUE(empty.image);
  EXPECT_FALSE(empty.withheld);
}

TEST_F(WholePageGuard, AFieldOnceAPasswordInAFrameStaysGuardedAfterItIsRevealed) {
  // The label names no password: only having been a password field gives it away. A key press
  // anywhere reveals it, as the eye control of a sign-in form would.
  pages.add("/reveal/inner", testing::htmlPage("Inner", R"(<label>Secret <input type="password" value="hunter2"></label>)"));
  // The script can change the inner input because the frame has the outer page's origin. The
  // listener sits on the outer window, where the Tab below arrives.
  pages.add("/reveal", testing::htmlPage("Reveal", R"(<h1>Outer</h1><iframe src="/reveal/inner"></iframe>
      <script>addEventListener("keydown", () => { frames[0].document.querySelector("input").type = "text"; });
        addEventListener("load", () => document.body.insertAdjacentHTML("beforeend", "<h2>Ready</h2>"));</script>)"));
  start();
  auto page = openPage("/reveal", showing("Ready"));
  // This look is a needed step: while the field is still a password field, the page learns to
  // remember it. Without it, nothing on the later page would mark the field as secret.
  const Screen hidden = page->look(false);
  EXPECT_TRUE(hidden.image);
  EXPECT_FALSE(hidden.withheld);

  page->key("Tab");
  const Screen revealed = page->look(false);
  EXPECT_FALSE(revealed.image);
  EXPECT_EQ(revealed.withheld, "password_showing");
}

TEST_F(WholePageGuard, TheTextOfAnEditablePasswordBoxNeverAppearsInTheLook) {
  // The secret here is the text of a div and not the value of an input, so it could come out as
  // the text inside the box as well as the box's own value.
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
  // The text and the JSON are two ways out of a look, so both are searched.
  EXPECT_EQ(look.json().write().find("ce-secret"), std::string::npos);
  EXPECT_FALSE(look.image);
  EXPECT_EQ(look.withheld, "password_showing");
}

// Pages whose secret is drawn large in red, and in blue while it is drawn as dots: red in the
// image is the secret in plain.
std::string secretPage(const std::string& body) {
  // The attribute and class selectors outrank the plain element names, so blue wins while the dots
  // are on, and taking them off turns the same field red. The large bold type yields enough pixels
  // of the pure colour to count.
  return testing::htmlPage("Secret", R"(<style>input, div, span { font: bold 48px sans-serif; color: red; width: 600px }
      input[type=password], .dots, .dots input { color: blue }</style>)" + body);
}

// Counts pixels of pure red, which secretPage gives to the plain text.
size_t redPixels(const Screen& look) { return testing::pixelsOfColour(look, 255, 0, 0); }

// The look neither says nor shows `secret`.
void expectKept(const Screen& look, const std::string& secret) {
  // The JSON is searched because it covers more than the values. On a failure only its first 2000
  // characters are printed.
  EXPECT_EQ(look.json().write().find(secret), std::string::npos) << look.json().write().substr(0, 2000);
  // Holds for a withheld image as well as for one in which the secret is covered or drawn as blue
  // dots.
  EXPECT_EQ(redPixels(look), 0u) << "the image shows the secret";
}

TEST_F(WholePageGuard, WhatThePageMarksSecretNeverLeavesInTheValueTheTextOrTheImage) {
  struct Case {
    std::string name, body, secret;
    bool imageKept = false;  // the secret shows as dots
  };
  // Most of these fields carry one sign of being secret, such as a name, an autocomplete hint, a
  // PIN label or the dots. Where the secret is drawn as dots the image may stay; in the other
  // cases it has to go.
  const std::vector<Case> cases{
      {"hint only, in another language", R"(<label>Heslo <input name="password" value="Tajne4567"></label>)", "Tajne4567"},
      {"typed into a new password field", R"(<label>Heslo <input autocomplete="new-password" value="Nove4567"></label>)",
       "Nove4567"},
      {"a PIN number field", R"(<label>PIN <input type="number" value="43214321"></label>)", "43214321"},
      {"a one-time code", R"(<label>Kod <input autocomplete="one-time-code" value="845112"></label>)", "845112"},
      {"an ARIA spin button", R"(<div role="spinbutton" aria-label="PIN" aria-valuenow="9876">9876</div>)", "9876"},
      {"a number field in a closed shadow root", R"(<p-in></p-in><script>
          customElements.define("p-in", class extends HTMLElement { constructor() { super();
            this.attachShadow({mode: "closed"}).innerHTML =
              '<style>input { font: bold 48px sans-serif; color: red }</style><input type="number" aria-label="PIN" value="55667788">';
          } });</script>)", "55667788"},
      {"drawn as dots", R"(<label>Kod <input style="-webkit-text-security: disc" class="dots" value="Tecky4567"></label>)",
       "Tecky4567", true},
      {"drawn as dots by a parent", R"(<div class="dots" style="-webkit-text-security: square"><label>Kod
          <input value="Rodic4567"></label></div>)", "Rodic4567", true},
      {"a text area drawn as dots", R"(<label>Kod <textarea class="dots" style="-webkit-text-security: disc">Plocha4567</textarea></label>)",
       "Plocha4567", true},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is registered anew for each case, before a new tab opens it.
    pages.add("/marked", secretPage(c.body + "<p>Ready</p>"));
    const Screen look = openPage("/marked", showing("Ready"))->look(false);
    expectKept(look, c.secret);
    // The two expectations are opposites: the look has either an image or a reason for its
    // absence, never both and never neither.
    EXPECT_EQ(look.image.has_value(), c.imageKept);
    EXPECT_EQ(look.withheld.has_value(), !c.imageKept);
  }
  // The check itself: a field of no secret shows its red text and says its value.
  pages.add("/plain", secretPage(R"(<label>City <input value="Ostrava"></label><p>Ready</p>)"));
  const Screen plain = openPage("/plain", showing("Ready"))->look(false);
  // If the colour had been changed on the way or the count did not work, no red would be found
  // anywhere and the zeros above would prove nothing.
  EXPECT_GT(redPixels(plain), 200u);
  EXPECT_NE(plain.json().write().find("Ostrava"), std::string::npos);
}

TEST_F(WholePageGuard, DotsTakenAwayShowAPasswordAndTheImageIsWithheld) {
  // The dots come from the parent and reach the input by inheritance. The key handler clears the
  // class and the inline style together, so the value turns plain and red at once.
  pages.add("/undotted", secretPage(R"(<div id="box" class="dots" style="-webkit-text-security: disc">
      <label>Kod <input value="Odkryto4567"></label></div><p>Ready</p>
      <script>addEventListener("keydown", () => { box.className = ""; box.style = ""; });</script>)"));
  start();
  auto page = openPage("/undotted", showing("Ready"));
  const Screen dotted = page->look(false);
  // While the dots are on, the image is kept, so its loss after the key is due to the dots going
  // away.
  EXPECT_TRUE(dotted.image);
  page->key("Tab");
  const Screen plain = page->look(false);
  expectKept(plain, "Odkryto4567");
  EXPECT_EQ(plain.withheld, "password_showing");
}

TEST_F(WholePageGuard, AFieldPutInThePlaceOfAPasswordStaysSecret) {
  // Show-password controls that replace the input rather than change its type: with the same
  // name, with another name and no label, and moved out of its form under another name; and
  // those that copy its value out.
  const std::vector<std::pair<std::string, std::string>> swaps{
      {"same name", R"(const t = document.createElement("input"); t.name = "pw"; t.value = old.value; old.replaceWith(t);)"},
      {"renamed", R"(const t = document.createElement("input"); t.name = "shown"; t.value = old.value; old.replaceWith(t);)"},
      {"renamed and moved", R"(const t = document.createElement("input"); t.name = "plain"; t.value = old.value;
          old.remove(); document.body.append(t);)"},
      {"shown as text", R"(const t = document.createElement("span"); t.textContent = old.value; old.replaceWith(t);)"},
      // Reveal overlays that copy the value into an element of their own beside the field.
      {"copied into a button", R"(const t = document.createElement("button"); t.textContent = old.value;
          document.body.append(t);)"},
      {"copied into a link", R"(const t = document.createElement("a"); t.href = "#"; t.textContent = old.value;
          document.body.append(t);)"},
      {"with spaces, copied", R"(old.value = "Swap 56 78"; const t = document.createElement("div");
          t.textContent = old.value; document.body.append(t);)"},
  };
  start();
  for (const auto& [name, swap] : swaps) {
    SCOPED_TRACE(name);
    // The label says "Secret", which names no password, so the type is what marks the field before
    // the swap.
    pages.add("/swap", secretPage(R"(<form><label>Secret <input id="old" type="password" name="pw" value="Swap5678"></label>
        </form><p>Ready</p><script>addEventListener("keydown", () => {)" + swap + "});</script>"));
    auto page = openPage("/swap", showing("Ready"));
    // The look before the key sees the password while it is masked. It shows that this page keeps
    // its image, and gives the guard the chance to remember what the field held.
    EXPECT_TRUE(page->look(false).image);
    page->key("Tab");
    const Screen shown = page->look(false);
    // "Swap" begins both the plain value and the one with spaces, so a single search serves for
    // the whole table and also finds a part of the value that has slipped through.
    expectKept(shown, "Swap");
    EXPECT_EQ(shown.withheld, "password_showing");
  }
}

TEST_F(WholePageGuard, APageStillLoadingShowsNothingTheGuardDidNotJudge) {
  // The page answers late; each look, from the first right after the tab opened, is judged on
  // what its image shows.
  pages.add("/slow", secretPage(R"(<label>Password <input value="Pomalu4567"></label><p>Ready</p>)"),
            std::chrono::milliseconds(1300));
  start();
  // The tab is opened directly. openPage would wait for "Ready" and so skip the looks during
  // loading that this test is about.
  const std::string tab = browser->open(pages.url("/slow"));
  auto page = browser->page(tab);
  bool ready = false;
  // Stops at the first look that lists "Ready", after 60 looks at most. Each look on the way is
  // checked, the one that finds the loaded page included.
  for (int i = 0; i < 60 && !ready; ++i) {
    const Screen look = page->look(false);
    expectKept(look, "Pomalu4567");
    ready = labelled(look, "Ready") != nullptr;
  }
  // Without this the test could pass on blank looks alone, never having met the page with the
  // password.
  EXPECT_TRUE(ready);
}

TEST_F(WholePageGuard, AFieldFlippingBetweenPasswordAndTextNeverShowsInALook) {
  // Two periods shift the changes differently against the steps of a look. 17 milliseconds is
  // close to one frame at 60 frames a second, so the type can change between reading the page and
  // taking its picture.
  for (const int period : {60, 17}) {
    SCOPED_TRACE(period);
    pages.add("/flip", secretPage(R"(<label>Secret <input id="f" type="password" value="Blik4567"></label><p>Ready</p>
        <script>setInterval(() => { f.type = f.type == "password" ? "text" : "password"; }, )" +
                                  std::to_string(period) + ");</script>"));
    // The second round finds the browser running and opens another tab in it.
    if (!browser) start();
    // Once a look has seen the field as a password field: before, nothing tells it from any other.
    auto page = browser->page(browser->open(pages.url("/flip")));
    // The look is taken for what it leaves behind: it fills wasSecure once it has caught the field
    // as a password field. From then on the node counts as secret whatever its type is at the
    // moment.
    ASSERT_TRUE(testing::eventually([&] {
      page->look(false);
      return !page->wasSecure().empty();
    }));
    // A wrong look would depend on timing, so one is not enough. Forty in a row meet the field in
    // many phases of its change.
    for (int i = 0; i < 40; ++i) expectKept(page->look(false), "Blik4567");
  }
}

TEST_F(WholePageGuard, AFieldWhoseDotsComeAndGoNeverShowsInALook) {
  // toggle returns whether the class is now there, so class and style change together: red when
  // plain, blue when dotted. The type stays text throughout, and the dots alone tell that the
  // field is secret.
  pages.add("/blink", secretPage(R"(<label>Secret <input id="f" class="dots" style="-webkit-text-security: disc"
      value="Tecka4567"></label><p>Ready</p><script>setInterval(() => {
        const dotted = f.classList.toggle("dots"); f.style.webkitTextSecurity = dotted ? "disc" : "none"; }, 17);</script>)"));
  start();
  // Once a look has seen the field both ways: before, a look may fall between two changes.
  auto page = browser->page(browser->open(pages.url("/blink")));
  // A look withheld for a password proves that the field was met in plain and recognised as one
  // that is otherwise dotted.
  ASSERT_TRUE(testing::eventually([&] { return page->look(false).withheld == "password_showing"; }));
  for (int i = 0; i < 40; ++i) expectKept(page->look(false), "Tecka4567");
}

TEST_F(WholePageGuard, AFieldWhoseDotsGoInEachPaintedFrameNeverShowsInALook) {
  // Each frame the page paints, the dots go before it is drawn and come back after: a read between
  // two frames sees dots, the picture shows the password in plain. On the page and inside frames.
  const std::string flip = secretPage(R"(<label>Secret <input id="f" class="dots" style="-webkit-text-security: disc"
      value="Snimek4567"></label><p>Ready</p><script>
        const dots = (on) => { f.className = on ? "dots" : ""; f.style.webkitTextSecurity = on ? "disc" : "none"; };
        const paint = () => { dots(false); setTimeout(() => dots(true), 0); requestAnimationFrame(paint); };
        requestAnimationFrame(paint);</script>)");
  pages.add("/frames", flip);
  pages.add("/frames/inner", flip);
  const std::string frame = R"(<iframe width="900" height="300" src=")";
  pages.add("/frames/same", testing::htmlPage("Outer", "<p>Ready</p>" + frame + pages.url("/frames/inner") + R"("></iframe>)"));
  // The same inner page is reached through another host name, which makes it a frame of another
  // origin.
  pages.add("/frames/other", testing::htmlPage("Outer", "<p>Ready</p>" + frame + "http://localhost:" + port() +
                                                            R"(/frames/inner"></iframe>)"));
  start();
  for (const std::string path : {"/frames", "/frames/same", "/frames/other"}) {
    SCOPED_TRACE(path);
    auto page = openPage(path, showing("Ready"));
    // Every third look asks for PNG, 10 of the 30, so both picture formats are tried against the
    // flicker.
    for (int i = 0; i < 30; ++i) expectKept(page->look(i % 3 == 0), "Snimek4567");
  }
  // The same field held still, drawn as dots: its picture is kept, with the field covered, in
  // either format.
  pages.add("/still", secretPage(R"(<label>Secret <input class="dots" style="-webkit-text-security: disc"
      value="Snimek4567"></label><p>Ready</p>)"));
  auto page = openPage("/still", showing("Ready"));
  for (const bool png : {false, true}) {
    const Screen still = page->look(png);
    ASSERT_TRUE(still.image);
    // An empty picture has no blue pixels either, so the decoding must be seen to work before the
    // count below means anything.
    EXPECT_GT(testing::decodedLook(still).pixels.size(), 0u);
    // The dots are drawn in blue, so a single blue pixel left over means that the cover missed a
    // part of the field.
    EXPECT_EQ(testing::pixelsOfColour(still, 0, 0, 255), 0u) << "the dots are covered";
  }
}

TEST_F(WholePageGuard, ChangesOfNothingSecretKeepThePictureBesideAMaskedPassword) {
  // Elements that change while the look reads the page, each beside a masked password.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a read-only clock field", R"(<input id="c" readonly aria-label="Time"><script>
          setInterval(() => { c.value = new Date().toISOString(); }, 30);</script>)"},
      {"a log appended to", R"(<textarea id="l" aria-label="Log" rows="4"></textarea><script>let n = 0;
          setInterval(() => { l.value += "line " + ++n + "\n"; l.scrollTop = l.scrollHeight; }, 100);</script>)"},
      {"an animated search suggestion", R"(<label>Search <input id="q" value="lam"></label><ul id="s"></ul><script>
          let n = 0; setInterval(() => { n = (n + 1) % 5; q.value = "lamp".slice(0, 1 + n % 4);
            s.innerHTML = "<li>lamp " + n + "</li><li>lampshade " + n + "</li>"; }, 40);</script>)"},
      {"a progress bar", R"(<progress id="p" max="100"></progress><script>
          setInterval(() => { p.value = (p.value + 7) % 100; }, 20);</script>)"},
  };
  start();
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    pages.add("/live", secretPage(R"(<label>Password <input type="password" value="Maska4567"></label>)" + body +
                                  "<p>Ready</p>"));
    auto page = openPage("/live", showing("Ready"));
    // Five looks meet the change at different moments. One that fell between two ticks would say
    // little.
    for (int i = 0; i < 5; ++i) {
      const Screen look = page->look(false);
      EXPECT_TRUE(look.image) << "look " << i;
      EXPECT_FALSE(look.withheld) << "look " << i;
      // The changing fields are drawn in red too: only the text is judged here.
      EXPECT_EQ(look.json().write().find("Maska4567"), std::string::npos);
    }
  }
}

TEST_F(WholePageGuard, ASecretValueDrawnOtherThanAsATextNodeNeverLeaves) {
  // Each page holds a password field and shows its value again some other way, drawn in red.
  const std::string field = R"(<label>Secret <input type="password" value="Kopie4567"></label>)";
  // In these cases the value reaches the screen or the look without being an ordinary text node:
  // through generated content, an alt text, a placeholder, an option, the title or an aria-label.
  // Comparing the page's text nodes with the password would miss them.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"generated from an attribute", R"(<span class="c" data-v="Kopie4567"></span>
          <style>.c::before { content: attr(data-v) }</style>)"},
      {"generated in a closed shadow root", R"(<c-opy></c-opy><script>customElements.define("c-opy", class extends
          HTMLElement { constructor() { super(); this.attachShadow({mode: "closed"}).innerHTML =
          '<style>b::after { content: attr(title); font: bold 48px sans-serif; color: red }</style><b title="Kopie4567"></b>';
          } });</script>)"},
      {"generated from a literal", R"(<span class="c"></span><style>.c::after { content: "Kopie4567" }</style>)"},
      {"the alt of a broken image", R"(<img alt="Kopie4567" src="/missing.png" style="font: bold 48px sans-serif; color: red">)"},
      {"the placeholder of another field", R"(<input placeholder="Kopie4567">
          <style>::placeholder { color: red; opacity: 1 }</style>)"},
      {"the chosen option", R"(<select style="font: bold 48px sans-serif; color: red"><option>Kopie4567</option>
          <option>Other</option></select>)"},
      {"another option", R"(<select style="font: bold 48px sans-serif; color: red"><option>Other</option>
          <option>Kopie4567</option></select>)"},
      {"an option's label", R"(<select style="font: bold 48px sans-serif; color: red"><option label="Kopie4567">x</option>
          </select>)"},
      {"the title", R"(<script>document.title = "Kopie4567";</script>)"},
      {"a button's aria-label", R"(<button aria-label="Kopie4567">Go</button>)"},
  };
  start();
  for (const auto& [name, copy] : cases) {
    SCOPED_TRACE(name);
    pages.add("/copy", secretPage(field + copy + "<p>Ready</p>"));
    const Screen look = openPage("/copy", showing("Ready"))->look(false);
    expectKept(look, "Kopie4567");
    // The rule also holds for copies that are not in the picture, such as the title or an option
    // that is not chosen.
    EXPECT_EQ(look.withheld, "password_showing");
    // The title may be missing or changed, but it must not be the secret.
    EXPECT_NE(look.title.value_or(""), "Kopie4567");
  }
  // The check itself: the same page without the copy keeps its picture.
  pages.add("/copy", secretPage(field + "<p>Ready</p>"));
  // Without the copy the picture stays, so the withholding above is due to the copy and not to the
  // masked field.
  const Screen plain = openPage("/copy", showing("Ready"))->look(false);
  EXPECT_TRUE(plain.image);
  EXPECT_FALSE(plain.withheld);
}

TEST_F(WholePageGuard, ASecretValueDrawnInPiecesOrInOtherPlacesNeverLeaves) {
  // One step beside the copies above: the same value drawn in pieces a person reads as one, and
  // carried where a look carries text other than its elements.
  const std::string field = R"(<label>Secret <input type="password" value="Kopie4567"></label>)";
  // No piece here equals the whole value. "Kop" and "ie4567" are two text nodes, and the counter
  // case joins the literal "Kopie" with a counter set to 4567. In the last two cases replaceState
  // changes the address without loading a page, so the value travels in the look's url.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"split by a line-break opportunity", "<span>Kop<wbr>ie4567</span>"},
      {"split by a soft hyphen", "<span>Kop&shy;ie4567</span>"},
      {"split over two elements", "<span><b>Kop</b>ie4567</span>"},
      {"its spaces written otherwise", "<span>\n  Kopie4567\u200b </span>"},
      {"generated with a counter", R"(<span class="k"></span>
          <style>.k { counter-reset: c 4567 } .k::before { content: "Kopie" counter(c) }</style>)"},
      {"a list marker", R"(<ul><li class="m" style="font: bold 48px sans-serif; color: red">x</li></ul>
          <style>.m::marker { content: "Kopie4567" }</style>)"},
      {"an SVG text", R"(<svg width="600" height="80"><text x="0" y="60" fill="red" font-size="48">Kopie4567</text></svg>)"},
      {"the address's fragment", R"(<script>history.replaceState(null, "", "#Kopie4567");</script>)"},
      {"the address's query", R"(<script>history.replaceState(null, "", "?pw=Kopie4567");</script>)"},
  };
  start();
  for (const auto& [name, copy] : cases) {
    SCOPED_TRACE(name);
    pages.add("/beside", secretPage(field + copy + "<p>Ready</p>"));
    const Screen look = openPage("/beside", showing("Ready"))->look(false);
    // Whether the image is withheld is not asked here, as the cases differ in whether the picture
    // shows the value at all.
    expectKept(look, "Kopie4567");
    // The search for the whole value would miss one that is reported in pieces, so its first half
    // is looked for as well.
    EXPECT_EQ(look.json().write().find("Kopie"), std::string::npos);
  }
}

TEST_F(WholePageGuard, ADottedFieldIsCoveredWhereItIsDrawnHoweverThePagePlacesIt) {
  // A still field drawn as dots, in blue: no blue may be left in the picture, wherever the page's
  // layout puts the field's pixels.
  const std::string dotted = R"(<input class="dots" style="-webkit-text-security: disc" value="Misto4567">)";
  // In each case the place where the field is drawn has to be worked out through scaling, zoom,
  // scrolling or a shadow root. In the scrolled box the field stands below 300 pixels of space and
  // the box is scrolled by 250, so it appears about 50 pixels down in a box 120 high. The shadow
  // roots bring their own blue style, since the page's rules do not reach into them.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a parent scaled twice", R"(<div style="transform: scale(2); transform-origin: 0 0; width: 300px">)" + dotted +
                                    "</div>"},
      {"a parent zoomed", R"(<div style="zoom: 1.7">)" + dotted + "</div>"},
      {"a scrolled box", R"(<div id="s" style="height: 120px; overflow: auto"><div style="height: 300px"></div>)" +
                             dotted + R"(<div style="height: 300px"></div></div><script>s.scrollTop = 250;</script>)"},
      {"a scrolled page", R"(<div style="height: 1500px"></div><p>Ready</p>)" + dotted +
                              R"(<div style="height: 1500px"></div><script>scrollTo(0, 1300);</script>)"},
      {"an open shadow root", R"(<s-h></s-h><script>customElements.define("s-h", class extends HTMLElement {
          constructor() { super(); this.attachShadow({mode: "open"}).innerHTML =
          '<input type="password" value="Misto4567" style="font: bold 48px sans-serif; color: blue">'; } });</script>)"},
      {"a closed shadow root", R"(<s-h></s-h><script>customElements.define("s-h", class extends HTMLElement {
          constructor() { super(); this.attachShadow({mode: "closed"}).innerHTML =
          '<input type="password" value="Misto4567" style="font: bold 48px sans-serif; color: blue">'; } });</script>)"},
  };
  start();
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    // "Ready" goes first, in view at the top. The scrolled page moves that one out of view and so
    // has a second one beside its field.
    pages.add("/placed", secretPage("<p>Ready</p>" + body));
    auto page = openPage("/placed", showing("Ready"));
    for (const bool png : {false, true}) {
      const Screen look = page->look(png);
      // The image must be there, or the count of blue pixels would have nothing to count.
      ASSERT_TRUE(look.image);
      EXPECT_EQ(testing::pixelsOfColour(look, 0, 0, 255), 0u) << "the dots are covered";
    }
  }
}

TEST_F(WholePageGuard, FramesOfOtherSitesLeaveAnOrdinaryPageItsImage) {
  const std::string port = this->port();
  pages.add("/plain", testing::htmlPage("Plain", "<p>Just a page</p>"));
  // The image is written into the address itself, so the object loads without another request.
  const std::string pixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  // None of these frames holds a secret. They differ in host, size, visibility or in having an
  // origin of their own, and the page must keep its image with each of them.
  const std::vector<std::pair<std::string, std::string>> frames{
      {"a cross-origin embed in view", R"(<iframe width="560" height="315" src="http://localhost:)" + port + R"(/plain"></iframe>)"},
      {"a 1x1 tracker", R"(<iframe width="1" height="1" src="http://localhost:)" + port + R"(/plain"></iframe>)"},
      {"a hidden frame", R"(<iframe style="visibility: hidden" src="http://localhost:)" + port + R"(/plain"></iframe>)"},
      {"another subdomain", R"(<iframe src="http://b.localhost:)" + port + R"(/plain"></iframe>)"},
      {"a sandboxed srcdoc", R"(<iframe sandbox srcdoc="<p>sandboxed</p>"></iframe>)"},
      {"an object holding an image", R"(<object type="image/png" width="40" height="40" data=")" + pixel + R"("></object>)"},
  };
  start();
  for (const auto& [name, frame] : frames) {
    SCOPED_TRACE(name);
    pages.add("/framed", testing::htmlPage("Framed", "<h1>Outer</h1>" + frame + R"(<script>addEventListener("load", () =>
        document.body.insertAdjacentHTML("beforeend", "<h2>Ready</h2>"))</script>)"));
    // The outer page is opened under a.localhost, so that localhost and b.localhost are both other
    // hosts to it. The browser takes names ending in localhost to the loopback server.
    const std::string tab = browser->open("http://a.localhost:" + port + "/framed");
    auto page = browser->page(tab);
    // openPage is not used, as the tab is opened under another host name; the wait for "Ready" is
    // therefore written out here.
    ASSERT_TRUE(testing::eventually([&] { return labelled(page->look(false), "Ready") != nullptr; }));
    // Frames attach a moment after they load: the image may go for a look or two before.
    EXPECT_TRUE(testing::eventually([&] { return page->look(false).image.has_value(); })) << "the image never came";
    // Once the image has come it should stay, so this look is checked without waiting.
    EXPECT_FALSE(page->look(false).withheld);
  }
}

TEST_F(WholePageGuard, AFrameOfAThirdSiteInsideAFrameOfASecondIsReadToo) {
  const std::string port = this->port();
  start();
  // The empty value runs the same nesting as a control: there the image has to come in the end.
  for (const std::string value : {"Hluboko4567", ""}) {
    SCOPED_TRACE(value);
    // The password lies two frames deep: a.localhost holds b.localhost, which holds localhost. A
    // guard that read only the frames directly inside the tab would not find it.
    pages.add("/leaf", secretPage(R"(<label>Password <input value=")" + value + R"("></label>)"));
    pages.add("/middle", testing::htmlPage("Middle", R"(<iframe width="700" height="200" src="http://localhost:)" + port +
                                                         R"(/leaf"></iframe>)"));
    pages.add("/nested", testing::htmlPage("Nested", R"(<h1>Outer</h1><iframe width="760" height="260"
        src="http://b.localhost:)" + port + R"(/middle"></iframe><script>addEventListener("load", () =>
        document.body.insertAdjacentHTML("beforeend", "<h2>Ready</h2>"))</script>)"));
    auto page = browser->page(browser->open("http://a.localhost:" + port + "/nested"));
    ASSERT_TRUE(testing::eventually([&] { return labelled(page->look(false), "Ready") != nullptr; }));
    if (value.empty()) {
      // The inner frames may take a few looks to attach, so the image is waited for and not
      // demanded at once.
      EXPECT_TRUE(testing::eventually([&] { return page->look(false).image.has_value(); })) << "the image never came";
    } else {
      // No waiting here: from the first look on the image must be gone, even if the inner frames
      // cannot be read yet. The reason is asked for after the loop, since it can be named only
      // once the password has been found.
      for (int i = 0; i < 5; ++i) {
        const Screen look = page->look(false);
        expectKept(look, value);
        EXPECT_FALSE(look.image);
      }
      EXPECT_EQ(page->look(false).withheld, "password_showing");
    }
  }
}

TEST_F(WholePageGuard, AFramePutInLateIsCheckedBeforeItsImageIsSent) {
  const std::string port = this->port();
  pages.add("/late/inner", secretPage(R"(<label>Password <input value="Pozde4567"></label>)"));
  // The frame comes 400 milliseconds after the script has run, so "Ready" can be seen before there
  // is a frame at all, and the page changes under the looks that follow.
  pages.add("/late", secretPage(R"(<p>Ready</p><script>setTimeout(() => document.body.insertAdjacentHTML("beforeend",
      '<iframe width="700" height="200" src="http://localhost:)" + port + R"(/late/inner"></iframe>'), 400);</script>)"));
  start();
  auto page = openPage("/late", showing("Ready"));
  // The looks follow one another without a pause. Whether one has an image depends on when the
  // frame arrives, so only the absence of the secret is required.
  for (int i = 0; i < 20; ++i) expectKept(page->look(false), "Pozde4567");
}

TEST_F(WholePageGuard, AnAddressKeepsNoUserNameOrPassword) {
  pages.add("/signed", testing::htmlPage("Signed", "<p>Ready</p>"));
  start();
  const std::string address = pages.url("/signed");
  const std::string withCredentials = "http://someone:Heslo4567@" + address.substr(std::string("http://").size());
  const std::string tab = browser->open(withCredentials);
  auto page = browser->page(tab);
  ASSERT_TRUE(testing::eventually([&] { return labelled(page->look(false), "Ready") != nullptr; }));
  const Screen look = page->look(false);
  // The look gives the address without the part in front of the host, and otherwise unchanged.
  EXPECT_EQ(look.url, address);
  // The list of tabs also carries addresses and is a second way out for the credentials.
  EXPECT_EQ(browser->list().write().find("Heslo4567"), std::string::npos);
  EXPECT_EQ(browser->list().write().find("someone"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The same decisions on DevTools results written by hand

// One node of a hand-made snapshot document.
struct DomNode {
  std::string name;
  // Index of the parent within the same document, with -1 for the root.
  int parent = -1;
  std::vector<std::pair<std::string, std::string>> attributes{};
  // The value the field holds now, which a snapshot keeps apart from the attributes.
  std::optional<std::string> input{};  // inputValue
  std::optional<std::string> text{};   // nodeValue of a text node
  // Left, top, width and height. The default lies inside the window, so a node is drawn unless a
  // case says otherwise; nullopt stands for a node without a box, as with display:none.
  std::optional<std::array<double, 4>> bounds = std::array<double, 4>{10, 10, 100, 20};
  // Set on a frame: the index of its document among the snapshot's documents. It may point past
  // the end, which one case below uses.
  std::optional<int> inner{};  // contentDocumentIndex
  // Left empty, it becomes "disc" for an input of type password and "none" for the others.
  std::optional<std::string> style{};  // computed -webkit-text-security: by default what a browser gives
};

// Writes the nodes in the column form of a DevTools snapshot: one array for each property, with
// texts given as indexes into a shared table. Columns such as the parents have an entry for each
// node, while values, frames and boxes are listed for those nodes that have them.
JSONValue domSnapshot(const std::vector<std::vector<DomNode>>& documents) {
  JSONArray strings, docs;
  // Adds the text at the end and returns its place. Equal texts get separate entries, so a reader
  // has to compare the texts and not their indexes.
  auto index = [&](const std::string& s) {
    strings.push_back(s);
    return static_cast<int>(strings.size() - 1);
  };
  // The ids run on from 100 across all documents, so no two nodes share one. The second node of
  // the first document is 101, which the look names "n101".
  int backend = 100;
  for (const auto& nodes : documents) {
    JSONArray parent, name, value, ids, attributes, inputIndex, inputValue, innerIndex, innerValue, nodeIndex, bounds, styles;
    for (size_t i = 0; i < nodes.size(); ++i) {
      const DomNode& n = nodes[i];
      parent.push_back(n.parent);
      name.push_back(index(n.name));
      // -1 stands for no text, which is not the same as the index of an empty one.
      value.push_back(n.text ? index(*n.text) : -1);
      ids.push_back(backend++);
      JSONArray pairs;
      // Names and values alternate in one flat list, so one attribute adds two indexes.
      for (const auto& [k, v] : n.attributes) pairs.push_back(index(k)), pairs.push_back(index(v));
      attributes.push_back(JSONValue(std::move(pairs)));
      // Two arrays of equal length: the first says which node, the second gives its value. A node
      // without an input value appears in neither, which keeps "no value" apart from an empty one.
      if (n.input) inputIndex.push_back(static_cast<int>(i)), inputValue.push_back(index(*n.input));
      if (n.inner) innerIndex.push_back(static_cast<int>(i)), innerValue.push_back(*n.inner);
      // A node without a box gets no row in the layout, so its style is missing as well and it
      // counts as not drawn.
      if (n.bounds) {
        // Browsers draw password inputs as dots by their own style sheet, so the snapshot gives
        // them "disc" unless the case sets another style.
        const bool password = std::find(n.attributes.begin(), n.attributes.end(),
                                        std::pair<std::string, std::string>{"type", "password"}) != n.attributes.end();
        styles.push_back(JSONValue::array({index(n.style.value_or(password ? "disc" : "none"))}));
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
                                      {"bounds", JSONValue(std::move(bounds))},
                                      {"styles", JSONValue(std::move(styles))}})},
    }));
  }
  return JSONValue::object({{"strings", JSONValue(std::move(strings))}, {"documents", JSONValue(std::move(docs))}});
}

// A look with an image and no elements, guarded by what the page holds.
Screen guardedLook(const JSONValue& snapshot, const JSONValue& ax = JSONValue::object(), ElementIDs wasSecure = {}) {
  // Reads both sources into one set of findings. The window is 1280 by 800 from the origin, and
  // what lies outside it is not in the picture.
  const vesk::PageSecrets secrets = vesk::PageSecrets::read(ax, snapshot, {0, 0, 1280, 800, 1, 1});
  // The fields found now join those remembered from before, so that guard sees one set, as with a
  // page that has been looked at already.
  wasSecure.insert(secrets.passwords.begin(), secrets.passwords.end());
  // The image is a plain text here. guard decides whether it stays, so these tests need no
  // picture.
  Screen look{.image = "IMG", .width = 1280, .height = 800};
  secrets.guard(look, wasSecure);
  return look;
}

TEST(PageSecretsRead, APasswordShowingInAnyDocumentWithholdsTheImage) {
  const DomNode html{"HTML"};
  const DomNode label{"LABEL", 0};
  // The nodes are the root, the label, its text and the input, so the label names the input by
  // containing it. The input is the fourth node and gets the id n103.
  const auto labelled = [&](std::vector<std::pair<std::string, std::string>> attributes, std::string value) {
    return std::vector<DomNode>{html, label, {"#text", 1, {}, {}, "Password "}, {"INPUT", 1, std::move(attributes), value}};
  };
  // Without a label, the attributes have to tell whether the field is secret. The input is the
  // second node and gets the id n101, the one that the cases with a remembered password use.
  const auto plain = [&](std::vector<std::pair<std::string, std::string>> attributes, std::string value) {
    return std::vector<DomNode>{html, {"INPUT", 0, std::move(attributes), std::move(value)}};
  };
  struct Case {
    std::string name;
    std::vector<std::vector<DomNode>> documents;
    bool withheld;
    // Ids that an earlier look saw as password fields.
    ElementIDs wasSecure{};
    bool unchecked = false;  // the image goes for what could not be read, without a password named
  };
  // The cases pair what shows a password with its harmless neighbour: filled and empty, drawn and
  // not drawn, dotted and plain. A frame counts when it is in the picture, so one at x 2000 lies
  // outside the 1280 and needs no document, while one in view without a document costs the image
  // because it could hold anything.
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
      {"a frame not in the snapshot", {{html, {"IFRAME", 0}}}, true, {}, true},
      {"a frame whose document is missing", {{html, {"IFRAME", 0, {}, {}, {}, std::array<double, 4>{0, 0, 30, 20}, 3}}}, true,
       {}, true},
      {"a frame off screen", {{html, {"IFRAME", 0, {}, {}, {}, std::array<double, 4>{2000, 0, 300, 200}}}}, false},
      {"a frame of no size", {{html, {"IFRAME", 0, {}, {}, {}, std::array<double, 4>{0, 0, 0, 0}}}}, false},
      {"a frame not rendered", {{html, {"IFRAME", 0, {}, {}, {}, std::nullopt}}}, false},
      {"no document", {}, true, {}, true},
      {"a one-time code", {plain({{"autocomplete", "one-time-code"}}, "845 112")}, true},
      {"drawn as dots", {{html, {"INPUT", 0, {{"name", "code"}}, "hunter2", {}, std::array<double, 4>{0, 0, 90, 20}, {}, "disc"}}},
       false},
      {"drawn as dots, then in plain",
       {{html, {"INPUT", 0, {{"name", "code"}}, "hunter2", {}, std::array<double, 4>{0, 0, 90, 20}, {}, "none"}}},
       true, {"n101"}},
      {"a password input drawn in plain",
       {{html, {"INPUT", 0, {{"type", "password"}}, "hunter2", {}, std::array<double, 4>{0, 0, 90, 20}, {}, "none"}}},
       true},
      {"an ARIA spin button", {{html, {"DIV", 0, {{"role", "spinbutton"}, {"aria-label", "PIN"}}}, {"#text", 1, {}, {}, "4321"}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Screen look = guardedLook(domSnapshot(c.documents), JSONValue::object(), c.wasSecure);
    // The image goes exactly when the case expects it to, for a password or for an unread frame
    // alike.
    EXPECT_EQ(!look.image, c.withheld);
    // A missing reason compares unequal to the text. The unchecked cases thus need the image gone
    // without the claim that a password was found.
    EXPECT_EQ(look.withheld == "password_showing", c.withheld && !c.unchecked);
  }
}

TEST(PageSecretsRead, WhatIsJudgedIsTheSecretFieldsAndNotTheOrdinaryOnes) {
  // Two snapshots count as the same to the guard when this result is equal for both, whatever else
  // on the page has changed.
  const auto judged = [](const std::vector<DomNode>& nodes) {
    return vesk::PageSecrets::read(JSONValue::object(), domSnapshot({nodes}), {0, 0, 1280, 800, 1, 1}).judged({});
  };
  // With the root at 100 the password gets the id n101 and the clock n102. The order is the same
  // in all cases, so a difference does not come from shifted ids.
  const DomNode password{"input", 0, {{"type", "password"}}, "Tajne4567"};
  const DomNode clock{"input", 0, {{"readonly", ""}}, "10:00:01", std::nullopt, std::array<double, 4>{10, 50, 100, 20}};
  const std::string before = judged({{"html"}, password, clock});
  struct Case {
    std::string name;
    std::vector<DomNode> nodes;
    bool same;
  };
  // Each copy starts from the original and is then changed in one respect. The one shown in plain
  // needs two steps, as both its type and its style make it a password drawn as dots.
  DomNode ticked = clock, typed = password, moved = password, shown = password, emptied = password, grown = clock;
  ticked.input = "10:00:02";
  // One more character leaves the field filled and dotted in the same place, so the result stays
  // equal. Emptying it changes the result, since there is then nothing left to protect.
  typed.input = "Tajne45678";
  moved.bounds = std::array<double, 4>{10, 80, 100, 20};
  shown.attributes = {{"type", "text"}};
  shown.style = "none";
  emptied.input = "";
  grown.bounds = std::array<double, 4>{10, 50, 300, 40};
  const std::vector<Case> cases{
      {"the clock ticks", {{"html"}, password, ticked}, true},
      {"the clock grows", {{"html"}, password, grown}, true},
      {"a character typed into the password", {{"html"}, typed, clock}, true},
      {"the password moves", {{"html"}, moved, clock}, false},
      {"the password is drawn in plain", {{"html"}, shown, clock}, false},
      {"the password is emptied", {{"html"}, emptied, clock}, false},
      {"a second password comes", {{"html"}, password, clock, password}, false},
  };
  // The clock may change its value and its size freely. A password that moves must make a
  // difference, because a cover laid over its old place would miss it.
  for (const Case& c : cases) EXPECT_EQ(judged(c.nodes) == before, c.same) << c.name;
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
  // The accessibility tree is malformed too, an array where an object is expected. Reading must
  // come to an end although the first two nodes are each other's parent, so a walk up the parents
  // needs a way out of the circle.
  const vesk::PageSecrets secrets = vesk::PageSecrets::read(JSONValue::array(), snapshot, {0, 0, 1280, 800, 1, 1});
  // The first node is still recognised: its attribute list 2, 3, 9 yields type and password before
  // the odd entry at the end. The later INPUT nodes have no usable attributes and are not taken
  // for passwords.
  EXPECT_EQ(secrets.passwords, ElementIDs{"n1"});
}

TEST(PageSecretsGuard, WhatLiesInsideAPasswordFieldLosesItsText) {
  // Builds one node of an accessibility tree as DevTools gives it. Children are named by tree ids,
  // while the backend number ties the node to the DOM, so 10 here is "n10" in the look.
  const auto ax = [](std::string id, std::string role, int backend, std::string name, std::vector<std::string> children) {
    JSONArray ids;
    for (auto& c : children) ids.push_back(c);
    return JSONValue::object({{"nodeId", id},
                              {"role", JSONValue::object({{"value", role}})},
                              {"name", JSONValue::object({{"value", name}})},
                              {"backendDOMNodeId", backend},
                              {"childIds", JSONValue(std::move(ids))}});
  };
  // Two text boxes of the same build: node 10 is named Password and holds a text and a button that
  // both repeat the secret, while node 20 is an ordinary one with its own text. The tree tells
  // what lies inside which box, as the look's flat list does not.
  const JSONValue tree = JSONValue::object({{"nodes", JSONValue::array({
      ax("1", "RootWebArea", 1, "", {"2", "5"}),
      ax("2", "textbox", 10, "Password", {"3", "4"}),
      ax("3", "StaticText", 11, "s3cret", {}),
      ax("4", "button", 12, "s3cret eye", {}),
      ax("5", "textbox", 20, "Notes", {"6"}),
      ax("6", "StaticText", 21, "my notes", {}),
  })}});
  // The DOM snapshot holds nothing but a root, so the password box is known from the tree alone.
  const vesk::PageSecrets secrets = vesk::PageSecrets::read(tree, domSnapshot({{{"HTML"}}}), {0, 0, 1280, 800, 1, 1});
  Screen look{.image = "IMG", .width = 1280, .height = 800};
  for (const auto& [id, role, label] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"n10", "textbox", "Password"}, {"n11", "StaticText", "s3cret"}, {"n12", "button", "s3cret eye"},
           {"n20", "textbox", "Notes"}, {"n21", "StaticText", "my notes"}})
    look.elements.push_back(Element{.id = id, .role = role, .label = label, .value = label});
  // No field is remembered from before: the empty set leaves the decision to what was read just
  // now.
  secrets.guard(look, {});
  // The button repeats the secret in its label, so keeping it in the list is allowed only without
  // that text.
  EXPECT_EQ(look.text().find("s3cret"), std::string::npos) << look.text();
  std::vector<std::string> ids;
  for (const Element& e : look.elements) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"n10", "n12", "n20", "n21"}));  // the button stays, by its role
  // The text inside the ordinary box stays as it was, so the guard clears by the box a text lies
  // in and not by its role.
  EXPECT_EQ(look.elements.back().label, "my notes");
}

}  // namespace
}  // namespace vesk
