// Computer use behind the whole agent: the Drive's verbs registered in the agent root's registry,
// asked for by a loopback service over the signed session, answered and journaled. The browser
// is real headless chromium, the shell runs under the real sandbox, Messages is a database made
// here, and the app is on the in-memory desktop.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Defaults.hpp"
#include "Platform/Paths.hpp"
#include "TestSupport/ChatDatabase.hpp"
#include "TestSupport/MemoryDesktop.hpp"
#include "TestSupport/PageServer.hpp"
#include "TestSupport/RecordingOverlay.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"
#include "VeskDrive/Messages/MessagesStore.hpp"
#include "VeskDrive/Browser/OwnBrowser.hpp"
#include "VeskDriveTests/DriveTesting.hpp"
#include "VeskReachTests/ReachHarness.hpp"
#include "VeskReachTests/ServiceSide.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The journal reference of an answer; an empty summary when it has none.
JournalRef journalOf(const JSONValue& done) {
  // The lookup gives a null pointer when the key is absent, so an answer without a reference
  // yields an empty summary that fails the text comparison instead of crashing the test.
  const JSONValue* ref = done["journal"];
  return ref ? JournalRef::fromJSON(*ref) : JournalRef{};
}

// An ok that does not read as a boolean counts as false, so a malformed answer fails the check.
bool ok(const JSONValue& done) { return field(done, "ok").asBool().value_or(false); }

// The computer this test drives: one app on the in-memory desktop, a Messages database with one
// message, a folder chosen for the shell (under /var/tmp: the sandbox gives /tmp a folder of its
// own) and a page to open.
struct Computer {
  Computer() {
    // The number 41 ties the app to the window added below; both calls must use the same one, or
    // the window would not belong to TextEdit.
    desktop->addApp({41, "com.apple.TextEdit", "TextEdit", platform::ActivationPolicy::regular, std::nullopt});
    auto window = MemoryElement::make("AXWindow", "Letter");
    window->frame(100, 50, 600, 400);
    // The label is what the test searches for in the app.look answer, and AXPress is the action
    // that the later press needs to find on the element.
    window->add(MemoryElement::make("AXButton", "Save"))->frame(120, 60, 80, 30).action("AXPress");
    desktop->addWindow(41, window, 3);

    fs::create_directories(messages);
    ChatDatabase db(messages);
    const int64_t ann = db.addHandle("ann@example.com");
    // The message is one hour old, which keeps it inside the thirty days that messages.search
    // covers when no "since" is given, as in the search below.
    db.add({.guid = "g1",
            .text = "See you at the lake",
            .date = ChatDatabase::nanoseconds(Clock::system()->wallNow() - 1h),
            .handle = ann,
            .chats = {db.addChat("ann@example.com")}});

    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable string and holds the real path afterwards.
    std::string pattern = "/var/tmp/vesk-drive-e2e-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // On macOS /var is a symbolic link into /private, so the path is resolved once here and the
    // settings and the shell.run call are both given the resolved form.
    shellRoot = fs::canonical(pattern);
    shellFolder = shellRoot / "Projects";
    fs::create_directory(shellFolder);
    // The click handler changes the button's own text from Book to Booked. That visible difference
    // is what lets browser.act report the effect "changed".
    pages.add("/lake",
              htmlPage("Lake", R"(<h1>The lake</h1><button onclick="this.textContent = 'Booked'">Book</button>)"));
  }

  ~Computer() {
    std::error_code ignored;  // what the test left there goes with the folder or stays in /var/tmp
    // The overload with an error code is used because a filesystem exception leaving a destructor
    // would end the whole test process.
    fs::remove_all(shellRoot, ignored);
  }

  // Members are initialised in the order written here and before the constructor body runs, so the
  // body can already use this path, the desktop and the page server. The home folder is read at
  // that moment, not when a search is made.
  fs::path messages = paths::home() / "Library" / "Messages";
  fs::path shellRoot;
  fs::path shellFolder;
  std::shared_ptr<MemoryDesktop> desktop = std::make_shared<MemoryDesktop>();
  PageServer pages;
};

// The steps depend on each other: open gives the tab id, look gives the look id and the element
// ids, and act hands those back. The journal check at the end compares the complete list of
// entries, so adding, removing or moving a journaled verb anywhere in the test means changing that
// list too.
TEST(DriveEndToEnd, EveryGroupOfVerbsAnswersOverTheSignedSessionAndIsJournaled) {
  ASSERT_TRUE(OwnBrowser::installed());
  LoopbackWebSocketServer server;
  ReachHarness h(server.baseURL());
  // The token is stored before the agent starts, so it is in place when the session is opened.
  h.secrets->set("dev-token-1", Pairing::deviceTokenKey);
  Computer computer;

  auto settings = std::make_shared<DriveSettings>(
      std::make_shared<platform::FileDefaultsStore>(platform::FileDefaultsStore::standardPath()));
  // In a fresh store only the browser switch is on; apps, messages and shell have to be turned on
  // or their verbs would not be available here.
  for (DriveSwitch which : allDriveSwitches) settings->setOn(which, true);
  // shell.run refuses a folder that is not in this list with "folder_not_chosen", so the list has
  // to hold the same path that the call passes later.
  settings->setShellFolders({computer.shellFolder.string()});
  auto own = OwnBrowser::make(ReachHarness::vesk() / "Chrome");
  auto workspace = std::make_shared<RecordingWorkspace>();
  auto messagesApp = std::make_shared<SendingMessagesApp>();
  auto drive = Drive::make({.settings = settings,
                            .own = own,
                            .apps = AppDriver::make({settings, computer.desktop,
                                                     std::make_shared<RecordingOverlayBackend>(), Clock::system()}),
                            .messages = std::make_shared<MessagesStore>(computer.messages),
                            .workspace = workspace,
                            .scripts = std::make_shared<platform::LocalAppleScriptEngine>(
                                std::vector<std::shared_ptr<platform::ScriptableApp>>{messagesApp})});
  // The verbs go into the registry before start(), so the service cannot ask for one that is not
  // there yet.
  drive->registerIn(*h.reach->registry());

  onMain([&] { h.reach->start(); });
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);
  Service service(peer);
  // The service speaks first. The agent's hello and then its state are taken off the connection in
  // that order before the first verb is asked for.
  peer->sendText(R"({"t":"challenge","nonce":"drive-nonce"})");
  ASSERT_TRUE(service.next("hello"));
  ASSERT_TRUE(service.next("state"));

  // Browser: a private tab opened, looked at, acted on, listed and closed.
  JSONValue done = service.ask("browser.open", JSONValue::object({{"url", computer.pages.url("/lake")}}), 60s);
  ASSERT_TRUE(ok(done)) << done.write();
  const std::string tab = textOf(field(done, "result")["tab"]);
  EXPECT_TRUE(tab.starts_with("k:")) << tab;
  // The summary names only the host; the /lake path is left out.
  EXPECT_EQ(journalOf(done).summary, "Opened 127.0.0.1");
  done = service.ask("browser.look", JSONValue::object({{"tab", tab}}), 30s);
  ASSERT_TRUE(ok(done)) << done.write();
  // Looking is a quiet verb: its answer carries no journal reference, and it is absent from the
  // list of entries checked at the end.
  EXPECT_FALSE(done["journal"]);
  std::string book;
  for (const JSONValue& element : *field(done, "result")["elements"]->asArray()) {
    // Role and label must both match, and the empty check keeps the first match. If nothing
    // matches, the id stays empty and the press below has no target.
    if (book.empty() && textOf(element["role"]) == "button" && textOf(element["label"]) == "Book") {
      book = textOf(element["id"]);
    }
  }
  // The look id is sent along with the target because the element id was given out by that look.
  // The arguments are read from the look's answer before this call's answer replaces it in the
  // same variable.
  done = service.ask("browser.act",
                     JSONValue::object({{"tab", tab},
                                        {"look", textOf(field(done, "result")["look"])},
                                        {"target", book},
                                        {"action", JSONValue::object({{"kind", "press"}})}}),
                     30s);
  ASSERT_TRUE(ok(done)) << done.write();
  EXPECT_EQ(textOf(field(done, "result")["effect"]), "changed");
  // The summary uses the title of the page, Lake, and not the label of the pressed button.
  EXPECT_EQ(journalOf(done).summary, "Pressed in Lake");
  done = service.ask("browser.list", JSONValue::object(), 30s);
  EXPECT_EQ(textOf((*field(done, "result")["tabs"]->asArray())[0]["tab"]), tab) << done.write();
  done = service.ask("browser.close", JSONValue::object({{"tab", tab}}), 30s);
  EXPECT_EQ(journalOf(done).summary, "Closed a tab") << done.write();
  // This verb goes to the workspace and not to the test's own browser. The recording workspace
  // only notes the address, which is checked near the end.
  done = service.ask("browser.show", JSONValue::object({{"url", "https://example.com/trip"}}));
  EXPECT_EQ(journalOf(done).summary, "Opened example.com in your browser") << done.write();
  // The apps switch was turned on above, so there is nothing left to ask: asked is false and
  // already is true. This call leaves no journal entry either.
  done = service.ask("power.ask", JSONValue::object({{"power", "apps"}}));
  EXPECT_EQ(field(done, "result"), JSONValue::object({{"asked", false}, {"already", true}})) << done.write();

  // Apps.
  done = service.ask("app.look", JSONValue::object({{"app", "TextEdit"}}), 30s);
  ASSERT_TRUE(ok(done)) << done.write();
  EXPECT_EQ(textOf(field(done, "result")["title"]), "Letter");
  std::string save;
  for (const JSONValue& element : *field(done, "result")["elements"]->asArray()) {
    if (textOf(element["label"]) == "Save") save = textOf(element["id"]);
  }
  done = service.ask("app.act",
                     JSONValue::object({{"app", "TextEdit"},
                                        {"look", textOf(field(done, "result")["look"])},
                                        {"target", save},
                                        {"action", JSONValue::object({{"kind", "press"}})}}),
                     30s);
  ASSERT_TRUE(ok(done)) << done.write();
  // For an app the summary names the app, TextEdit, and not the window title Letter, whereas
  // browser.act above used the page title.
  EXPECT_EQ(journalOf(done).summary, "Pressed in TextEdit");

  // Messages.
  done = service.ask("messages.search", JSONValue::object({{"query", "lake"}}));
  ASSERT_TRUE(ok(done)) << done.write();
  EXPECT_EQ(textOf((*field(done, "result")["messages"]->asArray())[0]["id"]), "g1");
  done = service.ask("messages.send", JSONValue::object({{"to", "ann@example.com"}, {"text", "On my way"}}));
  EXPECT_EQ(journalOf(done).summary, "Sent a message to ann@example.com") << done.write();

  // Shell.
  done = service.ask("shell.run",
                     JSONValue::object({{"command", "echo ready > plan.txt; cat plan.txt"},
                                        {"folder", computer.shellFolder.string()}}),
                     30s);
  ASSERT_TRUE(ok(done)) << done.write();
  // The text can only come back if the command was able both to write plan.txt and to read it
  // again under the sandbox.
  EXPECT_EQ(textOf(field(done, "result")["output"]), "ready\n");
  EXPECT_EQ(journalOf(done).summary, "Ran echo ready > plan.txt; cat plan.txt in Projects");

  // The journal holds the journaled verbs in order, with empty stored answers where the verb's
  // result is a screen or a command's output.
  std::vector<std::pair<std::string, JSONValue>> kept;
  for (const JournalEntry& entry : h.reach->journal()->entries()) {
    // An entry with no answer or no result becomes a null value, which differs from an empty
    // object. A missing answer therefore cannot pass for one that was deliberately stored empty.
    kept.emplace_back(entry.verb, entry.answer && entry.answer->result ? *entry.answer->result : JSONValue());
  }
  // Nine or more asks were made but only seven leave entries: both looks, browser.list, power.ask
  // and messages.search are quiet. Closing and showing keep their small results, while the others
  // are stored as empty objects.
  const std::vector<std::pair<std::string, JSONValue>> expected{
      {"browser.open", JSONValue::object()},
      {"browser.act", JSONValue::object()},
      {"browser.close", JSONValue::object({{"closed", true}})},
      {"browser.show", JSONValue::object({{"shown", true}})},
      {"app.act", JSONValue::object()},
      {"messages.send", JSONValue::object()},
      {"shell.run", JSONValue::object()},
  };
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(workspace->inChrome, std::vector<std::string>{"https://example.com/trip"});
  EXPECT_EQ(messagesApp->sent.size(), 1u);
  own->quit();
}

}  // namespace
}  // namespace vesk::testing
