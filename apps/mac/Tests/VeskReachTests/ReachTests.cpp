// The agent root: what `live` builds when the key store fails, starting with and without a
// token, switching sources, forgetting the last hour, undo through the registered handlers, and
// the end state of unpairing, whether asked for or caused by the service revoking the device.
#include "VeskReach/Reach.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "Platform/Keychain.hpp"
#include "Platform/OperatingSystem.hpp"
#include "TestSupport/LoopbackHTTPServer.hpp"
#include "TestSupport/LoopbackWebSocketServer.hpp"
#include "TestSupport/ProgramRun.hpp"
#include "VeskReachTests/ReachHarness.hpp"
#include "TestSupport/VerbErrors.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::onMain;
using testing::ReachHarness;

// Each parent test puts the kind of child into this variable, and each ReachLiveChild test runs
// only when its own kind is there. In an ordinary run of the whole program the variable is unset,
// so both child tests skip.
constexpr const char* childVariable = "VESK_REACH_CHILD";
const std::string helper = "/opt/vesk/bin/vesk-agents";

// Runs `fn` on the main queue and waits for the future it gives.
template <class F>
auto await(F fn) {
  // Only the call itself runs on the main queue. The wait in `get()` stays on the test's thread,
  // because waiting inside `onMain` would block the queue that the awaited work may need to
  // finish.
  auto future = onMain(std::move(fn));
  return future.get();
}

bool inChild(const char* kind) {
  // `getenv` gives null for an unset variable, so the pointer is tested before a string is made
  // from it.
  const char* value = std::getenv(childVariable);
  return value && std::string(value) == kind;
}

// Runs this test program again with `args` and `environment`; its tests must have run and passed.
void expectChildPassed(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
  // `args[0]` is the program to run and the rest are its arguments, so `args` must not be empty.
  const auto run = testing::runProgram(args[0], {args.begin() + 1, args.end()}, "", environment);
  const std::string shown = testing::childTestOutput(run.out + run.err);
  // Exit status 0 alone proves little: GoogleTest also exits with 0 when the filter matches no
  // test or the test skips itself. Hence one OK line is required and no SKIPPED line is allowed,
  // so renaming a child test without changing its filter fails here.
  EXPECT_EQ(run.status, 0) << shown;
  EXPECT_NE(run.out.find("[       OK ]"), std::string::npos) << shown;
  EXPECT_EQ(run.out.find("[  SKIPPED ]"), std::string::npos) << shown;
}

// Resolved in the parent because `/proc/self/exe` names whichever process reads it. Passed on
// unresolved, it would mean another program once a shell or launcher stood in between.
const std::string self = fs::read_symlink("/proc/self/exe");

TEST(ReachLive, WithoutAKeyStoreBuildsNothing) {
  testing::TempDir home;
  // The bus address names a socket inside the temporary home that nobody creates, so the child
  // cannot reach a session bus. The home starts empty, which the child relies on when it looks for
  // files left behind.
  expectChildPassed({self, "--gtest_filter=ReachLiveChild.WithoutKeyringThrowsTheKeyStoresErrorAndLeavesHomeEmpty"},
                    {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.path() / "no-bus").string(),
                     std::string(childVariable) + "=no-keyring"});
}

TEST(ReachLive, WithAKeyringBuildsWithoutTouchingFiles) {
  testing::TempDir home;
  fs::create_directories(home.path() / "run");
  // The XDG rules want the runtime directory open to its owner alone, so the permissions are set
  // before it is handed over as XDG_RUNTIME_DIR.
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  // A fresh home has no keyring: unlocking with a password creates the login collection. The
  // daemon leaves when the session bus that dbus-run-session started goes away.
  const std::string script =
      "printf %s vesk-test-password | gnome-keyring-daemon --daemonize --unlock --components=secrets "
      ">/dev/null || exit 90; exec \"$@\"";
  // The second "sh" becomes `$0` of the script, so `"$@"` holds just this program and its filter.
  // `exec` then replaces the shell, which makes the test's exit status the shell's own, while 90
  // means the keyring daemon did not start.
  expectChildPassed({"/usr/bin/dbus-run-session", "--", "sh", "-c", script, "sh", self,
                     "--gtest_filter=ReachLiveChild.InKeyringKeepsOneDeviceKeyAndWritesNoFile"},
                    {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                     "XDG_DATA_HOME=" + (home.path() / ".local/share").string(),
                     "XDG_CONFIG_HOME=" + (home.path() / ".config").string(),
                     "XDG_RUNTIME_DIR=" + (home.path() / "run").string(), std::string(childVariable) + "=keyring"});
}

// The two below run only in the children of ReachLive.
TEST(ReachLiveChild, WithoutKeyringThrowsTheKeyStoresErrorAndLeavesHomeEmpty) {
  if (!inChild("no-keyring")) GTEST_SKIP() << "runs in a child of ReachLive";
  EXPECT_THROW(Reach::live("https://svc.example/", "1.0", helper), platform::KeychainError);
  const fs::path home = std::getenv("HOME");
  std::vector<std::string> made;
  for (const auto& entry : fs::recursive_directory_iterator(home)) made.push_back(entry.path().string());
  // The message is evaluated only when the check fails, so `front()` is never called on an empty
  // vector.
  EXPECT_TRUE(made.empty()) << made.front();
}

TEST(ReachLiveChild, InKeyringKeepsOneDeviceKeyAndWritesNoFile) {
  if (!inChild("keyring")) GTEST_SKIP() << "runs in a child of ReachLive";
  const auto reach = Reach::live("https://svc.example/", "1.0", helper);
  // Opens the key store directly, apart from `reach`, to see what building stored. The name must
  // be the one that `live` uses, or the key is not found and the test stops at the assertion
  // below.
  KeychainStore keychain("orblyhq.mac.reach");
  const auto key = keychain.get(DeviceKey::softwareKeyName);
  ASSERT_TRUE(key);
  EXPECT_EQ(reach->deviceName(), platform::hostName().value_or("This Mac"));
  EXPECT_FALSE(reach->pairing()->isPaired());
  // Building again loads the stored key rather than making another.
  Reach::live("https://svc.example/", "1.0", std::nullopt);
  // A second build that made a new key would have replaced the stored value, so equal values
  // before and after show that the first key was kept.
  EXPECT_EQ(keychain.get(DeviceKey::softwareKeyName), key);
  EXPECT_FALSE(fs::exists(fs::path(std::getenv("HOME")) / "Library"));
}

TEST(Reach, StartOpensTheSessionOnlyWithATextToken) {
  // `sockets` is how many sockets `start()` may make. A token that is not valid UTF-8 counts the
  // same as no token: 0 sockets, where "dev-token" gives 1.
  struct Case {
    const char* name;
    std::optional<std::string> token;
    int sockets;
  };
  const Case cases[] = {
      {"no token", std::nullopt, 0},
      {"token not UTF-8", std::string("\xff\xfe\x80", 3), 0},
      {"token", "dev-token", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackWebSocketServer server;
    ReachHarness h(server.baseURL());
    // The token must be stored before `start()`, which decides then whether to open a session.
    if (c.token) h.secrets->set(*c.token, Pairing::deviceTokenKey);
    onMain([&] { h.reach->start(); });
    if (c.sockets > 0) {
      auto peer = server.accept();
      ASSERT_NE(peer, nullptr);
      EXPECT_EQ(peer->header("authorization"), "Bearer " + *c.token);
    }
    // An empty block waits its turn behind whatever `start()` has already queued, so a socket made
    // there is counted before the check.
    MainQueue::shared().runSync([] {});
    EXPECT_EQ(h.socketsMade.load(), c.sockets);
  }
}

TEST(Reach, SetSource) {
  // Each row gives the starting state, the switch and the expected end state. Refused Reminders
  // access gives `denied`, leaves the stored switch off and asks once. A missing hook program does
  // not stop agents from switching on, it only leaves the hooks out, and switching off removes the
  // hooks even without it.
  struct Case {
    const char* name;
    Source source;
    bool on;
    bool granted;           // the answer to the Reminders access request
    bool helperKnown;
    bool hooksBefore;       // hook entries already installed
    SourceState expected;
    bool storedOn;
    int accessRequests;
    bool hooksAfter;
  };
  const Case cases[] = {
      {"reminders on, access refused", Source::reminders, true, false, true, false, SourceState::denied, false, 1, false},
      {"reminders on, access granted", Source::reminders, true, true, true, false, SourceState::on, true, 1, false},
      {"agents on with the hook program", Source::agents, true, true, true, false, SourceState::on, true, 0, true},
      {"agents on without the hook program", Source::agents, true, true, false, false, SourceState::on, true, 0, false},
      {"agents off without the hook program", Source::agents, false, true, false, true, SourceState::off, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReachHarness h("https://svc.example/", c.helperKnown ? std::optional(helper) : std::nullopt);
    h.grantReminders = c.granted;
    const auto targets = HookTarget::defaults(h.home.path());
    if (c.hooksBefore) {
      ASSERT_TRUE(HookInstaller::installAll(helper, targets).empty());
      // Written straight to the settings, not through `setSource`, so the call under test is the
      // first switch and starts from a source that is on.
      h.settings->setOn(c.source, true);
    }
    EXPECT_EQ(await([&] { return h.reach->setSource(c.source, c.on); }), c.expected);
    EXPECT_EQ(h.settings->isOn(c.source), c.storedOn);
    EXPECT_EQ(h.reminderRequests.load(), c.accessRequests);
    // Checked for the reminders rows too, so switching one source may not touch the hooks of
    // another.
    for (const auto& target : targets) EXPECT_EQ(HookInstaller::isInstalled(target), c.hooksAfter) << target.path;
  }
}

TEST(Reach, SwitchingOffAsksNothingAndARefusedNotesSourceStillSwitchesOn) {
  ReachHarness h("https://svc.example/");
  h.settings->setOn(Source::reminders, true);
  EXPECT_EQ(await([&] { return h.reach->setSource(Source::reminders, false); }), SourceState::off);
  EXPECT_EQ(h.reminderRequests.load(), 0);
  EXPECT_FALSE(h.settings->isOn(Source::reminders));

  // Makes the harness's `refused` callback answer true for notes. Unlike a refused Reminders
  // request, this neither changes the result nor keeps the switch from being stored.
  h.refuse(Source::notes);
  EXPECT_EQ(await([&] { return h.reach->setSource(Source::notes, true); }), SourceState::on);
  EXPECT_TRUE(h.settings->isOn(Source::notes));
}

// A source switch sends the service one state frame, whether or not the switch changed.
TEST(Reach, ASourceSwitchSendsOneStateFrame) {
  testing::LoopbackWebSocketServer server;
  ReachHarness h(server.baseURL());
  h.secrets->set("dev-token", Pairing::deviceTokenKey);
  // Notes starts on so that the first pass of the loop below is a real change, on to off, and the
  // second is off to off.
  h.settings->setOn(Source::notes, true);
  onMain([&] { h.reach->start(); });
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);
  peer->sendText(R"({"t":"challenge","nonce":"n-1"})");
  ASSERT_TRUE(peer->receive());  // hello
  ASSERT_TRUE(peer->receive());  // state
  for (bool on : {false, false}) {  // a change, then none
    EXPECT_EQ(await([&] { return h.reach->setSource(Source::notes, on); }), SourceState::off);
    // Runs the main queue a few times so that work queued by the switch, and work which that
    // queues in turn, is done before the ping.
    for (int i = 0; i < 3; ++i) MainQueue::shared().runSync([] {});
    // Whatever the switch sent goes out before the answer to this ping.
    peer->sendText(R"({"t":"ping"})");
    int states = 0;
    for (auto frame = peer->receive(); frame && frame->find(R"("t":"pong")") == std::string::npos; frame = peer->receive()) {
      states += frame->find(R"("t":"state")") != std::string::npos;
    }
    EXPECT_EQ(states, 1);
  }
}

TEST(Reach, ForgetLastHour) {
  struct Case {
    int status;
    std::optional<std::string> failure;
  };
  // Only the 2xx rows succeed. The redirect 302 ends in the same "forget refused" as 401 and 500.
  for (const auto& c : {Case{200, {}}, Case{204, {}}, Case{401, "forget refused"}, Case{500, "forget refused"},
                        Case{302, "forget refused"}}) {
    SCOPED_TRACE(c.status);
    testing::LoopbackHTTPServer server;
    server.reply({.status = c.status});
    ReachHarness h(server.url("api"));
    h.secrets->set("dev-token", Pairing::deviceTokenKey);
    if (c.failure) {
      auto error = testing::errorOf([&] { await([&] { return h.reach->forgetLastHour(); }); });
      EXPECT_EQ(error, VerbError(Why::failed, *c.failure));
    } else {
      EXPECT_NO_THROW(await([&] { return h.reach->forgetLastHour(); }));
    }
    const auto requests = server.requests();
    // Exactly one request in every row, so a refusal is not tried again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The base URL ends in the path "api", which must stay in front of the endpoint's own path.
    EXPECT_EQ(requests[0].target, "/api/v1/mac/forget-last-hour");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer dev-token");
    EXPECT_EQ(requests[0].body, "");
  }
}

TEST(Reach, ForgetLastHourUnpairedSendsNothingAndTransportErrorsPassThrough) {
  testing::LoopbackHTTPServer server;
  // The server is ready to answer 200, so the failure below can come only from the missing token.
  server.reply({.status = 200});
  {
    ReachHarness h(server.url());
    auto error = testing::errorOf([&] { await([&] { return h.reach->forgetLastHour(); }); });
    EXPECT_EQ(error, VerbError(Why::failed, "not connected"));
    EXPECT_TRUE(server.requests().empty());
  }
  // A port that nothing listens on any more.
  std::string closed;
  {
    testing::LoopbackHTTPServer gone;
    closed = gone.url();
  }
  ReachHarness h(closed);
  h.secrets->set("dev-token", Pairing::deviceTokenKey);
  // With no answer at all, the HTTP client's own error reaches the caller, not the `VerbError`
  // used for a refusing status.
  EXPECT_THROW(await([&] { return h.reach->forgetLastHour(); }), HTTPError);
}

TEST(Reach, UndoGoesThroughTheRegisteredHandlersAndTheJournal) {
  ReachHarness h("https://svc.example/");
  ASSERT_EQ(await([&] { return h.reach->setSource(Source::reminders, true); }), SourceState::on);
  const Done added = h.reach->runner()->handle({.id = "a1", .verb = "reminders.add",
                                                .args = JSONValue::object({{"list", "Reminders"}, {"title", "Buy milk"}})}).get();
  ASSERT_TRUE(added.ok);
  // Undo takes the id of the journal entry, which the finished verb hands back here.
  ASSERT_TRUE(added.journal);
  ASSERT_EQ(h.reminders->all().size(), 1u);

  await([&] { return h.reach->undo(added.journal->id); });
  EXPECT_TRUE(h.reminders->all().empty());
  EXPECT_FALSE(h.reach->journal()->entry(added.journal->id)->undoable());
  // The first undo leaves the entry in the journal but no longer undoable, so a repeat fails and
  // does not run the handler twice.
  auto again = testing::errorOf([&] { await([&] { return h.reach->undo(added.journal->id); }); });
  EXPECT_EQ(again, VerbError(Why::failed, "already undone"));
}

TEST(Reach, DeviceStatusNamesThisDevice) {
  ReachHarness h("https://svc.example/");
  const Done status = h.reach->runner()->handle({.id = "s1", .verb = "device.status"}).get();
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(*(*status.result)["name"], JSONValue("Test Mac"));
  EXPECT_EQ(*(*status.result)["app"], JSONValue("1.4.2"));
  EXPECT_EQ(*(*status.result)["os"], JSONValue(Pairing::osName()));
}

// Gives the root something of everything that unpairing must take away or keep.
void fillState(ReachHarness& h) {
  h.secrets->set("dev-token", Pairing::deviceTokenKey);
  h.secrets->set("win-token", Pairing::windowTokenKey);
  // A failed ASSERT here leaves only this function, and the calling test carries on.
  ASSERT_TRUE(HookInstaller::installAll(helper, HookTarget::defaults(h.home.path())).empty());
  // A second store over the folder the harness's own store uses, so the root sees these files as
  // its own.
  auto states = FeedStateStore(ReachHarness::vesk() / "feeds");
  for (Source source : allSources) states.save(source, FeedState{.cursor = "c1", .fullDone = true});
  const auto now = std::chrono::system_clock::now();
  h.reach->engine()->agentsApply({SpoolEvent{.agent = AgentKind::claude, .at = now, .event = "SessionStart",
                                             .session = "s-1", .cwd = "/src/app"}});
  ASSERT_EQ(await([&] { return h.reach->agentSessions(); }).size(), 1u);
  h.reach->journal()->record("ask-1", "reminders.add", true, "Added a reminder", std::nullopt, std::nullopt, now);
}

void expectUnpaired(ReachHarness& h) {
  EXPECT_EQ(h.secrets->get(Pairing::deviceTokenKey), std::nullopt);
  EXPECT_EQ(h.secrets->get(Pairing::windowTokenKey), std::nullopt);
  for (Source source : allSources) {
    // The file name is the source's wire name plus ".json", in the folder that `fillState` saved
    // to.
    EXPECT_FALSE(fs::exists(ReachHarness::vesk() / "feeds" / (std::string(toWire(source)) + ".json")))
        << toWire(source);
  }
  for (const auto& target : HookTarget::defaults(h.home.path())) EXPECT_FALSE(HookInstaller::isInstalled(target));
  EXPECT_TRUE(await([&] { return h.reach->agentSessions(); }).empty());
  // The one entry is the one `fillState` recorded: unpairing neither removes it nor adds another.
  EXPECT_EQ(h.reach->journal()->entries().size(), 1u);

  // Compared with a count taken now, not with 0, because the revoked case has already made a
  // socket. Starting again without a token must add none.
  const int before = h.socketsMade;
  onMain([&] { h.reach->start(); });
  MainQueue::shared().runSync([] {});
  EXPECT_EQ(h.socketsMade.load(), before);
}

TEST(Reach, DisconnectUnpairsAndKeepsTheJournal) {
  ReachHarness h("https://svc.example/");
  fillState(h);
  await([&] { return h.reach->disconnect(); });
  expectUnpaired(h);
}

TEST(Reach, RevokedByTheServiceEndsAsDisconnected) {
  testing::LoopbackWebSocketServer server;
  ReachHarness h(server.baseURL());
  fillState(h);
  onMain([&] { h.reach->start(); });
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);
  peer->sendText(R"({"t":"challenge","nonce":"n-1"})");
  ASSERT_TRUE(peer->receive());  // hello
  // The close reason is what tells the agent that its device was revoked.
  peer->close("revoked");
  const auto targets = HookTarget::defaults(h.home.path());
  // Nobody here holds a future for an unpairing that the service causes, so the test polls for its
  // visible effects: the token gone and the hooks removed from every target.
  ASSERT_TRUE(testing::eventually([&] {
    return !h.secrets->get(Pairing::deviceTokenKey) &&
           std::none_of(targets.begin(), targets.end(), HookInstaller::isInstalled);
  }));
  // The last step of unpairing runs on the main queue after the files are gone.
  for (int i = 0; i < 3; ++i) MainQueue::shared().runSync([] {});
  expectUnpaired(h);
  // Still the first connection only: the agent did not reconnect after the close, nor on the
  // `start()` inside `expectUnpaired`.
  EXPECT_EQ(server.upgradeRequests(), 1);
}

}  // namespace
}  // namespace vesk
