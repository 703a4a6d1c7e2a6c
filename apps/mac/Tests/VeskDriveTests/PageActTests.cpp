// Acting on pages of the private browser on real headless chromium.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "Platform/HTTPClient.hpp"
#include "TestSupport/LoopbackHTTPServer.hpp"
#include "TestSupport/TestCertificates.hpp"
#include "TestSupport/VerbErrors.hpp"
#include "VeskDrive/Browser/Uploads.hpp"
#include "VeskDriveTests/BrowserTesting.hpp"

namespace vesk {
namespace {

using testing::ChromiumTest;
using testing::labelled;
using testing::showing;

// A label lookup that finds nothing hands over null. The id then falls back to "n0", so nothing is
// dereferenced here and the miss has to show in what act does with that id.
Target idOf(const Element* element) { return Target{Target::Id{element ? element->id : "n0"}}; }

class PageAct : public ChromiumTest {};

TEST_F(PageAct, APressThatChangesTextIsChanged) {
  pages.add("/press", testing::htmlPage("Press", R"(
    <p id="out">before</p><button onclick="out.textContent = 'after'">Go</button>)"));
  start();
  auto page = openPage("/press", showing("Go"));
  const Screen before = page->look(false);
  // The id comes from the look taken before the press. act finds the node by it, presses, and
  // answers with a fresh look that carries the effect.
  const Screen after = page->act(idOf(labelled(before, "Go")), Action{Action::Press{}});
  EXPECT_EQ(after.effect, "changed");
  EXPECT_TRUE(labelled(after, "after"));
  // The look that act returns is also the one the page remembers as last().
  EXPECT_EQ(page->last()->elements, after.elements);

  // Pressing at a point of the look works the same way.
  pages.add("/count", testing::htmlPage("Count", R"html(
    <button style="position:absolute; left:40px; top:40px; width:120px; height:40px"
            onclick="window.n = (window.n || 0) + 1; this.textContent = 'Pressed ' + window.n">Count</button>)html"));
  auto counter = openPage("/count", showing("Count"));
  // The button spans x 40 to 160 and y 40 to 80, so the point (100, 60) is its centre. No element
  // id is involved.
  const Screen pressed = counter->act(Target{Point{100, 60}}, Action{Action::Press{}});
  // The handler counts from nothing: (undefined || 0) + 1 gives 1. A press delivered twice would
  // read "Pressed 2" and fail here.
  EXPECT_TRUE(labelled(pressed, "Pressed 1"));
  EXPECT_EQ(pressed.effect, "changed");
}

TEST_F(PageAct, AnOverlayCoversItsTargetAndAHalfPixelElementHasNoSize) {
  // The transparent div comes later in the document than "Under" and has no z-index, so it lies on
  // top and takes the hits in the area 400 by 200 from the corner. "Thin" at top 300 and "Free" at
  // top 400 lie below that area and are not covered.
  pages.add("/covered", testing::htmlPage("Covered", R"(
    <button id="b" style="position:absolute; left:20px; top:20px; width:150px; height:40px"
            onclick="this.textContent = 'pressed'">Under</button>
    <div style="position:absolute; left:0; top:0; width:400px; height:200px; background:transparent"></div>
    <button style="position:absolute; left:20px; top:300px; width:150px; height:0.5px; padding:0; border:0;
                   overflow:hidden; font-size:1px">Thin</button>
    <button style="position:absolute; left:20px; top:400px">Free <span>inside</span></button>)"));
  start();
  auto page = openPage("/covered", showing("Under"));
  const Screen look = page->look(false);
  EXPECT_EQ(testing::errorOf([&] { page->act(idOf(labelled(look, "Under")), Action{Action::Press{}}); }),
            VerbError(Why::failed, "covered"));
  // Typing into a target is refused for the same reason as pressing it, before any text goes in.
  EXPECT_EQ(testing::errorOf([&] { page->act(idOf(labelled(look, "Under")), Action{Action::Type{"x"}}); }),
            VerbError(Why::failed, "covered"));
  ASSERT_TRUE(labelled(look, "Thin"));
  // The box is 150 wide but 0.5 high. The look still lists it, so the refusal comes from the act
  // and not from a missing element.
  EXPECT_EQ(testing::errorOf([&] { page->act(idOf(labelled(look, "Thin")), Action{Action::Press{}}); }),
            VerbError(Why::failed, "no_size"));
  // Hovering needs neither check; text inside a button does not cover it.
  EXPECT_EQ(page->act(idOf(labelled(look, "Under")), Action{Action::Hover{}}).effect, "unchanged");
  // The label joins the button's own text with that of its span. The button has no handler, so
  // which effect comes back is left open; it must only be set, which shows that the press was not
  // refused.
  EXPECT_TRUE(page->act(idOf(labelled(look, "Free inside")), Action{Action::Press{}}).effect);
  // "Under" renames itself to "pressed" on a click, so this look would give away a click that was
  // sent in spite of a refusal, or one made by the hover.
  EXPECT_FALSE(labelled(page->look(false), "pressed"));
}

TEST_F(PageAct, ALinkAndANavigationNavigate) {
  pages.add("/from", testing::htmlPage("From", R"(<a href="/to">Onward</a>)"));
  pages.add("/to", testing::htmlPage("To", "<p>Arrived</p>"));
  start();
  auto page = openPage("/from", showing("Onward"));
  const Screen after = page->act(idOf(labelled(page->look(false), "Onward")), Action{Action::Press{}});
  EXPECT_EQ(after.effect, "navigated");
  // The relative link "/to" is resolved by the browser, and the look reports the full address.
  EXPECT_EQ(after.url, pages.url("/to"));
  EXPECT_TRUE(labelled(after, "Arrived"));

  // Navigating to the page's own address still counts as a navigation.
  const Screen again = page->act(std::nullopt, Action{Action::Navigate{pages.url("/to")}});
  // The address is the same before and after this act, so comparing the two addresses alone would
  // have missed the navigation.
  EXPECT_EQ(again.effect, "navigated");
}

TEST_F(PageAct, TypingIntoAFieldAndScrolling) {
  std::string rows;
  // Eighty paragraphs make the page taller than the window, so that there is something to scroll.
  for (int i = 0; i < 80; ++i) rows += "<p>Line " + std::to_string(i) + "</p>";
  pages.add("/long", testing::htmlPage("Long", R"(<input aria-label="Name">)" + rows));
  start();
  auto page = openPage("/long", showing("Name"));
  const Screen typed = page->act(idOf(labelled(page->look(false), "Name")), Action{Action::Type{"Ada"}});
  EXPECT_EQ(labelled(typed, "Name")->value, "Ada");
  EXPECT_EQ(typed.effect, "changed");

  // No target is given, so the page itself scrolls, here by 600 pixels.
  const Screen scrolled = page->act(std::nullopt, Action{Action::Scroll{"down", 600}});
  EXPECT_EQ(scrolled.effect, "changed");
  // A look lists what is in view: the field at the top has left it, while a line further down has
  // come in.
  EXPECT_FALSE(labelled(scrolled, "Name"));
  EXPECT_TRUE(labelled(scrolled, "Line 25"));
  // 5000 is far more than the 600 scrolled before. The browser stops at the top of the page, which
  // brings the field back.
  const Screen back = page->act(std::nullopt, Action{Action::Scroll{"up", 5000}});
  EXPECT_TRUE(labelled(back, "Name"));
}

// Cancelling the verb stops its typing at once: the field keeps the characters typed so far and
// gets no more, and the act answers cancelled without waiting for the rest of the text.
TEST_F(PageAct, CancellingTypingStopsItPromptlyAndKeepsWhatWasTyped) {
  pages.add("/typing", testing::htmlPage("Typing", R"(<input aria-label="Note">)"));
  start();
  auto page = openPage("/typing", showing("Note"));
  std::string text;
  // Ten rounds of nine letters and one digit make the 100 characters. The digit differs in each
  // round, so a lost or repeated round would break the prefix check below.
  for (char c = '0'; c <= '9'; ++c) text += std::string("abcdefghi") + c;  // 100 characters, keyed
  const Target note = idOf(labelled(page->look(false), "Note"));
  // A look may give the field no value at all; that is read as an empty text, so its size can be
  // compared.
  const auto valueNow = [&] { return labelled(page->look(false), "Note")->value.value_or(""); };

  CancelToken token;
  // The act runs on a second thread while this one keeps looking at the same page. The future is
  // declared after the token, the text and the page which the task uses by reference. Its
  // destructor waits for the task, so they are still alive even when the assertion below leaves
  // the test early.
  auto typing = std::async(std::launch::async, [&] { page->act(note, Action{Action::Type{text}}, token); });
  // Cancelling waits until at least five characters are in, so that the test stops typing already
  // under way and not an act that has yet to begin.
  ASSERT_TRUE(testing::eventually([&] { return valueNow().size() >= 5; }, std::chrono::seconds(10)));
  const auto cancelledAt = std::chrono::steady_clock::now();
  token.cancel();
  // The error thrown on the other thread arrives through the future, so the time taken below
  // includes the end of the act.
  EXPECT_EQ(testing::errorOf(typing), CDPPage::cancelled());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(1));

  const std::string kept = valueNow();
  EXPECT_GE(kept.size(), 5u);
  // Fewer than 50 of the 100 characters may be in: the act must not have typed on to the end
  // before it answered.
  EXPECT_LT(kept.size(), text.size() / 2) << kept;
  // What stays is the beginning of the text, with no character dropped or out of order.
  EXPECT_TRUE(text.starts_with(kept)) << kept;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // longer than four typing pauses
  EXPECT_EQ(valueNow(), kept) << "typing went on after the cancel";
}

TEST_F(PageAct, AKeyGoesToItsTargetWithoutClickingItAndOtherwiseToWhatHasTheFocus) {
  // A click on the field would write "clicked" in the paragraph, and autofocus puts the focus on
  // the button at first. "escape seen" can therefore come only from a key sent to the field
  // itself.
  pages.add("/keys", testing::htmlPage("Keys", R"html(
    <form action="/sent"><input name="q" aria-label="Query" onclick="out.textContent = 'clicked'"
      onkeydown="if (event.key === 'Escape') out.textContent = 'escape seen'"></form>
    <button autofocus>Elsewhere</button>
    <p id="out">waiting</p>)html"));
  pages.add("/sent", testing::htmlPage("Sent", "<p>Sent</p>"));
  start();
  auto page = openPage("/keys", showing("waiting"));
  const Screen escaped = page->act(idOf(labelled(page->look(false), "Query")), Action{Action::Key{"Escape"}});
  EXPECT_TRUE(labelled(escaped, "escape seen"));
  EXPECT_EQ(escaped.effect, "changed");

  // With no target the key goes to the focus, which the Escape before has left in the field. Enter
  // there submits the form, and the empty field makes the query "?q=".
  const Screen sent = page->act(std::nullopt, Action{Action::Key{"Enter"}});
  EXPECT_EQ(sent.url, pages.url("/sent?q="));
  EXPECT_EQ(sent.effect, "navigated");
}

TEST_F(PageAct, ADropdownIsChosenByItsLabelAndOneThatResetsItselfDidNotTake) {
  pages.add("/select", testing::htmlPage("Select", R"(
    <label>Country <select><option>United States</option><option>United Kingdom</option>
      <option>Ukraine</option></select></label>
    <label>Stuck <select onchange="this.selectedIndex = 0"><option>First</option><option>Second</option></select></label>)"));
  start();
  auto page = openPage("/select", showing("Stuck"));
  const Screen look = page->look(false);
  const Target country = idOf(labelled(look, "Country"));

  // "united" fits part of two labels whatever its case, so nothing is chosen and the error lists
  // both. "kingdom" below fits one label and is taken.
  EXPECT_EQ(testing::errorOf([&] { page->act(country, Action{Action::Select{"united"}}); }),
            VerbError(Why::failed, "ambiguous: United States | United Kingdom"));
  const Screen chosen = page->act(country, Action{Action::Select{"kingdom"}});
  EXPECT_EQ(chosen.selected, "United Kingdom");
  EXPECT_EQ(labelled(chosen, "Country")->value, "United Kingdom");
  EXPECT_EQ(chosen.effect, "changed");
  // A second choice soon after the first waits for the browser's type-ahead to forget it.
  const Screen second = page->act(country, Action{Action::Select{" ukraine "}});
  // The blanks around " ukraine " and its small first letter do not keep it from matching
  // "Ukraine".
  EXPECT_EQ(labelled(second, "Country")->value, "Ukraine");

  // The page's change handler puts the index back to 0. The act reads the dropdown after choosing
  // and reports the option it found instead of the one asked for.
  EXPECT_EQ(testing::errorOf([&] { page->act(idOf(labelled(look, "Stuck")), Action{Action::Select{"Second"}}); }),
            VerbError(Why::failed, "didnt_take: it holds \"First\""));
}

TEST_F(PageAct, AHiddenFileInputIsFilledFromAFetchedUpload) {
  // The service's media host, played by a loopback HTTPS server under a test authority.
  const testing::TestCertificates certs = testing::TestCertificates::make();
  testing::LoopbackHTTPServer media(testing::TLSIdentity{certs.serverCertPem, certs.serverKeyPem});
  media.reply({.status = 200, .body = "%PDF-1.4 test"});
  // The client gets the test authority's certificate, without which it would have no reason to
  // accept the loopback server's own.
  HTTPClient client(certs.caPem);
  const std::filesystem::path uploads = dir.path() / "Uploads";

  // The input is display:none and cannot be pressed, so the upload below names no target. The
  // file's text is read through a promise and appears a moment after the change event.
  pages.add("/upload", testing::htmlPage("Upload", R"html(
    <input type="file" id="f" style="display:none"
           onchange="this.files[0].text().then(t => out.textContent = 'got ' + this.files[0].name + ': ' + t)">
    <p id="out">nothing yet</p>)html"));
  start();
  auto page = openPage("/upload", showing("nothing yet"));
  std::vector<std::filesystem::path> fetched;
  // The page hands the address and the name to this hook and gets back the path of a local file.
  // The hook holds the test's locals by reference, so it may run only while the test body does.
  page->fetchUpload = [&](const std::string& url, const std::string& name) {
    fetched.push_back(Uploads::fetch(url, name, client, "localhost", uploads));
    return fetched.back().string();
  };
  const Screen after = page->act(std::nullopt, Action{Action::Upload{media.url("w/media/1"), "../report.pdf"}});
  ASSERT_EQ(fetched.size(), 1u);
  // The file lies two levels down, as in Uploads/x/report.pdf. The "../" in the given name must
  // not lift it out of its own folder.
  EXPECT_EQ(fetched[0].parent_path().parent_path(), uploads);
  EXPECT_TRUE(labelled(after, "got report.pdf: %PDF-1.4 test"));
  EXPECT_EQ(after.effect, "changed");
}

TEST_F(PageAct, PressesThatWouldRevealAPasswordAreRefused) {
  pages.add("/login", testing::htmlPage("Login", R"(
    <label>Password <input type="password" value="hunter2"
      style="position:absolute; left:20px; top:20px; width:200px; height:30px"></label>
    <button style="position:absolute; left:300px; top:20px" onclick="out.textContent = 'shown'">Show password</button>
    <p id="out" style="position:absolute; top:100px">hidden</p>)"));
  start();
  auto page = openPage("/login", showing("Show password"));
  const Screen look = page->look(false);
  EXPECT_EQ(testing::errorOf([&] { page->act(idOf(labelled(look, "Show password")), Action{Action::Press{}}); }),
            VerbError(Why::locked, "reveals_password"));
  // A point in the eye zone at the field's right end.
  const Element* field = nullptr;
  // The pointer leads into the look's own elements, so that look has to outlive its use.
  for (const Element& e : look.elements) {
    if (e.secure) field = &e;
  }
  ASSERT_TRUE(field);
  // The point lies 10 pixels beyond the right edge, at half the height: a frame of x 20, y 20, 200
  // by 30 would give (230, 35). That is short of the button at 300, so the refusal comes from the
  // field nearby and not from a label.
  const Point eye{field->frame.x + field->frame.w + 10, field->frame.y + field->frame.h / 2};
  EXPECT_EQ(testing::errorOf([&] { page->act(Target{eye}, Action{Action::Press{}}); }),
            VerbError(Why::locked, "reveals_password"));
  // The paragraph still says "hidden", so neither refused press reached the page.
  EXPECT_TRUE(labelled(page->look(false), "hidden"));
}

}  // namespace
}  // namespace vesk
