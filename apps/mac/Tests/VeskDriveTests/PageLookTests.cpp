// Pages of the private browser on real headless chromium: looks, typing and keys, settling and
// the effect, on pages served from 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>

#include "VeskDriveTests/BrowserTesting.hpp"

namespace vesk {
namespace {

using testing::ChromiumTest;
using testing::labelled;

// The width and height written in a PNG's header.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  // PNG stores its numbers with the highest byte first. The step through unsigned char matters
  // where char is signed: a byte of 0x80 or more would otherwise fill the upper bits with ones.
  // The bytes 0, 0, 5, 0 give 5 * 256 = 1280.
  const auto at = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(png[i])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[i + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[i + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[i + 3]));
  };
  // The signature takes 8 bytes, and the first chunk's length and type 8 more, so width and height
  // stand at 16 and 20 and end at 24. Checking the size first keeps the reads inside the string;
  // {0, 0} matches no look with a size.
  if (png.size() < 24 || png.substr(1, 3) != "PNG") return {0, 0};
  return {at(16), at(20)};
}

using testing::showing;

class PageLook : public ChromiumTest {};

TEST_F(PageLook, AFormShowsItsFieldsButtonsAndOptionsAndWithholdsThePassword) {
  pages.add("/form", testing::htmlPage("Sign in", R"(
    <h1>Welcome</h1>
    <form action="/done">
      <label>Name <input name="name" value="Ada"></label>
      <label>Password <input type="password" name="pw" value="hunter2"></label>
      <label>Country <select name="country"><option>France</option><option selected>Germany</option>
        <option>Italy</option></select></label>
      <label><input type="checkbox" name="keep" checked> Keep me signed in</label>
      <button type="submit">Sign in</button>
      <button type="button" disabled>Help</button>
    </form>)"));
  start();
  auto page = openPage("/form", showing("Help"));
  const Screen look = page->look(true);

  EXPECT_EQ(look.url, pages.url("/form"));
  EXPECT_EQ(look.title, "Sign in");
  ASSERT_TRUE(look.image);
  EXPECT_EQ(look.imageType, "png");
  // The image has as many pixels as the look has units, so a place in the image can be used as a
  // point on the page without scaling.
  EXPECT_EQ(pngSize(*look.image), (std::pair<uint32_t, uint32_t>(look.width, look.height)));
  EXPECT_EQ(look.width, 1280);
  EXPECT_FALSE(look.withheld);

  const Element* heading = labelled(look, "Welcome");
  ASSERT_TRUE(heading);
  EXPECT_EQ(heading->role, "heading");
  const Element* name = labelled(look, "Name");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->role, "textbox");
  EXPECT_EQ(name->value, "Ada");
  EXPECT_FALSE(name->secure);
  const Element* password = labelled(look, "Password");
  ASSERT_TRUE(password);
  EXPECT_TRUE(password->secure);
  // The field stays in the list, marked secure, but its value is left out.
  EXPECT_FALSE(password->value);
  // The page remembers which nodes it has seen as password fields, by id, for later looks to use.
  EXPECT_EQ(page->wasSecure(), ElementIDs{password->id});
  const Element* country = labelled(look, "Country");
  ASSERT_TRUE(country);
  EXPECT_EQ(country->role, "combobox");
  EXPECT_EQ(country->options, (std::vector<std::string>{"France", "Germany", "Italy"}));
  EXPECT_EQ(country->value, "Germany");
  const Element* keep = labelled(look, "Keep me signed in");
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->role, "checkbox");
  // The state is a string and not a bool.
  EXPECT_EQ(keep->checked, "true");
  const Element* submit = labelled(look, "Sign in");
  ASSERT_TRUE(submit);
  EXPECT_EQ(submit->role, "button");
  EXPECT_TRUE(submit->enabled);
  const Element* help = labelled(look, "Help");
  ASSERT_TRUE(help);
  EXPECT_FALSE(help->enabled);

  // Frames lie inside the image, and each id names a DOM node.
  for (const Element& e : look.elements) {
    EXPECT_TRUE(e.id.starts_with("n")) << e.id;
    // An element with no width, or one that starts right of the image, does not belong in the
    // list.
    EXPECT_GT(e.frame.w, 0) << e.label;
    EXPECT_LT(e.frame.x, look.width) << e.label;
  }
  // The values above were checked one by one; this searches the whole text of the look for the
  // password.
  EXPECT_EQ(look.text().find("hunter2"), std::string::npos);
}

TEST_F(PageLook, AFieldShowingAPasswordWithholdsTheLook) {
  // The input is of type text, so only its label and its name tell that it holds a password.
  pages.add("/shown", testing::htmlPage("Shown", R"(
    <label>Password <input type="text" name="pw" value="hunter2"></label><button>Hide</button>)"));
  start();
  auto page = openPage("/shown", showing("Hide"));
  const Screen look = page->look(false);
  EXPECT_EQ(look.withheld, "password_showing");
  // A look asked for with false normally carries an image as well, in another format than PNG, so
  // its absence here is the guard's doing.
  EXPECT_FALSE(look.image);
  const Element* field = labelled(look, "Password");
  ASSERT_TRUE(field);
  EXPECT_FALSE(field->value);
  EXPECT_EQ(look.text().find("hunter2"), std::string::npos);
}

TEST_F(PageLook, TypingFillsTheFocusedInput) {
  pages.add("/type", testing::htmlPage("Type", R"(<input aria-label="Query" autofocus>)"));
  start();
  auto page = openPage("/type", showing("Query"));
  // The accented letters take two bytes each in UTF-8 and the emoji four, so text cut between
  // bytes would not come back the same.
  page->typeText("h\u00E9llo w\u00F6rld \U0001F44B");
  const Screen look = page->look(false);
  const Element* field = labelled(look, "Query");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->value, "h\u00E9llo w\u00F6rld \U0001F44B");
  EXPECT_TRUE(field->focused);
  EXPECT_TRUE(page->lastTypedAt());

  // A long text goes in at once.
  const std::string longText(200, 'x');
  // The caret stands behind the first text, so the 200 characters are added to it and do not
  // replace it.
  page->typeText(longText);
  EXPECT_EQ(labelled(page->look(false), "Query")->value, "h\u00E9llo w\u00F6rld \U0001F44B" + longText);
}

TEST_F(PageLook, EnterSubmitsTheFormAndTheNavigationIsTheEffect) {
  pages.add("/search", testing::htmlPage("Search", R"(
    <form action="/results"><input name="q" aria-label="Query" autofocus></form>)"));
  pages.add("/results", testing::htmlPage("Results", "<p>Results</p>"));
  start();
  auto page = openPage("/search", showing("Query"));
  // The effect is worked out from two looks, so the first must be taken before the keys are sent.
  const Screen before = page->look(false);
  // The line break at the end is sent as Enter, which submits the form with q=abc.
  page->typeText("abc\n");
  // Without this wait the next look could still show the search page.
  page->settle();
  const Screen after = page->look(false);
  EXPECT_EQ(after.url, pages.url("/results?q=abc"));
  EXPECT_EQ(after.title, "Results");
  EXPECT_EQ(CDPPage::effect(before, after, false), "navigated");
}

TEST_F(PageLook, AKeyListenerSeesControlA) {
  pages.add("/keys", testing::htmlPage("Keys", R"(
    <p id="out">waiting</p>
    <script>
      document.addEventListener('keydown', e => {
        if (e.ctrlKey && e.key === 'a' && e.code === 'KeyA') { out.textContent = 'control a seen'; e.preventDefault(); }
        if (e.key === 'Escape') out.textContent = 'escape seen';
      });
    </script>)"));
  start();
  auto page = openPage("/keys", showing("waiting"));
  const Screen before = page->look(false);
  // The handler checks the modifier, the key and the code, so the key event must carry all three
  // rightly.
  page->key("Control+a");
  page->settle();
  const Screen after = page->look(false);
  EXPECT_TRUE(labelled(after, "control a seen"));
  EXPECT_EQ(CDPPage::effect(before, after, false), "changed");

  page->key("Escape");
  EXPECT_TRUE(labelled(page->look(false), "escape seen"));
  page->settle();
  // The text goes from "control a seen" to "escape seen", a change against the look taken before
  // this key.
  EXPECT_EQ(CDPPage::effect(after, page->look(false), false), "changed");
  // A fresh look is the base here, since the one called after still shows the earlier text and
  // would report a change.
  const Screen quiet = page->look(false);
  page->settle();
  EXPECT_EQ(CDPPage::effect(quiet, page->look(false), false), "unchanged");
}

TEST_F(PageLook, SettlingEndsOnAQuietPageAndWithinTheLimitOnABusyOne) {
  pages.add("/quiet", testing::htmlPage("Quiet", "<p>still</p>"));
  // The text changes every 100 milliseconds, so this page never becomes quiet by itself and
  // settling has to end at its time limit.
  pages.add("/busy", testing::htmlPage("Busy", R"(
    <p id="t">0</p><script>let n = 0; setInterval(() => { t.textContent = String(++n); }, 100);</script>)"));
  start();
  auto quiet = openPage("/quiet", showing("still"));
  auto t0 = std::chrono::steady_clock::now();
  quiet->settle();
  const auto quietTook = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that settling waits for a stretch of quiet even on a page where nothing
  // happens; the upper one that it stops well before its limit.
  EXPECT_GE(quietTook, std::chrono::milliseconds(550));
  EXPECT_LT(quietTook, std::chrono::milliseconds(1500));

  // The number changes all the time, so no fixed text can be waited for; any listed element will
  // do.
  auto busy = openPage("/busy", [](const Screen& s) { return !s.elements.empty(); });
  t0 = std::chrono::steady_clock::now();
  busy->settle();
  const auto busyTook = std::chrono::steady_clock::now() - t0;
  // A busy page holds settling for at least three seconds. The upper bound leaves a second and a
  // half for a slow machine.
  EXPECT_GE(busyTook, std::chrono::milliseconds(3000));
  EXPECT_LT(busyTook, std::chrono::milliseconds(4500));
}

TEST_F(PageLook, OnADenseDisplayTheImageHasTheLooksSize) {
  pages.add("/box", testing::htmlPage("Box", R"(
    <button style="position:absolute; left:100px; top:50px; width:200px; height:40px">Box</button>)"));
  // At a factor of 2 the browser draws 2560 device pixels across for a window 1280 wide, yet the
  // image has to come out at 1280.
  start({"--force-device-scale-factor=2"});
  auto page = openPage("/box", showing("Box"));
  const Screen look = page->look(true);
  ASSERT_TRUE(look.image);
  EXPECT_EQ(look.width, 1280);
  EXPECT_EQ(pngSize(*look.image), (std::pair<uint32_t, uint32_t>(look.width, look.height)));
  const Element* box = labelled(look, "Box");
  ASSERT_TRUE(box);
  // The frame is in page pixels, so it must match the style's 100, 50, 200 and 40 within half a
  // pixel. In device pixels x would be 200.
  EXPECT_NEAR(box->frame.x, 100, 0.5);
  EXPECT_NEAR(box->frame.y, 50, 0.5);
  EXPECT_NEAR(box->frame.w, 200, 0.5);
  EXPECT_NEAR(box->frame.h, 40, 0.5);
  EXPECT_EQ(page->scale(), 1.0);
}

}  // namespace
}  // namespace vesk
