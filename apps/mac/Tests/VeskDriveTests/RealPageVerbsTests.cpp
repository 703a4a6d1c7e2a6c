// Everyday tasks on pages built like real web applications (a to-do footer whose count and words
// are separate nodes, date and colour fields, options shown only as text, check boxes, sliders
// driven by keys, alerts, custom elements, tabs behind others), driven through the browser verbs
// as the service drives them, on private tabs of real headless chromium.
#include <gtest/gtest.h>

#include "VeskDriveTests/BrowserTesting.hpp"
#include "VeskDriveTests/DriveTesting.hpp"

namespace vesk::testing {
namespace {

class RealPageVerbs : public ChromiumTest {
 protected:
  void SetUp() override {
    ChromiumTest::SetUp();
    bench = std::make_unique<VerbBench>(Drive::Parts{.own = start()});
  }

  // Serves `body` at `path`, opens it with browser.open and gives the tab string.
  std::string openTab(const std::string& path, std::string_view body) {
    pages.add(path, htmlPage(path.substr(1), body));
    const Done done = bench->run("browser.open", JSONValue::object({{"url", pages.url(path)}}));
    EXPECT_TRUE(done.ok) << done.toJSON().write();
    return done.ok ? textOf((*done.result)["tab"]) : "";
  }

  // browser.look's answer, the look as the service reads it.
  JSONValue lookAt(const std::string& tab) {
    const Done done = bench->run("browser.look", JSONValue::object({{"tab", tab}}));
    EXPECT_TRUE(done.ok) << done.toJSON().write();
    return done.ok ? *done.result : JSONValue::object();
  }

  // browser.act with an action and, when given, the id of the element labelled `label` on a
  // fresh look as its target.
  Done actOn(const std::string& tab, JSONValue action, const std::string& label = "") {
    JSONValue args = JSONValue::object({{"tab", tab}, {"action", std::move(action)}});
    if (!label.empty()) {
      const JSONValue look = lookAt(tab);
      const JSONValue* element = labelledIn(look, label);
      EXPECT_TRUE(element) << "no element labelled " << label << " in " << textOf(look["text"]);
      args.asObject()->set("target", element ? *(*element)["id"] : JSONValue("n0"));
    }
    return bench->run("browser.act", args);
  }

  // The first element of a look's JSON with this label, copied; none when there is none.
  static std::optional<JSONValue> elementIn(const JSONValue& look, const std::string& label) {
    for (const JSONValue& e : arrayOf(look, "elements")) {
      if (textOf(e["label"]) == label) return e;
    }
    return std::nullopt;
  }
  static const JSONValue* labelledIn(const JSONValue& look, const std::string& label) {
    for (const JSONValue& e : arrayOf(look, "elements")) {
      if (textOf(e["label"]) == label) return &e;
    }
    return nullptr;
  }
  static const JSONArray& arrayOf(const JSONValue& value, std::string_view key) {
    static const JSONArray none;
    const JSONValue* member = value[key];
    return member && member->asArray() ? *member->asArray() : none;
  }
  // The value an element labelled `label` shows on the tab now; "" when it has none.
  std::string valueOn(const std::string& tab, const std::string& label) {
    const auto element = elementIn(lookAt(tab), label);
    return element ? textOf((*element)["value"]) : "";
  }

  std::unique_ptr<VerbBench> bench;
};

TEST_F(RealPageVerbs, LargeNumbersOfSlidersAndNumberFieldsAreWrittenInDigits) {
  const std::string tab = openTab("/numbers", R"(
    <label>Price <input type="range" min="0" max="1000000" value="200000"></label>
    <label>Count <input type="number" value="200000"></label>
    <div role="slider" tabindex="0" aria-label="Far" aria-valuemin="0" aria-valuemax="1e22"
         aria-valuenow="1e21">far</div>
    <div role="slider" tabindex="0" aria-label="Level" aria-valuemin="0" aria-valuemax="100"
         aria-valuenow="25.3">level</div>
    <label>Step <input type="range" min="0" max="1" step="0.1" value="0.7"></label>)");
  // As the page wrote them, not as the browser's single precision holds them.
  EXPECT_EQ(valueOn(tab, "Level"), "25.3");
  EXPECT_EQ(valueOn(tab, "Step"), "0.7");
  EXPECT_EQ(valueOn(tab, "Price"), "200000.0");
  EXPECT_EQ(valueOn(tab, "Count").substr(0, 6), "200000");
  // The browser keeps a range's value in single precision: 1e21 comes back a little off.
  const std::string far = valueOn(tab, "Far");
  EXPECT_EQ(far.find('e'), std::string::npos) << far;
  EXPECT_TRUE(far.ends_with(".0")) << far;
  EXPECT_NEAR(std::stod(far), 1e21, 1e14) << far;
}

// A to-do app's footer: the count and its words are separate nodes two levels apart, which the
// browser's own order of the tree puts far from each other.
TEST_F(RealPageVerbs, TheLookReadsAToDoFooterInReadingOrder) {
  const std::string tab = openTab("/todos", R"(
    <section class="todoapp">
      <header><h1>todos</h1><input class="new-todo" placeholder="What needs to be done?"></header>
      <section class="main"><ul class="todo-list">
        <li><div class="view"><input class="toggle" type="checkbox"><label>Buy milk</label></div></li>
        <li><div class="view"><input class="toggle" type="checkbox"><label>Walk the dog</label></div></li>
      </ul></section>
      <footer class="footer"><span class="todo-count"><strong>2</strong> items left</span>
        <ul class="filters"><li><a href="#/">All</a></li><li><a href="#/active">Active</a></li></ul>
        <button class="clear-completed">Clear completed</button></footer>
    </section>)");
  const std::string text = textOf(lookAt(tab)["text"]);
  const size_t count = text.find("\n2\n");
  ASSERT_NE(count, std::string::npos) << text;
  const size_t next = count + 3;
  std::string words = text.substr(next, text.find('\n', next) - next);
  if (words.starts_with(' ')) words.erase(0, 1);
  EXPECT_EQ(words, "items left") << text;
  EXPECT_LT(text.find("Walk the dog"), count) << text;
  EXPECT_GT(text.find("Clear completed"), count) << text;
}

// Date, time and colour fields are fields: listed with their values, and filled by typing.
TEST_F(RealPageVerbs, DateTimeAndColourFieldsAreListedAndFilled) {
  const std::string tab = openTab("/dates", R"(
    <label>Due <input type="date" style="width:130px"></label>
    <label>At <input type="time"></label>
    <label>Colour <input type="color" value="#ff8800"></label>)");
  const JSONValue look = lookAt(tab);
  for (const char* label : {"Due", "At", "Colour"}) EXPECT_TRUE(labelledIn(look, label)) << label << look.write();
  EXPECT_EQ(valueOn(tab, "Colour"), "#ff8800");

  Done done = actOn(tab, JSONValue::object({{"kind", "type"}, {"text", "05172024"}}), "Due");
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_EQ(textOf((*done.result)["effect"]), "changed");
  EXPECT_EQ(valueOn(tab, "Due"), "2024-05-17");
  done = actOn(tab, JSONValue::object({{"kind", "type"}, {"text", "0930AM"}}), "At");
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_EQ(valueOn(tab, "At"), "09:30");
}

// A menu whose options are only text, as a widget library draws them: pressing the text works.
TEST_F(RealPageVerbs, AnOptionShownOnlyAsTextIsPressed) {
  const std::string tab = openTab("/menu", R"(
    <ul style="list-style:none; cursor:pointer">
      <li onclick="out.textContent = 'Chose ' + this.textContent">Apple</li>
      <li onclick="out.textContent = 'Chose ' + this.textContent">Banana</li>
    </ul><p id="out">Nothing chosen</p>)");
  const Done done = actOn(tab, JSONValue::object({{"kind", "press"}}), "Banana");
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_EQ(textOf((*done.result)["effect"]), "changed");
  EXPECT_TRUE(labelledIn(*done.result, "Chose Banana")) << textOf((*done.result)["text"]);
}

// A button inside a custom element, its label slotted in from the page: pressed by its id.
TEST_F(RealPageVerbs, AButtonWithASlottedLabelIsPressedByItsId) {
  const std::string tab = openTab("/component", R"(
    <fancy-button>Launch</fancy-button><p id="out">Idle</p>
    <script>
      customElements.define('fancy-button', class extends HTMLElement {
        constructor() {
          super();
          this.attachShadow({mode: 'open'}).innerHTML = '<button style="padding:8px 24px"><slot></slot></button>';
          this.shadowRoot.querySelector('button').onclick = () => { out.textContent = 'Launched'; };
        }
      });
    </script>)");
  const auto launch = elementIn(lookAt(tab), "Launch");
  ASSERT_TRUE(launch);
  EXPECT_EQ(textOf((*launch)["role"]), "button");
  const Done done = actOn(tab, JSONValue::object({{"kind", "press"}}), "Launch");
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_TRUE(labelledIn(*done.result, "Launched")) << textOf((*done.result)["text"]);
}

// Ticking a box changes neither the look id nor the text, but it is a change.
TEST_F(RealPageVerbs, TickingACheckBoxIsAChange) {
  const std::string tab = openTab("/box", R"(<label><input type="checkbox"> Remember me</label>)");
  const Done done = actOn(tab, JSONValue::object({{"kind", "press"}}), "Remember me");
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_EQ(textOf((*done.result)["effect"]), "changed");
  const auto box = elementIn(*done.result, "Remember me");
  ASSERT_TRUE(box);
  EXPECT_EQ(textOf((*box)["checked"]), "true");
}

// Keys aimed at a slider move it, even while another field has the focus.
TEST_F(RealPageVerbs, KeysAimedAtASliderMoveIt) {
  const std::string tab = openTab("/slider", R"(
    <label>Name <input autofocus></label>
    <label>Volume <input type="range" min="0" max="10" value="5"></label>)");
  for (int i = 0; i < 3; ++i) {
    const Done done = actOn(tab, JSONValue::object({{"kind", "key"}, {"key", "ArrowUp"}}), "Volume");
    ASSERT_TRUE(done.ok) << done.toJSON().write();
  }
  EXPECT_EQ(valueOn(tab, "Volume"), "8.0");
  EXPECT_EQ(valueOn(tab, "Name"), "");
}

// The dialogs of a look's or an act's answer, as the service reads them.
JSONValue dialogsOf(const JSONValue& answer) {
  const JSONValue* dialogs = answer["dialogs"];
  return dialogs ? *dialogs : JSONValue::array();
}

JSONValue told(const char* type, const char* message, const char* answer) {
  return JSONValue::array({JSONValue::object({{"type", type}, {"message", message}, {"answer", answer}})});
}

// Nobody but the agent sees the private browser: a page's dialog is answered as a careful person
// would answer it, the act that raised it tells its kind and text, and the page goes on with the
// answer it got (a confirm's dismissal is what the page saw).
TEST_F(RealPageVerbs, APagesDialogsAreAnsweredToldAndThePageGoesOn) {
  const std::string tab = openTab("/dialogs", R"(
    <button onclick="alert('Saved your &quot;draft&quot;'); out.textContent = 'Alerted'">Save</button>
    <button onclick="out.textContent = confirm('Delete it?') ? 'Deleted' : 'Kept'">Delete</button>
    <button onclick="const name = prompt('Your name?', 'Ada');
                     out.textContent = name === null ? 'No name' : 'Named ' + name">Name</button>
    <button onclick="for (let i = 0; i < 30; i++) alert('Nag ' + i); out.textContent = 'Nagged'">Nag</button>
    <p id="out">Nothing yet</p>)");
  struct Case {
    const char* button;
    JSONValue dialogs;
    const char* shown;
  };
  const Case cases[] = {
      {"Save", told("alert", "Saved your \"draft\"", "accepted"), "Alerted"},
      {"Delete", told("confirm", "Delete it?", "dismissed"), "Kept"},
      {"Name", told("prompt", "Your name?", "dismissed"), "No name"},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    const Done done = actOn(tab, JSONValue::object({{"kind", "press"}}), c.button);
    ASSERT_TRUE(done.ok) << done.toJSON().write();
    EXPECT_EQ(dialogsOf(*done.result), c.dialogs);
    EXPECT_TRUE(labelledIn(*done.result, c.shown)) << textOf((*done.result)["text"]);
    const JSONValue later = lookAt(tab);
    EXPECT_TRUE(labelledIn(later, c.shown)) << textOf(later["text"]);
    EXPECT_EQ(dialogsOf(later), JSONValue::array()) << "a dialog was told twice";
    EXPECT_FALSE((*done.result)["dialogs_more"]) << done.toJSON().write();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "a dialog was waited on";

  // A page that raises dialog after dialog is told of the first ones, and goes on.
  const Done nagged = actOn(tab, JSONValue::object({{"kind", "press"}}), "Nag");
  ASSERT_TRUE(nagged.ok) << nagged.toJSON().write();
  const JSONValue nags = dialogsOf(*nagged.result);
  ASSERT_EQ(nags.asArray()->size(), CDPPage::maxDialogsTold) << nags.write();
  EXPECT_EQ(textOf((*nags.asArray())[0]["message"]), "Nag 0");
  // The rest are counted: in this answer's "dialogs_more", or in the looks after it if the page
  // raised them after it answered.
  const auto moreIn = [](const JSONValue& answer) {
    const JSONValue* more = answer["dialogs_more"];
    return (more ? more->asInt().value_or(-100) : 0) + static_cast<int64_t>(dialogsOf(answer).asArray()->size());
  };
  int64_t counted = moreIn(*nagged.result) - static_cast<int64_t>(CDPPage::maxDialogsTold);
  EXPECT_GT(counted, 0) << nagged.toJSON().write();
  EXPECT_TRUE(eventually([&] {
    const JSONValue look = lookAt(tab);
    counted += moreIn(look);
    return labelledIn(look, "Nagged") != nullptr && counted >= 10;
  }));
  EXPECT_EQ(counted, 10);
}

// A dialog the page raises by itself, while loading, between acts, or from a frame of another
// site, is answered all the same and told with the next answer; the frame sees the dismissal.
TEST_F(RealPageVerbs, DialogsNoActRaisedAreAnsweredAndTold) {
  // While loading: told by the answer of the open.
  pages.add("/loading", htmlPage("Loading", "<script>alert('Welcome')</script><p>Loaded</p>"));
  const Done opened = bench->run("browser.open", JSONValue::object({{"url", pages.url("/loading")}}));
  ASSERT_TRUE(opened.ok) << opened.toJSON().write();
  const std::string tab = textOf((*opened.result)["tab"]);
  JSONValue dialogs = dialogsOf(*opened.result);
  if (dialogs == JSONValue::array()) dialogs = dialogsOf(lookAt(tab));
  EXPECT_EQ(dialogs, told("alert", "Welcome", "accepted"));

  // Later, by a timer: told by the look that follows.
  const std::string timed = openTab("/timed", R"html(
    <button onclick="setTimeout(() => { out.textContent = confirm('Still there?') ? 'Yes' : 'Gone'; }, 800)">Wait</button>
    <p id="out">Waiting</p>)html");
  const Done pressed = actOn(timed, JSONValue::object({{"kind", "press"}}), "Wait");
  ASSERT_TRUE(pressed.ok) << pressed.toJSON().write();
  JSONValue seen = dialogsOf(*pressed.result);
  EXPECT_TRUE(eventually([&] {
    const JSONValue look = lookAt(timed);
    const JSONValue fresh = dialogsOf(look);
    for (const JSONValue& d : *fresh.asArray()) seen.asArray()->push_back(d);
    return labelledIn(look, "Gone") != nullptr;
  }));
  EXPECT_EQ(seen, told("confirm", "Still there?", "dismissed")) << seen.write();

  // From a frame, of the same site or of another (a process of its own): the same.
  pages.add("/frame", htmlPage("Frame", "<script>fetch('/after?' + confirm('From the frame'))</script>"));
  std::string foreign = pages.url("/frame");
  foreign.replace(foreign.find("127.0.0.1"), 9, "localhost");
  for (const std::string& source : {pages.url("/frame"), foreign}) {
    SCOPED_TRACE(source);
    const size_t asked = pages.requests().size();
    pages.add("/framed", htmlPage("Framed", "<p>Outer</p><iframe src=\"" + source + "\"></iframe>"));
    const Done open = bench->run("browser.open", JSONValue::object({{"url", pages.url("/framed")}}));
    ASSERT_TRUE(open.ok) << open.toJSON().write();
    const std::string framed = textOf((*open.result)["tab"]);
    const auto answered = [&] {
      const auto requests = pages.requests();
      return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(asked), requests.end(),
                         [](const HTTPRecord& r) { return r.target == "/after?false"; });
    };
    JSONValue fromFrame = dialogsOf(*open.result);
    EXPECT_TRUE(eventually([&] {
      const JSONValue fresh = dialogsOf(lookAt(framed));
      for (const JSONValue& d : *fresh.asArray()) fromFrame.asArray()->push_back(d);
      return answered();
    }));
    EXPECT_TRUE(labelledIn(lookAt(framed), "Outer"));
    EXPECT_EQ(fromFrame, told("confirm", "From the frame", "dismissed")) << fromFrame.write();
  }
}

// A question on leaving the page is dismissed: the page stays, and the navigation's answer says so.
TEST_F(RealPageVerbs, LeavingAPageThatAsksFirstKeepsThePage) {
  pages.add("/elsewhere", htmlPage("Elsewhere", "<p>Elsewhere</p>"));
  const std::string tab = openTab("/draft", R"(
    <label>Draft <input></label>
    <script>addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });</script>)");
  ASSERT_TRUE(actOn(tab, JSONValue::object({{"kind", "type"}, {"text", "unsaved"}}), "Draft").ok);
  const Done left = bench->run("browser.act", JSONValue::object({{"tab", tab},
      {"action", JSONValue::object({{"kind", "navigate"}, {"url", pages.url("/elsewhere")}})}}));
  ASSERT_TRUE(left.ok) << left.toJSON().write();
  ASSERT_EQ(dialogsOf(*left.result).asArray()->size(), 1u) << left.toJSON().write();
  EXPECT_EQ(textOf((*dialogsOf(*left.result).asArray())[0]["type"]), "beforeunload");
  EXPECT_EQ(textOf((*dialogsOf(*left.result).asArray())[0]["answer"]), "dismissed");
  EXPECT_EQ(textOf((*left.result)["url"]), pages.url("/draft"));
  EXPECT_EQ(valueOn(tab, "Draft"), "unsaved");
}

// A page that a tab opens runs on its opener's thread: its dialog, answered all the same, leaves
// the opener going on rather than stopped until the browser's time-out, and is told by the act
// that opened it.
TEST_F(RealPageVerbs, APopupsDialogIsAnsweredAndItsOpenerGoesOn) {
  const std::string tab = openTab("/opener", R"(
    <button onclick="const w = window.open('');
                     out.textContent = w.confirm('From the popup') ? 'Confirmed' : 'Refused'">Pop</button>
    <p id="out">Start</p>)");
  const auto start = std::chrono::steady_clock::now();
  const Done pressed = actOn(tab, JSONValue::object({{"kind", "press"}}), "Pop");
  ASSERT_TRUE(pressed.ok) << pressed.toJSON().write();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "the popup's dialog was waited on";
  EXPECT_TRUE(labelledIn(*pressed.result, "Refused") || labelledIn(lookAt(tab), "Refused"))
      << textOf((*pressed.result)["text"]);
  EXPECT_EQ(dialogsOf(*pressed.result), told("confirm", "From the popup", "dismissed"));
}

// A page that raises dialogs in a loop that never ends has its script stopped: the act answers
// in time, telling the first dialogs, and the tab goes on working.
TEST_F(RealPageVerbs, APageThatRaisesDialogsForeverIsStopped) {
  const std::string tab = openTab("/endless", R"html(
    <button onclick="for (;;) alert('Again')">Loop</button>
    <button onclick="out.textContent = 'Still here'">Check</button>
    <p id="out">Start</p>)html");
  const Done looped = actOn(tab, JSONValue::object({{"kind", "press"}}), "Loop");
  ASSERT_TRUE(looped.ok) << looped.toJSON().write();
  const JSONValue told = dialogsOf(*looped.result);
  ASSERT_EQ(told.asArray()->size(), CDPPage::maxDialogsTold) << told.write();
  EXPECT_EQ(textOf((*told.asArray())[0]["message"]), "Again");
  const Done checked = actOn(tab, JSONValue::object({{"kind", "press"}}), "Check");
  ASSERT_TRUE(checked.ok) << checked.toJSON().write();
  EXPECT_TRUE(labelledIn(*checked.result, "Still here")) << textOf((*checked.result)["text"]);
}

// An open list box of a widget library's select menu, which no combo box owns: each option is
// listed as an element that can be pressed, also one that draws no box of its own (its box is
// that of what it holds).
TEST_F(RealPageVerbs, TheOptionsOfAnOpenListBoxArePressable) {
  const std::string tab = openTab("/menu", R"html(
    <button aria-haspopup="listbox" onclick="menu.hidden = false">Fruit</button>
    <div id="menu" role="listbox" aria-label="Fruits" hidden>
      <div role="option" aria-selected="false" style="display: contents"><span>Apple</span></div>
      <div role="option" aria-selected="false" style="display: contents"><span><b>Pear</b> tree</span></div>
      <div role="option" aria-selected="false">Plum</div>
    </div>
    <p id="out">Nothing chosen</p>
    <script>
      for (const option of menu.children) {
        option.addEventListener('click', () => { out.textContent = 'Chose ' + option.textContent; menu.hidden = true; });
      }
    </script>)html");
  for (const char* fruit : {"Apple", "Pear tree", "Plum"}) {
    SCOPED_TRACE(fruit);
    const Done opened = actOn(tab, JSONValue::object({{"kind", "press"}}), "Fruit");
    ASSERT_TRUE(opened.ok) << opened.toJSON().write();
    const auto option = elementIn(*opened.result, fruit);
    ASSERT_TRUE(option) << textOf((*opened.result)["text"]);
    EXPECT_EQ(textOf((*option)["role"]), "option");
    const Done chosen = actOn(tab, JSONValue::object({{"kind", "press"}}), fruit);
    ASSERT_TRUE(chosen.ok) << chosen.toJSON().write();
    EXPECT_TRUE(labelledIn(*chosen.result, std::string("Chose ") + fruit)) << textOf((*chosen.result)["text"]);
  }
}

// A control that draws no box of its own is pressed where the first thing it holds is drawn, not
// at the middle of what it holds: the password guard judges that point, so an eye beside a
// password field is not pressed through a control whose parts lie far apart.
TEST_F(RealPageVerbs, AControlWithoutABoxDoesNotRevealAPasswordPastTheGuard) {
  const std::string tab = openTab("/eye", R"html(
    <input id="pw" type="password" aria-label="Password" value="hunter2"
           style="position: absolute; left: 10px; top: 100px; width: 200px; height: 30px; box-sizing: border-box">
    <div role="button" aria-label="Toggle" style="display: contents" onclick="pw.type = 'text'">
      <span style="position: absolute; left: 215px; top: 105px">O</span>
      <span style="position: absolute; left: 700px; top: 500px">.</span>
    </div>)html");
  const Done pressed = actOn(tab, JSONValue::object({{"kind", "press"}}), "Toggle");
  EXPECT_FALSE(pressed.ok);
  EXPECT_EQ(textOf(pressed.toJSON()["detail"]), "reveals_password") << pressed.toJSON().write().substr(0, 300);
  const auto field = elementIn(lookAt(tab), "Password");
  ASSERT_TRUE(field);
  EXPECT_EQ((*field)["secure"] ? *(*field)["secure"] : JSONValue(), JSONValue(true)) << "the password shows";
}

// A tab behind a newer one is acted on as a person would: in front, where it draws its frames
// (behind, typing crawls and a screenshot may never come).
TEST_F(RealPageVerbs, ATabBehindANewerOneIsActedOnInFront) {
  const std::string visibility = R"(
    <label>Name <input></label><p id="seen">unknown</p>
    <script>
      const show = () => { seen.textContent = 'Seen as ' + document.visibilityState; };
      document.addEventListener('visibilitychange', show);
      show();
    </script>)";
  const std::string behind = openTab("/behind", visibility);
  const std::string front = openTab("/front", visibility);
  EXPECT_TRUE(labelledIn(lookAt(front), "Seen as visible"));
  const std::string text = "Ada Lovelace";
  const Done done = actOn(behind, JSONValue::object({{"kind", "type"}, {"text", text}}), "Name");
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_TRUE(labelledIn(*done.result, "Seen as visible")) << textOf((*done.result)["text"]);
  EXPECT_EQ(valueOn(behind, "Name"), text);
}

// A to-do app as a person uses it: a new entry typed and entered, one ticked, the count read.
TEST_F(RealPageVerbs, AToDoIsAddedTickedAndCounted) {
  const std::string tab = openTab("/todo", R"html(
    <section class="todoapp">
      <header><h1>todos</h1><input class="new-todo" placeholder="What needs to be done?" autofocus></header>
      <ul class="todo-list"></ul>
      <footer><span class="todo-count"><strong>0</strong> items left</span></footer>
    </section>
    <script>
      const list = document.querySelector('.todo-list'), input = document.querySelector('.new-todo');
      const count = () => { document.querySelector('strong').textContent =
        list.querySelectorAll('input:not(:checked)').length; };
      input.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' || !input.value.trim()) return;
        const li = document.createElement('li');
        li.innerHTML = '<input class="toggle" type="checkbox"><label></label>';
        li.querySelector('label').textContent = input.value.trim();
        li.querySelector('input').setAttribute('aria-label', 'Done: ' + input.value.trim());
        li.querySelector('input').addEventListener('change', count);
        list.appendChild(li); input.value = ''; count();
      });
    </script>)html");
  for (const char* todo : {"Buy milk", "Walk the dog"}) {
    Done done = actOn(tab, JSONValue::object({{"kind", "type"}, {"text", std::string(todo) + "\n"}}),
                      "What needs to be done?");
    ASSERT_TRUE(done.ok) << done.toJSON().write();
    EXPECT_TRUE(labelledIn(*done.result, todo)) << textOf((*done.result)["text"]);
  }
  // The count and its words are lines of their own, the words keeping the page's space before them.
  const std::string added = textOf(lookAt(tab)["text"]);
  EXPECT_NE(added.find("\n2\n items left"), std::string::npos) << added;
  const Done ticked = actOn(tab, JSONValue::object({{"kind", "press"}}), "Done: Buy milk");
  ASSERT_TRUE(ticked.ok) << ticked.toJSON().write();
  EXPECT_EQ(textOf((*ticked.result)["effect"]), "changed");
  const std::string after = textOf((*ticked.result)["text"]);
  EXPECT_NE(after.find("\n1\n items left"), std::string::npos) << after;
}

// A sign-up form: fields typed, a country chosen, the terms ticked, the form sent.
TEST_F(RealPageVerbs, ASignUpFormIsFilledAndSent) {
  const std::string tab = openTab("/signup", R"html(
    <form onsubmit="event.preventDefault(); out.textContent = 'Welcome, ' + name.value + ' from ' + country.value +
                    (terms.checked ? '' : ' (terms not agreed)')">
      <label>Full name <input id="name" required></label>
      <label>Email <input id="email" type="email" required></label>
      <label>Country <select id="country"><option>Choose one</option><option>France</option>
        <option>Germany</option><option>Italy</option></select></label>
      <label><input id="terms" type="checkbox"> I agree to the terms</label>
      <button>Sign up</button>
    </form><p id="out">Not signed up</p>)html");
  ASSERT_TRUE(actOn(tab, JSONValue::object({{"kind", "type"}, {"text", "Ada Lovelace"}}), "Full name").ok);
  ASSERT_TRUE(actOn(tab, JSONValue::object({{"kind", "type"}, {"text", "ada@example.com"}}), "Email").ok);
  const Done chosen = actOn(tab, JSONValue::object({{"kind", "select"}, {"option", "germany"}}), "Country");
  ASSERT_TRUE(chosen.ok) << chosen.toJSON().write();
  EXPECT_EQ(textOf((*chosen.result)["selected"]), "Germany");
  ASSERT_TRUE(actOn(tab, JSONValue::object({{"kind", "press"}}), "I agree to the terms").ok);
  const Done sent = actOn(tab, JSONValue::object({{"kind", "press"}}), "Sign up");
  ASSERT_TRUE(sent.ok) << sent.toJSON().write();
  EXPECT_TRUE(labelledIn(*sent.result, "Welcome, Ada Lovelace from Germany")) << textOf((*sent.result)["text"]);
}

// The tabs pattern: pressing a tab shows its panel in place of the other.
TEST_F(RealPageVerbs, PressingAPageTabShowsItsPanel) {
  const std::string tab = openTab("/tabs", R"html(
    <div role="tablist" aria-label="Account">
      <button role="tab" id="t1" aria-selected="true" aria-controls="p1">Profile</button>
      <button role="tab" id="t2" aria-selected="false" aria-controls="p2" tabindex="-1">Billing</button>
    </div>
    <div role="tabpanel" id="p1" aria-labelledby="t1"><p>Your name and photo</p></div>
    <div role="tabpanel" id="p2" aria-labelledby="t2" hidden><p>Your card ending 4242</p></div>
    <script>
      for (const t of document.querySelectorAll('[role=tab]')) t.onclick = () => {
        for (const u of document.querySelectorAll('[role=tab]')) {
          u.setAttribute('aria-selected', u === t);
          document.getElementById(u.getAttribute('aria-controls')).hidden = u !== t;
        }
      };
    </script>)html");
  const Done done = actOn(tab, JSONValue::object({{"kind", "press"}}), "Billing");
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_TRUE(labelledIn(*done.result, "Your card ending 4242")) << textOf((*done.result)["text"]);
  EXPECT_FALSE(labelledIn(*done.result, "Your name and photo")) << textOf((*done.result)["text"]);
  EXPECT_EQ(textOf((*done.result)["effect"]), "changed");
}

// A data grid sorted by pressing its column header.
TEST_F(RealPageVerbs, AGridIsSortedByItsColumnHeader) {
  const std::string tab = openTab("/grid", R"html(
    <table role="grid"><thead><tr><th><button id="by">Price</button></th><th>Item</th></tr></thead>
      <tbody><tr><td>30</td><td>Lamp</td></tr><tr><td>10</td><td>Cup</td></tr><tr><td>20</td><td>Pen</td></tr></tbody>
    </table>
    <script>
      by.onclick = () => {
        const body = document.querySelector('tbody');
        [...body.rows].sort((a, b) => a.cells[0].textContent - b.cells[0].textContent).forEach((r) => body.appendChild(r));
      };
    </script>)html");
  const Done done = actOn(tab, JSONValue::object({{"kind", "press"}}), "Price");
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  const std::string text = textOf((*done.result)["text"]);
  EXPECT_EQ(textOf((*done.result)["effect"]), "changed");
  EXPECT_LT(text.find("Cup"), text.find("Pen")) << text;
  EXPECT_LT(text.find("Pen"), text.find("Lamp")) << text;
}

// A modal dialog of the page itself (not the browser's): opened and closed by its buttons.
TEST_F(RealPageVerbs, APageModalIsOpenedAndClosed) {
  const std::string tab = openTab("/modal", R"html(
    <button onclick="box.showModal()">Delete account</button>
    <dialog id="box" aria-label="Confirm"><p>Delete for good?</p>
      <button onclick="box.close(); out.textContent = 'Deleted'">Yes, delete</button>
      <button onclick="box.close()">Keep it</button></dialog>
    <p id="out">Active</p>)html");
  const Done opened = actOn(tab, JSONValue::object({{"kind", "press"}}), "Delete account");
  ASSERT_TRUE(opened.ok) << opened.toJSON().write();
  EXPECT_TRUE(labelledIn(*opened.result, "Yes, delete")) << textOf((*opened.result)["text"]);
  const Done closed = actOn(tab, JSONValue::object({{"kind", "press"}}), "Yes, delete");
  ASSERT_TRUE(closed.ok) << closed.toJSON().write();
  EXPECT_TRUE(labelledIn(*closed.result, "Deleted")) << textOf((*closed.result)["text"]);
}

// A combobox that suggests as one types (the ARIA pattern): typed into, then a suggestion pressed.
TEST_F(RealPageVerbs, ASuggestionOfAComboboxIsTypedForAndPressed) {
  const std::string tab = openTab("/combo", R"html(
    <label for="city">City</label>
    <input id="city" role="combobox" aria-autocomplete="list" aria-expanded="false" aria-controls="list">
    <ul id="list" role="listbox" aria-label="Cities" hidden></ul><p id="out">No city</p>
    <script>
      const cities = ['Paris', 'Parma', 'Porto', 'Prague'];
      city.addEventListener('input', () => {
        list.innerHTML = '';
        for (const c of cities.filter((c) => c.toLowerCase().startsWith(city.value.toLowerCase()))) {
          const li = document.createElement('li');
          li.setAttribute('role', 'option'); li.textContent = c;
          li.onclick = () => { city.value = c; list.hidden = true; out.textContent = 'City: ' + c; };
          list.appendChild(li);
        }
        list.hidden = !city.value; city.setAttribute('aria-expanded', !list.hidden);
      });
    </script>)html");
  ASSERT_TRUE(actOn(tab, JSONValue::object({{"kind", "type"}, {"text", "Par"}}), "City").ok);
  const Done done = actOn(tab, JSONValue::object({{"kind", "press"}}), "Parma");
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_TRUE(labelledIn(*done.result, "City: Parma")) << textOf((*done.result)["text"]);
}

}  // namespace
}  // namespace vesk::testing
