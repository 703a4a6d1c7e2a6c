// The whole agent against a loopback service: pairing over HTTP, the signed session over a real
// WebSocket, asks of every source, change batches after a file changes and after a coding agent
// runs the built hook program, pause and resume, a source switched off, and the service
// revoking the device. The stores are this computer's stand-ins in a temporary home.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Encoding.hpp"
#include "TestSupport/LoopbackWebSocketServer.hpp"
#include "VeskReachTests/ServiceSide.hpp"
#include "TestSupport/ProgramRun.hpp"
#include "VeskReachTests/ReachHarness.hpp"
#include "TestSupport/Signatures.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HTTPRecord;
using testing::HTTPReply;
using testing::onMain;
using testing::ReachHarness;
using testing::field;
using testing::itemWithId;
using testing::Service;
using testing::textOf;
using testing::why;

// Runs fn through onMain and then blocks the calling test thread for its result. The wait is made
// here, after onMain has returned, and not inside fn.
template <class F>
auto await(F fn) {
  auto future = onMain(std::move(fn));
  return future.get();
}


// The command of this system's hook entry for `event` in claude's settings file.
std::string claudeHookCommand(const fs::path& home, const std::string& event) {
  // The file must already exist with an array under hooks and this event, which holds once the
  // agents source is on. Other programs may have entries in the same groups, so each command is
  // matched on the program's name and the first match wins.
  std::ifstream in(home / ".claude/settings.json");
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const JSONValue settings = JSONValue::parse(bytes);
  for (const auto& group : *(*(*settings["hooks"])[event]).asArray()) {
    for (const auto& hook : *group["hooks"]->asArray()) {
      const std::string command = textOf(hook["command"]);
      if (command.find("vesk-agents") != std::string::npos) return command;
    }
  }
  // Empty means no entry of ours was found. The test asserts against it before it runs the
  // command.
  return "";
}

TEST(EndToEnd, PairServeFeedPauseSwitchOffAndRevoke) {
  // Guards publicKey, which the server's HTTP handler writes and the test body reads.
  std::mutex mutex;
  std::optional<std::string> publicKey;  // as the pairing start sent it
  // Stands in for the service's HTTP side. It knows just the two pairing requests and answers 404
  // to the rest, so a wrong method or path fails the pairing instead of passing unnoticed.
  testing::LoopbackWebSocketServer server({.http = [&](const HTTPRecord& request) -> HTTPReply {
    if (request.method == "POST" && request.target == "/v1/mac/pair/start") {
      std::lock_guard lock(mutex);
      publicKey = textOf(JSONValue::parse(request.body)["public_key"]);
      return {.status = 200, .body = R"({"code":"123456","expires_at":"2030-01-01T00:00:00Z","poll":"p-1"})"};
    }
    // The p-1 in this path is the poll value that the start reply handed out. The three values
    // returned here are checked separately below: token as the socket's bearer header, window in
    // the secrets store, and device_id in the confirmed result.
    if (request.method == "POST" && request.target == "/v1/mac/pair/p-1/confirm") {
      return {.status = 200, .body = R"({"token":"dev-token-1","window":"win-token-1","device_id":"d-1"})"};
    }
    return {.status = 404};
  }});
  ReachHarness h(server.baseURL(), VESK_AGENTS_PATH);
  const fs::path docs = h.home.path() / "Documents";
  fs::create_directories(docs);
  // Written before the feeds start, so that it must come through the first full pass and not
  // through a change notice.
  std::ofstream(docs / "plan.txt") << "The quarterly plan for the garden.\n";
  h.settings->addFolder(docs);
  // The files feed names its items by resolved path, so the expected ids are built from the
  // canonical folder. A temporary home reached through a symbolic link would otherwise never
  // match.
  const fs::path folder = fs::canonical(docs);

  for (Source source : allSources) {
    EXPECT_EQ(await([&] { return h.reach->setSource(source, true); }), SourceState::on) << toWire(source);
  }
  // Switching agents on above must have written the hook entry. The later hook run depends on it,
  // so the test stops here if it is missing.
  ASSERT_NE(claudeHookCommand(h.home.path(), "SessionStart"), "");
  // With no device token stored yet, starting must not open a socket. The upgrade count of zero
  // shows that, and the same count is compared again at the very end.
  onMain([&] { h.reach->start(); });
  EXPECT_EQ(server.upgradeRequests(), 0) << "not paired yet";

  // Pairing, then the signed session.
  h.reach->pairing()->start(h.reach->deviceName());
  const PairConfirmed confirmed = await([&] { return h.reach->confirmPairing(); });
  EXPECT_EQ(confirmed.deviceId, "d-1");
  EXPECT_EQ(h.secrets->get(Pairing::windowTokenKey), "win-token-1");
  // Nothing in the test asks for the connection: confirming the pairing is enough to make the
  // agent open its socket.
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);
  Service service(peer);
  EXPECT_EQ(peer->target(), "/v1/mac/socket");
  EXPECT_EQ(peer->header("authorization"), "Bearer dev-token-1");
  // The agent answers a challenge with a hello whose signature covers the nonce, so the challenge
  // has to be sent before hello can be awaited.
  peer->sendText(R"({"t":"challenge","nonce":"e2e-nonce"})");
  const auto hello = service.next("hello");
  ASSERT_TRUE(hello);
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(publicKey);
    const auto point = encoding::base64Decode(*publicKey);
    const auto signature = encoding::base64Decode(textOf((*hello)["signature"]));
    ASSERT_TRUE(point && signature);
    // The signed text is the helloSigns prefix followed directly by the nonce. Checking it against
    // the key from the pairing start proves that pairing and session use the same key pair.
    EXPECT_TRUE(testing::verifiesP256(*point, std::string(helloSigns) + "e2e-nonce", *signature));
  }
  const auto state = service.next("state");
  ASSERT_TRUE(state);
  for (Source source : allSources) EXPECT_EQ(textOf(field(*state, "sources")[toWire(source)]), "on");

  // The files feed starts with a full pass holding the file already there.
  const std::string plan = (folder / "plan.txt").string();
  // Waits for a files batch that holds plan.txt, then looks at that batch's own full flag.
  const auto full = service.changes(Source::files, itemWithId(plan));
  ASSERT_TRUE(full);
  EXPECT_EQ(field(*full, "full").asBool(), true);

  // Asks of every source.
  JSONValue done = service.ask("files.search", JSONValue::object({{"query", "garden"}}));
  EXPECT_NE(done.write().find("plan.txt"), std::string::npos) << done.write();
  done = service.ask("files.read", JSONValue::object({{"path", plan}}));
  EXPECT_NE(textOf(field(done, "result")["text"]).find("quarterly plan"), std::string::npos) << done.write();
  done = service.ask("notes.create", JSONValue::object({{"title", "Groceries"}, {"body", "eggs"}}));
  ASSERT_EQ(field(done, "ok").asBool(), true) << done.write();
  // The service learns the note's id only from this reply, and the append below needs it to find
  // the note.
  const std::string noteId = textOf(field(done, "result")["id"]);
  done = service.ask("notes.append", JSONValue::object({{"id", noteId}, {"text", "milk"}}));
  EXPECT_EQ(field(done, "ok").asBool(), true) << done.write();
  done = service.ask("reminders.add", JSONValue::object({{"list", "Reminders"}, {"title", "Call the plumber"}}));
  ASSERT_EQ(field(done, "ok").asBool(), true) << done.write();
  const std::string reminderId = textOf(field(done, "result")["id"]);
  // A verb that changes something also returns a journal entry. Its id is the handle that
  // journal.undo takes, and it differs from the reminder's own id.
  const std::string entry = textOf(field(done, "journal")["id"]);
  // The added reminder must reach the service before it is undone, because the tombstone awaited
  // below reports the loss of an item that was already sent.
  EXPECT_TRUE(service.changes(Source::reminders, itemWithId(reminderId)));

  done = service.ask("journal.undo", JSONValue::object({{"id", entry}}));
  ASSERT_EQ(field(done, "ok").asBool(), true) << done.write();
  EXPECT_EQ(field(done, "result"), JSONValue::object({{"undone", true}}));
  // Looks in the store itself, so an undo that only replied well would still fail.
  EXPECT_TRUE(h.reminders->all().empty());
  const auto tombstone = service.changes(Source::reminders, [&](const JSONValue& item) {
    return textOf(item["id"]) == reminderId && item["gone"] && item["gone"]->asBool() == true;
  });
  EXPECT_TRUE(tombstone);

  // A file changes: an incremental batch.
  std::ofstream(docs / "seeds.txt") << "tomatoes\n";
  const auto added = service.changes(Source::files, itemWithId((folder / "seeds.txt").string()));
  ASSERT_TRUE(added);
  // An incremental batch leaves the full key out altogether instead of sending false.
  EXPECT_EQ((*added)["full"], nullptr);

  // A coding agent runs the hook entry that switching agents on wrote.
  const auto hook = testing::runProgram(
      "/bin/sh", {"-c", claudeHookCommand(h.home.path(), "SessionStart")},
      R"({"session_id":"e2e-1","hook_event_name":"SessionStart","cwd":"/src/garden"})",
      {"HOME=" + h.home.path().string(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(hook.status, 0) << hook.err;
  // A session's id in the feed is the agent's name, a colon and the session_id given to the hook:
  // claude and e2e-1 make claude:e2e-1.
  const auto session = service.changes(Source::agents, itemWithId("claude:e2e-1"));
  ASSERT_TRUE(session);
  done = service.ask("agents.list");
  EXPECT_NE(done.write().find("claude:e2e-1"), std::string::npos) << done.write();

  // Paused: every verb but device.status is refused and the feeds stop; resuming starts them
  // again, each with a first run.
  h.settings->pause(std::chrono::hours(1), std::chrono::system_clock::now());
  const auto paused = service.until([](const JSONValue& m) { return textOf(m["t"]) == "state" && m["paused_until"]; });
  ASSERT_TRUE(paused);
  EXPECT_EQ(why(service.ask("files.search", JSONValue::object({{"query", "garden"}}))), "paused");
  done = service.ask("device.status");
  // The pushed state and the answer to device.status must name the same end of the pause.
  EXPECT_EQ(textOf(field(done, "result")["paused_until"]), textOf((*paused)["paused_until"]));
  h.settings->resume();
  EXPECT_TRUE(service.until([](const JSONValue& m) { return textOf(m["t"]) == "state" && !m["paused_until"]; }));
  EXPECT_TRUE(service.changes(Source::notes, [](const JSONValue& item) { return textOf(item["title"]) == "Groceries"; }));
  // Created only after resuming, so its arrival shows that the files feed is watching again and
  // did not merely repeat its earlier pass.
  std::ofstream(docs / "after.txt") << "resumed\n";
  EXPECT_TRUE(service.changes(Source::files, itemWithId((folder / "after.txt").string())));

  // Notes switched off: its verbs are refused and its feed stops, its state cleared.
  const fs::path notesState = ReachHarness::vesk() / "feeds" / "notes.json";
  // The state file has to exist first, or the check below that it was removed would pass without
  // anything having been cleared.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(notesState); }));
  EXPECT_EQ(await([&] { return h.reach->setSource(Source::notes, false); }), SourceState::off);
  EXPECT_TRUE(service.until([](const JSONValue& m) {
    return textOf(m["t"]) == "state" && textOf(field(m, "sources")["notes"]) == "off";
  }));
  EXPECT_EQ(why(service.ask("notes.create", JSONValue::object({{"title", "Late"}, {"body", "x"}}))), "off");
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(notesState); }));

  // The service revokes the device.
  EXPECT_FALSE(h.reach->journal()->entries().empty());
  // Remembered to show that revoking leaves the journal as it was. The check before it makes sure
  // that there is something to keep.
  const size_t journaled = h.reach->journal()->entries().size();
  peer->close("revoked");
  const auto targets = HookTarget::defaults(h.home.path());
  // Revoking is handled after the socket closes, so the test polls until both the device token and
  // the hook entries of all default targets are gone.
  ASSERT_TRUE(testing::eventually([&] {
    return !h.secrets->get(Pairing::deviceTokenKey) &&
           std::none_of(targets.begin(), targets.end(), HookInstaller::isInstalled);
  }));
  // Each empty job returns only after the main queue has reached it, so work queued earlier has
  // run by then. Repeating it also gives jobs that were queued by those jobs their turn.
  for (int i = 0; i < 3; ++i) MainQueue::shared().runSync([] {});
  EXPECT_EQ(h.secrets->get(Pairing::windowTokenKey), std::nullopt);
  for (Source source : allSources) {
    EXPECT_FALSE(fs::exists(ReachHarness::vesk() / "feeds" / (std::string(toWire(source)) + ".json")))
        << toWire(source);
  }
  EXPECT_TRUE(await([&] { return h.reach->agentSessions(); }).empty());
  EXPECT_EQ(h.reach->journal()->entries().size(), journaled);
  // Starting again without a device token must not reconnect, so the count stays at the one
  // upgrade of the session above.
  onMain([&] { h.reach->start(); });
  MainQueue::shared().runSync([] {});
  EXPECT_EQ(server.upgradeRequests(), 1);
}

}  // namespace
}  // namespace vesk
