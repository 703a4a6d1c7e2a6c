// The bridge to the user's Chrome against the real vesk-chrome-host program, with Chrome and the
// extension played by the test on the host's pipes, and time-outs in virtual time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "PeerTesting.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"
#include "TestSupport/VerbErrors.hpp"
#include "TestSupport/Eventually.hpp"
#include "VeskDrive/Browser/CDPPage.hpp"
#include "VeskDrive/Browser/ChromeBridge.hpp"
#include "VeskDrive/Browser/NativeMessaging.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::errorOf;
using testing::eventually;

// Passed to the host as the argument after its own path, which is how Chrome tells a native
// messaging host which extension is calling it.
const std::string kOrigin = "chrome-extension://pjnbkdlhaemgocfipjnbkdlhaemgocfi/";

// The path has its symbolic links resolved, and the same string serves as the program to run, the
// host the bridge expects and the path checked in the manifest. `canonical` throws when the
// program does not exist, so an unbuilt host shows up here.
std::string hostProgram() { return fs::canonical(VESK_CHROME_HOST_PATH).string(); }

// Whether a byte or the end of the stream can be read from `fd` within `limit`.
bool readable(int fd, std::chrono::milliseconds limit) {
  // `poll` reports a hang-up even though only POLLIN is asked for, so a peer that closed counts as
  // readable and the caller's read then finds the end of the stream.
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // A time-out gives 0 and an error gives -1, and both count as not readable.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Chrome with the extension, played on the standard input and output of a real host program that
// Chrome would have started, and that connects to the bridge's socket.
class FakeExtension {
 public:
  // Only starts the process. The host connects to the bridge in its own time, so a test must wait
  // for an effect such as `connected()` before it relies on the connection.
  FakeExtension() : host_(hostProgram(), {hostProgram(), kOrigin}) {}

  // The frame is well formed whatever the payload is, so tests can send broken JSON or an empty
  // message without losing the message boundaries on the stream.
  void sendRaw(std::string_view payload) { testing::writeFully(host_.in(), NativeFraming::frame(payload)); }
  void send(const JSONValue& message) { sendRaw(message.write()); }
  void hello() { send(JSONValue::object({{"t", "hello"}, {"v", 1}})); }

  // The next command the bridge sent, or nothing when none comes within `limit`.
  std::optional<JSONValue> next(std::chrono::milliseconds limit = 10s) {
    // `limit` bounds only the wait for the first byte. The header and body are then read without
    // it, on the assumption that a frame once begun is completed.
    if (!readable(host_.out(), limit)) return std::nullopt;
    const std::string header = testing::readUpTo(host_.out(), NativeFraming::headerSize);
    // A short header means that the stream ended, which is given as no command. The check must
    // also come before the fixed-size span below, which needs four bytes to be there.
    if (header.size() != NativeFraming::headerSize) return std::nullopt;
    const uint32_t size = NativeFraming::length(std::span<const char, 4>(header.data(), 4));
    return JSONValue::parse(testing::readUpTo(host_.out(), size));
  }
  // The next command, failing the test when none comes.
  JSONValue command() {
    std::optional<JSONValue> c = next();
    // ADD_FAILURE marks the test as failed but lets it run on, as a function that returns a value
    // cannot use the ASSERT macros. The caller then gets an empty object, without an id to reply
    // to.
    if (!c) ADD_FAILURE() << "no command arrived";
    return c.value_or(JSONValue::object());
  }

  void reply(const JSONValue& command, const JSONValue& result) {
    // The id is copied from the command, since it is what pairs a reply with its request. It is
    // dereferenced unchecked, so the command must have one.
    send(JSONValue::object({{"t", "reply"}, {"id", *command["id"]}, {"ok", true}, {"result", result}}));
  }
  void refuse(const JSONValue& command, const std::string& error) {
    send(JSONValue::object({{"t", "reply"}, {"id", *command["id"]}, {"ok", false}, {"error", error}}));
  }
  // Answers the next command with an empty result and gives it.
  JSONValue answerNext() {
    JSONValue c = command();
    reply(c, JSONValue::object());
    return c;
  }

  testing::ChildProcess& host() { return host_; }

 private:
  testing::ChildProcess host_;
};

template <class T>
bool pending(std::future<T>& future) {
  // A zero wait only asks for the state. The futures here come from `std::launch::async`, so they
  // are either ready or timed out and not deferred.
  return future.wait_for(0s) == std::future_status::timeout;
}

class ChromeBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = make();
    bridge->start();
  }
  void TearDown() override {
    // A test may have reset the bridge itself. Otherwise it is stopped while the fixture's members
    // still exist, because its callbacks use them.
    if (bridge) bridge->stop();
  }

  // `writeLimit` runs in real time, unlike the reply time-outs, which follow the virtual clock:
  // the blocked-write test sees it pass without advancing the clock.
  std::shared_ptr<ChromeBridge> make(Duration writeLimit = 10s) {
    ChromeBridge::Parts parts;
    parts.clock = clock;
    parts.writeLimit = writeLimit;
    auto made = ChromeBridge::make(NativeHost::socketPath(), hostProgram(), std::nullopt, std::move(parts));
    made->setOnConnectionChange([this] { ++changes; });
    return made;
  }

  // A host admitted by the bridge, whose extension has said hello.
  std::unique_ptr<FakeExtension> connect() {
    auto extension = std::make_unique<FakeExtension>();
    extension->hello();
    // Admission and the hello are handled on other threads, so the state is polled. After this the
    // extension's command stream is empty, and the next command read belongs to the test's own
    // first request.
    EXPECT_TRUE(eventually([&] { return bridge->connected(); })) << "the host was not admitted";
    return extension;
  }

  template <class F>
  static auto later(F fn) {
    // Bridge calls block until they are answered, so they run on a thread of their own while the
    // test plays the extension. The future's destructor waits for the call, so each one must be
    // answered, timed out or failed by a stop before it goes out of scope, or the test hangs.
    return std::async(std::launch::async, std::move(fn));
  }

  // Returns once every message the extension sent before has been handled: the bridge reads one
  // connection in order.
  void sync(FakeExtension& extension) {
    // The reply to this list is queued behind the earlier messages, so once it has come back they
    // have been dealt with. No other command may be unread at this point, because `answerNext`
    // would take that one instead.
    auto listed = later([&] { return bridge->list(); });
    extension.answerNext();
    listed.get();
  }

  // Builds the command without an id, which the bridge adds when it sends it. Nothing is checked
  // here, so tests can also pass forbidden methods and parameters through `request`.
  static JSONObject cdp(int64_t tab, const std::string& method, JSONValue params) {
    JSONObject command;
    command.set("cmd", "cdp");
    command.set("tab", tab);
    command.set("method", method);
    command.set("params", std::move(params));
    return command;
  }

  // Declared first and so destroyed last, after the bridge and the clock that are declared below
  // it.
  testing::TempHome home;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  // Atomic because the callback counts on the bridge's reader thread while the test reads it.
  std::atomic<int> changes{0};
  std::shared_ptr<ChromeBridge> bridge;
};

TEST_F(ChromeBridgeTest, WritesAndRemovesTheManifestOfItsHost) {
  bridge->installHost();
  for (const fs::path& dir : NativeHost::manifestDirs()) {
    const JSONValue manifest = JSONValue::parse(testing::readFile(dir / "orbly.chrome.json"));
    EXPECT_EQ(*manifest["path"], JSONValue(hostProgram())) << dir;
    EXPECT_EQ(*manifest["name"], JSONValue("orbly.chrome"));
  }
  bridge->removeHost();
  for (const fs::path& dir : NativeHost::manifestDirs()) EXPECT_FALSE(fs::exists(dir / "orbly.chrome.json")) << dir;
}

// --- Admitting hosts ---

TEST_F(ChromeBridgeTest, RequestsWaitForTheHelloAndUseUpTheirIds) {
  EXPECT_EQ(errorOf(later([&] { return bridge->list(); })).detail(), "chrome_not_connected");

  FakeExtension extension;
  // Admitted but silent: a download report shows that its frames are read.
  extension.send(JSONValue::object({{"t", "download"}, {"tab", 3}}));
  auto page = bridge->page(3);
  ASSERT_TRUE(eventually([&] { return page->takeDownload(); }));
  EXPECT_FALSE(bridge->connected());
  auto early = later([&] { return bridge->list(); });
  // A host without a hello gives the same error as no host at all, so callers need not tell the
  // two apart.
  EXPECT_EQ(errorOf(early), VerbError(Why::failed, "chrome_not_connected"));
  EXPECT_EQ(changes, 0);

  extension.hello();
  ASSERT_TRUE(eventually([&] { return bridge->connected(); }));
  EXPECT_EQ(changes, 1);
  auto listed = later([&] { return bridge->list(); });
  const JSONValue command = extension.command();
  // The two refused lists took ids 1 and 2 although nothing was sent for them, so the first
  // command to reach the extension carries 3.
  EXPECT_EQ(command, JSONValue::parse(R"({"cmd":"list","id":3})"));
  extension.reply(command, JSONValue::parse(R"({"tabs":[{"tab":4,"url":"https://a.example/"}]})"));
  EXPECT_EQ(listed.get(), JSONValue::parse(R"({"tabs":[{"tab":4,"url":"https://a.example/"}]})"));
}

TEST_F(ChromeBridgeTest, RefusesAPeerThatIsNotTheHostProgram) {
  auto extension = connect();
  // This test program is the same user but not the host program.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = testing::unixAddress(bridge->socketPath());
  // Connecting succeeds because the socket is listening. The refusal comes afterwards, as a close
  // without any data, which the read below sees as 0 bytes.
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(readable(fd, 10s));
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0) << "the connection was not closed";
  ::close(fd);

  EXPECT_TRUE(bridge->connected());
  sync(*extension);  // the admitted host still works
}

TEST_F(ChromeBridgeTest, ASecondHostReplacesTheFirst) {
  auto first = connect();
  auto oldPage = bridge->page(5);
  auto waiting = later([&] { return bridge->list(); });
  first->command();  // never answered

  FakeExtension second;
  // The replacement happens when the second host is admitted, before its hello, and fails what was
  // waiting on the first connection.
  EXPECT_EQ(errorOf(waiting), VerbError(Why::failed, "Chrome went away"));
  EXPECT_FALSE(bridge->connected());
  // Pages belong to a connection, so the same tab number now gives a new page object.
  EXPECT_NE(bridge->page(5), oldPage);
  EXPECT_EQ(errorOf(later([&] { return bridge->list(); })).detail(), "chrome_not_connected");
  // The first host's input is still open, so it ends because the bridge closed its socket and not
  // because Chrome let go of it.
  EXPECT_EQ(first->host().wait(), 0) << "the first host was not let go";

  second.hello();
  ASSERT_TRUE(eventually([&] { return bridge->connected(); }));
  sync(second);
  EXPECT_EQ(changes, 2);  // two hellos; the replaced connection's end is not a change
}

TEST_F(ChromeBridgeTest, TheHostsEndFailsWhatWaitsAndIsReported) {
  auto extension = connect();
  auto waiting = later([&] { return bridge->list(); });
  extension->command();
  extension->host().closeIn();  // Chrome let go of the host
  EXPECT_EQ(errorOf(waiting), VerbError(Why::failed, "Chrome went away"));
  EXPECT_EQ(extension->host().wait(), 0);
  // The hello counts as one change and the end of the connection as the second. The count is
  // polled because the waiting request may fail before the change is reported.
  EXPECT_TRUE(eventually([&] { return changes == 2; }));
  EXPECT_FALSE(bridge->connected());
  EXPECT_EQ(errorOf(later([&] { return bridge->list(); })).detail(), "chrome_not_connected");
}

TEST_F(ChromeBridgeTest, StopFailsWhatWaitsAndRemovesTheSocket) {
  auto extension = connect();
  auto waiting = later([&] { return bridge->list(); });
  extension->command();
  bridge->stop();
  EXPECT_EQ(errorOf(waiting), VerbError(Why::failed, "Chrome went away"));
  // `symlink_status` looks at the entry itself, so even a link that points nowhere would count as
  // still being there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bridge->socketPath())));
  EXPECT_FALSE(bridge->connected());
  EXPECT_EQ(extension->host().wait(), 0);

  bridge->start();  // listens again
  auto again = connect();
  sync(*again);
}

TEST_F(ChromeBridgeTest, AStopFromACallbackDoesNotWaitForItsOwnThread) {
  std::promise<void> stopped;
  bridge->setOnConnectionChange([&] {
    bridge->stop();  // on the reader's thread, after the hello
    // A promise takes its value only once, so a second run of this callback, for instance for the
    // end that the stop itself brings about, would throw here.
    stopped.set_value();
  });
  FakeExtension extension;
  extension.hello();
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready) << "stop waited for itself";
  EXPECT_FALSE(bridge->connected());
  EXPECT_EQ(extension.host().wait(), 0);
  // The callback refers to the local promise, while the bridge lives on until TearDown, so it has
  // to be taken out before this function returns.
  bridge->setOnConnectionChange(nullptr);
}

// --- Requests and replies ---

TEST_F(ChromeBridgeTest, GivesEachRequestItsOwnReply) {
  auto extension = connect();
  struct Case {
    const char* reply;  // members besides "t" and "id"
    // Exactly one of `result` and `error` is set in each case, and that decides which way the
    // request must end.
    std::optional<JSONValue> result;
    std::optional<std::string> error;
  };
  // A missing result and a null one differ: without the member the caller gets an empty object,
  // while an explicit null stays null. A refusal's text becomes the error's detail unchanged.
  const Case cases[] = {
      {R"({"ok":true,"result":{"frameTree":{"id":"A/B"}}})", JSONValue::parse(R"({"frameTree":{"id":"A/B"}})"), {}},
      {R"({"ok":true})", JSONValue::object(), {}},
      {R"({"ok":true,"result":null})", JSONValue(), {}},
      {R"({"ok":true,"result":[1,"two"]})", JSONValue::parse(R"([1,"two"])"), {}},
      {R"({"ok":false,"error":"No tab with id: 9."})", {}, "No tab with id: 9."},
  };
  for (const Case& c : cases) {
    auto answer = later([&] { return bridge->request(cdp(9, "Page.getLayoutMetrics", JSONValue::object())); });
    const JSONValue command = extension->command();
    JSONValue reply = JSONValue::parse(c.reply);
    reply.asObject()->set("t", "reply");
    reply.asObject()->set("id", *command["id"]);
    extension->send(reply);
    if (c.result) {
      EXPECT_EQ(answer.get(), *c.result) << c.reply;
    } else {
      EXPECT_EQ(errorOf(answer), VerbError(Why::failed, *c.error)) << c.reply;
    }
  }
  // Two at once, answered in the other order.
  auto a = later([&] { return bridge->request(cdp(1, "DOM.focus", JSONValue::object({{"backendNodeId", 1}}))); });
  // Reading this command before the second request starts makes certain which request it belongs
  // to. The replies can then be crossed over, and only the ids can bring them back to the right
  // callers.
  const JSONValue first = extension->command();
  auto b = later([&] { return bridge->request(cdp(2, "DOM.focus", JSONValue::object({{"backendNodeId", 2}}))); });
  const JSONValue second = extension->command();
  extension->reply(second, "b");
  extension->reply(first, "a");
  EXPECT_EQ(a.get(), JSONValue("a"));
  EXPECT_EQ(b.get(), JSONValue("b"));
  EXPECT_EQ(clock->pendingTimers(), 0u) << "answered requests leave no time-out behind";
}

TEST_F(ChromeBridgeTest, NoReplyTimesOutAndALateReplyIsIgnored) {
  auto extension = connect();
  auto silent = later([&] { return bridge->list(); });
  const JSONValue command = extension->command();
  // The time-out is set on the other thread. Advancing the clock before it exists would not count
  // towards it, and the request would then outlast the 30 seconds.
  ASSERT_TRUE(clock->waitForTimers(1));
  // 29 seconds leave the request waiting and one more ends it, which pins the limit at 30 seconds.
  clock->advance(29s);
  EXPECT_TRUE(pending(silent));
  clock->advance(1s);
  EXPECT_EQ(errorOf(silent), VerbError(Why::failed, "Chrome did not answer"));

  // The id of this reply no longer has a request. If it were matched to whatever waits next, the
  // following list would return "late".
  extension->reply(command, "late");
  auto next = later([&] { return bridge->list(); });
  extension->reply(extension->command(), "on time");
  EXPECT_EQ(next.get(), JSONValue("on time"));
  EXPECT_TRUE(bridge->connected());
}

TEST_F(ChromeBridgeTest, DropsWhatIsNotAWellFormedMessage) {
  auto extension = connect();
  auto waiting = later([&] { return bridge->list(); });
  const JSONValue command = extension->command();
  const int64_t id = *command["id"]->asInt();
  extension->sendRaw("not json");
  extension->sendRaw("");
  extension->sendRaw(R"({"t":"ping"})");
  extension->sendRaw(R"({"t":"reply","id":)" + std::to_string(id) + R"(,"ok":false})");  // no error text
  // With id 1 this sends 1.5, which must not be cut down to 1 and taken as the answer. The next
  // line's id is too large for a 64-bit integer and must not match anything either.
  extension->sendRaw(R"({"t":"reply","id":)" + std::to_string(id) + R"(.5,"ok":true})");
  extension->sendRaw(R"({"t":"reply","id":99999999999999999999999,"ok":true})");
  extension->sendRaw(R"({"t":"done","tab":0})");
  extension->reply(command, "answer");
  // Any of the messages above taken for the reply would have ended the request with another result
  // or an error.
  EXPECT_EQ(waiting.get(), JSONValue("answer"));
  EXPECT_TRUE(bridge->connected());
}

TEST_F(ChromeBridgeTest, ACommandThatFailsTheCheckIsNeverSent) {
  auto extension = connect();
  struct Case {
    // These calls run on the test's own thread, since a refused command fails at once. One that
    // was sent would block here with nobody to answer it.
    std::function<void()> call;
    const char* detail;
  };
  const Case cases[] = {
      {[&] { bridge->open("about:blank", std::nullopt, false); }, "bad url"},
      {[&] { bridge->open("https://a.example", std::string(41, 'j'), false); }, "bad job"},
      {[&] { bridge->waitForPerson(3, "", 10); }, "bad wait"},
      {[&] { bridge->close(0); }, "bad tab"},
      {[&] { bridge->request(cdp(3, "Runtime.evaluate", JSONValue::object())); }, "method not allowed"},
      {[&] { bridge->request(cdp(3, "Page.navigate", JSONValue::object({{"url", "file:///etc/passwd"}}))); }, "bad url"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::errorOf(c.call), VerbError(Why::failed, c.detail)) << c.detail;
  }
  // Commands arrive in the order in which they were sent, so a refused one that had slipped
  // through would be read here ahead of the list.
  auto listed = later([&] { return bridge->list(); });
  const JSONValue command = extension->command();
  EXPECT_EQ(*command["cmd"], JSONValue("list")) << "a refused command reached the extension";
  extension->reply(command, JSONValue::object());
  listed.get();
}

// The host reads a whole frame before it writes it to Chrome; Chrome here reads nothing. A first
// large command fills the host's pipe to Chrome; the second then fills the socket and blocks.
class BlockedWriteTest : public ChromeBridgeTest {
 protected:
  std::future<JSONValue> blockedRequest() {
    // Far larger than a pipe's buffer, so one command is enough to stall the host, yet still below
    // the 1 MB that Chrome accepts from a host in one message.
    const JSONValue text = JSONValue::object({{"text", std::string(900'000, 'x')}});
    absorbed = later([this, text] { return bridge->request(cdp(2, "Input.insertText", text)); });
    // The first command's time-out shows that it has been written, so it is the second one that
    // meets the full socket. Starting both at once would leave open which of them blocks.
    EXPECT_TRUE(clock->waitForTimers(1)) << "the first command was not written";
    return later([this, text] { return bridge->request(cdp(2, "Input.insertText", text)); });
  }
  std::future<JSONValue> absorbed;
};

TEST_F(BlockedWriteTest, AWriteThatBlocksIsBoundedAndEndsTheConnection) {
  // The old bridge must let go of the socket path before another one with the short write limit
  // listens on it.
  bridge->stop();
  bridge = make(200ms);
  bridge->start();
  auto extension = connect();
  auto stuck = blockedRequest();
  // The clock is not advanced, so the request's own time-out cannot be what ends it; only the 200
  // ms write limit can.
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(errorOf(stuck), VerbError(Why::failed, "Chrome went away"));
  // The torn stream is not used again: the connection ends, and what waited on it fails.
  EXPECT_EQ(errorOf(absorbed), VerbError(Why::failed, "Chrome went away"));
  EXPECT_TRUE(eventually([&] { return !bridge->connected(); }));
}

TEST_F(BlockedWriteTest, StopWakesABlockedWrite) {
  auto extension = connect();
  auto stuck = blockedRequest();
  // Shows that the write really is blocked before the stop. The fixture's limit of 10 seconds is
  // still far off.
  EXPECT_EQ(stuck.wait_for(300ms), std::future_status::timeout);
  const auto begin = std::chrono::steady_clock::now();
  bridge->stop();
  EXPECT_EQ(errorOf(stuck), VerbError(Why::failed, "Chrome went away"));
  EXPECT_EQ(errorOf(absorbed), VerbError(Why::failed, "Chrome went away"));
  // About 9.7 seconds of the write limit were left when the stop began, so finishing within 5
  // shows that the stop woke the writer and not the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

// --- Tabs and pages ---

TEST_F(ChromeBridgeTest, OpensATabAndReadsItsNumber) {
  auto extension = connect();
  struct Case {
    std::optional<std::string> job;
    bool readOnly;
    const char* sent;    // the command without its id
    const char* result;  // the extension's result
    std::optional<int64_t> tab;
  };
  // A job that is absent and a false `readOnly` are left out of the command. A fractional tab
  // number loses its fraction, so 12.9 gives 12, while a missing number, a string or one beyond
  // the 64-bit range such as 1e300 gives "no tab".
  const Case cases[] = {
      {"Find a lamp", true, R"({"cmd":"open","url":"https://a.example/x","job":"Find a lamp","readOnly":true})",
       R"({"tab":12})", 12},
      {std::nullopt, false, R"({"cmd":"open","url":"https://a.example/x"})", R"({"tab":12.9,"windowId":1})", 12},
      {std::nullopt, false, R"({"cmd":"open","url":"https://a.example/x"})", R"({})", std::nullopt},
      {std::nullopt, false, R"({"cmd":"open","url":"https://a.example/x"})", R"({"tab":"12"})", std::nullopt},
      {std::nullopt, false, R"({"cmd":"open","url":"https://a.example/x"})", R"({"tab":1e300})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto opened = later([&] { return bridge->open("https://a.example/x", c.job, c.readOnly); });
    JSONValue command = extension->command();
    extension->reply(command, JSONValue::parse(c.result));
    // Taken out only after the reply, which needs it. The comparison then does not depend on how
    // many requests came before.
    command.asObject()->erase("id");
    EXPECT_EQ(command, JSONValue::parse(c.sent));
    if (c.tab) {
      EXPECT_EQ(opened.get(), *c.tab) << c.result;
    } else {
      EXPECT_EQ(errorOf(opened), VerbError(Why::failed, "no tab")) << c.result;
    }
  }
}

TEST_F(ChromeBridgeTest, KeepsOnePagePerTabUntilClosedOrDetached) {
  auto extension = connect();
  std::vector<std::pair<int64_t, std::string>> detached;
  bridge->setOnDetached([&](int64_t tab, const std::string& reason) { detached.emplace_back(tab, reason); });
  auto page = bridge->page(4);
  EXPECT_EQ(bridge->page(4), page);
  EXPECT_NE(bridge->page(5), page);

  auto refused = later([&] { bridge->close(4); });
  extension->refuse(extension->command(), "No tab with id: 4.");
  EXPECT_EQ(errorOf(refused).detail(), "No tab with id: 4.");
  EXPECT_EQ(bridge->page(4), page) << "a failed close keeps the page";

  auto closed = later([&] { bridge->close(4); });
  JSONValue command = extension->answerNext();
  closed.get();
  command.asObject()->erase("id");
  EXPECT_EQ(command, JSONValue::parse(R"({"cmd":"close","tab":4})"));
  auto reopened = bridge->page(4);
  EXPECT_NE(reopened, page);

  extension->send(JSONValue::object({{"t", "detached"}, {"tab", 4}, {"reason", "canceled_by_user"}}));
  // The detach is only known to have been handled once this returns, and until then neither the
  // page nor the recorded list may be relied on.
  sync(*extension);
  EXPECT_NE(bridge->page(4), reopened);
  EXPECT_EQ(detached, (std::vector<std::pair<int64_t, std::string>>{{4, "canceled_by_user"}}));
}

TEST_F(ChromeBridgeTest, APagesCallsTravelAsCdpCommandsForItsTab) {
  auto extension = connect();
  auto page = bridge->page(6);
  auto pressed = later([&] { page->key("Enter"); });
  std::vector<JSONValue> sent;
  // One key press takes more than one command, and the test does not fix how many. It answers
  // whatever comes until the call returns, and the short limit lets it look at the future between
  // commands.
  while (pending(pressed)) {
    if (std::optional<JSONValue> command = extension->next(200ms)) {
      extension->reply(*command, JSONValue::object());
      sent.push_back(*command);
    }
  }
  pressed.get();
  ASSERT_FALSE(sent.empty());
  for (const JSONValue& command : sent) {
    EXPECT_EQ(*command["cmd"], JSONValue("cdp"));
    EXPECT_EQ(*command["tab"], JSONValue(6));
    EXPECT_EQ(*command["method"], JSONValue("Input.dispatchKeyEvent"));
    EXPECT_EQ(*(*command["params"])["key"], JSONValue("Enter")) << command.write();
  }

  // The page holds the bridge weakly: without it, its calls fail.
  std::weak_ptr<ChromeBridge> weak = bridge;
  bridge->stop();
  bridge.reset();
  // Polled because another thread may still hold a reference for a moment. The page is kept alive
  // here, so this also fails if the page owns the bridge.
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_EQ(testing::errorOf([&] { page->key("Enter"); }), VerbError(Why::failed, "chrome_not_connected"));
}

TEST_F(ChromeBridgeTest, ADownloadIsReportedOnceToItsTabsPage) {
  auto extension = connect();
  auto page = bridge->page(7);
  extension->send(JSONValue::object({{"t", "download"}, {"tab", 7}}));
  // Two reports before anyone asks leave a single mark: the first take clears it and the second
  // finds nothing.
  extension->send(JSONValue::object({{"t", "download"}, {"tab", 7}}));
  extension->send(JSONValue::object({{"t", "download"}, {"tab", 8}}));
  sync(*extension);
  EXPECT_TRUE(page->takeDownload());
  EXPECT_FALSE(page->takeDownload());
  // This tab had no page when its report came, and the report is still there for the page that is
  // asked for later.
  EXPECT_TRUE(bridge->page(8)->takeDownload());
}

// A tab's dialog, passed on by the extension, stops that tab's page at once: the DevTools call
// under way fails with the dialog's text, and so does the next one, before anything is sent.
// Another tab goes on; the dialog's end lets the page act again.
TEST_F(ChromeBridgeTest, ADialogEventStopsItsTabsPageAtOnce) {
  auto extension = connect();
  auto page = bridge->page(3);
  auto other = bridge->page(4);
  auto pressed = later([&] { page->key("Enter"); });
  // Read before the other tab's key press starts, so that `stuck` is surely tab 3's command and
  // `going` tab 4's.
  const JSONValue stuck = extension->command();
  auto elsewhere = later([&] { other->key("Tab"); });
  const JSONValue going = extension->command();
  const auto event = [&](const char* method, JSONValue params) {
    extension->send(JSONValue::object({{"t", "event"}, {"tab", 3}, {"method", method}, {"params", std::move(params)}}));
  };
  event("Page.javascriptDialogOpening", JSONValue::object({{"type", "confirm"}, {"message", "Leave?"}}));
  const VerbError shown(Why::failed, "dialog: confirm \"Leave?\"");
  EXPECT_EQ(errorOf(pressed), shown);
  // Called directly and not through `later`, since it must fail without waiting for an answer.
  EXPECT_EQ(errorOf([&] { page->look(false); }), shown);
  EXPECT_FALSE(extension->next(200ms)) << "a call reached the stopped tab";
  EXPECT_TRUE(pending(elsewhere)) << "a dialog in one tab stopped another";
  extension->reply(going, JSONValue::object());
  extension->reply(extension->command(), JSONValue::object());  // the Tab's key-up
  elsewhere.get();
  extension->reply(stuck, JSONValue::object());  // a late answer finds nothing waiting

  event("Page.javascriptDialogClosed", JSONValue::object({{"result", true}}));
  // The page learns of the dialog's end on the reader's thread, so the event must have been
  // handled before its state is read.
  sync(*extension);
  EXPECT_FALSE(page->dialogRefusal());
  // Events of other kinds, and of tabs nobody drives, change nothing.
  extension->send(JSONValue::object({{"t", "event"}, {"tab", 3}, {"method", "Page.frameNavigated"}}));
  extension->send(JSONValue::object({{"t", "event"}, {"tab", 9}, {"method", "Page.javascriptDialogOpening"}}));
  sync(*extension);
  EXPECT_FALSE(page->dialogRefusal());
  auto again = later([&] { page->key("Enter"); });
  while (pending(again)) {
    // The key press sends its commands again and succeeds, which shows that neither the dialog's
    // end nor the ignored events left the page stopped.
    if (std::optional<JSONValue> command = extension->next(200ms)) extension->reply(*command, JSONValue::object());
  }
  again.get();
}

// --- Waiting for the person ---

class PersonWaitTest : public ChromeBridgeTest {
 protected:
  void SetUp() override {
    // The base class makes and starts the bridge that the two lines below need.
    ChromeBridgeTest::SetUp();
    extension = connect();
    bridge->setOnDone([this](int64_t tab) { doneTabs.push_back(tab); });
  }

  // Starts a wait, answers its "wait" command and returns once the wait runs: its time-out is
  // the one timer more than before once the "wait" command's own has been cancelled.
  std::future<bool> startWait(int64_t tab, const std::string& text, double seconds) {
    // Counted before the wait starts, since other waits may already hold timers. With one running,
    // the count goes from 1 to 2 for the command, back to 1 when it is answered, and to 2 again
    // for the wait itself.
    const size_t timers = clock->pendingTimers();
    auto waited = later([=, this] { return bridge->waitForPerson(tab, text, seconds); });
    lastWait = extension->command();
    EXPECT_TRUE(clock->waitForTimers(timers + 1));  // the command's own time-out
    extension->reply(lastWait, JSONValue::object());
    // Makes sure that the answer has cancelled the command's time-out. Without this the next check
    // could be met by that old timer, and a test would advance the clock before the wait's own
    // timer existed.
    sync(*extension);
    EXPECT_TRUE(clock->waitForTimers(timers + 1));  // the wait's
    return waited;
  }
  // Answers the "resume" that ends a wait and gives it.
  JSONValue answerResume() { return extension->answerNext(); }

  std::unique_ptr<FakeExtension> extension;
  JSONValue lastWait;
  std::vector<int64_t> doneTabs;
};

TEST_F(PersonWaitTest, DoneInTimeGivesTrueThenResumes) {
  auto waited = startWait(3, "Sign in, then say done", 600);
  EXPECT_EQ(*lastWait["cmd"], JSONValue("wait"));
  EXPECT_EQ(*lastWait["tab"], JSONValue(3));
  EXPECT_EQ(*lastWait["text"], JSONValue("Sign in, then say done"));
  extension->send(JSONValue::object({{"t", "done"}, {"tab", 3}}));
  // The wait sends its "resume" before it returns, so this must be answered before `get`, or both
  // sides would wait for each other.
  const JSONValue resume = answerResume();
  EXPECT_EQ(*resume["cmd"], JSONValue("resume"));
  EXPECT_EQ(*resume["tab"], JSONValue(3));
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(doneTabs, std::vector<int64_t>{3});
}

TEST_F(PersonWaitTest, TimeOutGivesFalseThenResumesAndIgnoresItsFailure) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "e\xCC\x81";  // e and a combining accent: one character
  auto waited = startWait(3, text, 10);
  // Each character takes 3 bytes, one for the letter and two for the accent, so 160 of the 200
  // characters are 480 of the 600 bytes. Counting bytes or code points would cut the text
  // elsewhere.
  EXPECT_EQ(*lastWait["text"], JSONValue(text.substr(0, 3 * 160))) << "the first 160 characters";
  clock->advance(9s);
  EXPECT_TRUE(pending(waited));
  clock->advance(1s);
  const JSONValue resume = extension->command();
  EXPECT_EQ(*resume["cmd"], JSONValue("resume"));
  // The tab may be gone by the time the wait ends. The refusal must not replace the wait's result,
  // so the caller still gets false and no error.
  extension->refuse(resume, "No tab with id: 3.");
  EXPECT_FALSE(waited.get());
}

TEST_F(PersonWaitTest, TheFirstTimeOutEndsEveryWaitOnItsTab) {
  // Its "resume" takes the prompt away, so the longer wait must not go on without one.
  auto shortWait = startWait(3, "short", 10);
  auto longWait = startWait(3, "long", 60);
  auto otherTab = startWait(4, "other", 60);
  clock->advance(10s);
  // Both waits on tab 3 have ended and each sends its own "resume", so two have to be answered.
  answerResume();
  answerResume();
  EXPECT_FALSE(shortWait.get());
  EXPECT_FALSE(longWait.get());
  EXPECT_TRUE(pending(otherTab));
  extension->send(JSONValue::object({{"t", "done"}, {"tab", 4}}));
  answerResume();
  EXPECT_TRUE(otherTab.get());

  // A wait that began after the earlier ones ended keeps its own time: their timers are gone.
  auto later60 = startWait(3, "again", 60);
  // This wait began at 10 seconds, so the clock now reads 60, which is when the earlier "long"
  // wait would have run out. Had its timer been left behind, it would end this wait 10 seconds
  // early.
  clock->advance(50s);
  EXPECT_TRUE(pending(later60));
  clock->advance(10s);
  answerResume();
  EXPECT_FALSE(later60.get());
}

TEST_F(PersonWaitTest, DoneEndsEveryWaitOnItsTabOnly) {
  auto a = startWait(3, "a", 60);
  auto b = startWait(3, "b", 60);
  auto other = startWait(4, "other", 60);
  extension->send(JSONValue::object({{"t", "done"}, {"tab", 3}}));
  // One "done" ends both waits, but each still sends a "resume" of its own.
  answerResume();
  answerResume();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(pending(other));
  // Tab 4's wait ends by its own time-out and gives false, which shows that the "done" for tab 3
  // did not touch it.
  clock->advance(60s);
  answerResume();
  EXPECT_FALSE(other.get());
}

}  // namespace
}  // namespace vesk
