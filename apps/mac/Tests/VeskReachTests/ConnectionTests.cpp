#include "VeskReach/Connection/Connection.hpp"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "VeskReach/DeviceKey.hpp"
#include "Platform/Encoding.hpp"
#include "Platform/Defaults.hpp"
#include "TestSupport/Eventually.hpp"
#include "TestSupport/LoopbackWebSocketServer.hpp"
#include "VeskReach/Pairing.hpp"
#include "VeskReach/Settings.hpp"
#include "VeskReach/Verbs/AskRunner.hpp"
#include "VeskReach/Verbs/SourceStatus.hpp"
#include "VeskReach/Verbs/VerbRegistry.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// A socket whose far side the test plays: it delivers frames, ends the connection with a
// reason or a refused upgrade, and records what the agent sent.
class ScriptedSocket final : public SocketTransport {
 public:
  void open(const SocketRequest& request) override {
    std::lock_guard lock(mutex_);
    request_ = request;
  }
  Future<std::string> receive() override {
    std::lock_guard lock(mutex_);
    if (!incoming_.empty()) {
      auto text = std::move(incoming_.front());
      incoming_.pop_front();
      return makeReadyFuture(std::move(text));
    }
    pending_ = std::make_shared<Promise<std::string>>();
    if (ended_) failPending();
    return pending_->future();
  }
  Future<void> send(std::string text) override {
    std::lock_guard lock(mutex_);
    Promise<void> p;
    if (ended_) {
      p.setException(std::make_exception_ptr(SocketError("closed")));
    } else {
      sent_.push_back(std::move(text));
      if (holding_) {
        held_.push_back(p);
      } else {
        p.set();
      }
    }
    return p.future();
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closedByAgent_ = true;
    if (closeHeld_) return;
    ended_ = true;
    failPending();
  }
  std::optional<std::string> closeReason() const override {
    std::lock_guard lock(mutex_);
    return reason_;
  }
  std::optional<int> upgradeStatus() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }

  // The service's side.
  void deliver(std::string text) {
    std::lock_guard lock(mutex_);
    if (pending_) {
      auto p = std::exchange(pending_, nullptr);
      p->set(std::move(text));
    } else {
      incoming_.push_back(std::move(text));
    }
  }
  void end(std::optional<std::string> reason = std::nullopt, std::optional<int> status = 101) {
    std::lock_guard lock(mutex_);
    reason_ = std::move(reason);
    status_ = status;
    ended_ = true;
    failPending();
  }
  // The agent's close leaves the socket open, as a transport does while it waits for the
  // service's side of the closing handshake.
  void holdClose() {
    std::lock_guard lock(mutex_);
    closeHeld_ = true;
  }
  // Sends stay in flight until released.
  void holdSends() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void releaseSends() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    for (auto& p : held_) p.set();
    held_.clear();
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool closedByAgent() const {
    std::lock_guard lock(mutex_);
    return closedByAgent_;
  }
  SocketRequest request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void failPending() {
    if (pending_) std::exchange(pending_, nullptr)->setException(std::make_exception_ptr(SocketError("ended")));
  }

  mutable std::mutex mutex_;
  SocketRequest request_;
  std::deque<std::string> incoming_;
  std::shared_ptr<Promise<std::string>> pending_;
  std::vector<std::string> sent_;
  std::optional<std::string> reason_;
  std::optional<int> status_;
  bool ended_ = false;
  bool closedByAgent_ = false;
  bool closeHeld_ = false;
  bool holding_ = false;
  std::vector<Promise<void>> held_;
};

class SharedStatus final : public SourceStatus {
 public:
  SourceState state(Source s) const override {
    std::lock_guard lock(mutex_);
    auto it = states.find(s);
    return it == states.end() ? SourceState::on : it->second;
  }
  std::optional<WallTime> pausedUntil() const override {
    std::lock_guard lock(mutex_);
    return paused;
  }
  mutable std::mutex mutex_;
  std::map<Source, SourceState> states;
  std::optional<WallTime> paused;
};

bool waitOnMain(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  return testing::eventually(
      [&] {
        bool met = false;
        MainQueue::shared().runSync([&] { met = condition(); });
        return met;
      },
      limit);
}

void flush() {
  for (int i = 0; i < 3; ++i) MainQueue::shared().runSync([] {});
}

std::string challenge(const std::string& nonce = "n-1") { return R"({"t":"challenge","nonce":")" + nonce + "\"}"; }

// One agent side: connection, its parts and the sockets it made, on a virtual clock.
struct Harness {
  explicit Harness(std::string baseURL = "https://svc.example/", bool paired = true) {
    keys = std::make_shared<MemoryStore>();
    signer = DeviceKey::loadOrCreate(*keys, false);
    if (paired) keys->set("dev-token", Pairing::deviceTokenKey);
    pairing = std::make_shared<Pairing>(baseURL, signer, keys, "1.0", nullptr);
    settings = std::make_shared<Settings>(std::make_shared<platform::MemoryDefaultsStore>());
    registry->registerVerbs({Verb{.name = "echo", .run = [](const JSONValue& args) {
                                    return VerbOutput{.result = args, .summary = "Echoed"};
                                  }}});
    runner = std::make_shared<AskRunner>(registry, status, nullptr, 500, clock);
    connection = Connection::make({.baseURL = baseURL,
                                   .pairing = pairing,
                                   .signer = signer,
                                   .settings = settings,
                                   .status = status,
                                   .registry = registry,
                                   .runner = runner,
                                   .app = "1.0",
                                   .makeSocket = [this] { return makeSocket(); },
                                   .clock = clock,
                                   .jitter = [] { return 0.0; }});
    MainQueue::shared().runSync([&] {
      connection->onConnectedChange = [this](bool live) {
        std::lock_guard lock(mutex);
        connectedChanges.push_back(live);
      };
      connection->onRevoked = [this] { ++revoked; };
    });
  }
  ~Harness() {
    MainQueue::shared().runSync([&] { connection->stop(); });
    flush();
  }

  std::shared_ptr<SocketTransport> makeSocket() {
    std::lock_guard lock(mutex);
    sockets.push_back(std::make_shared<ScriptedSocket>());
    return sockets.back();
  }
  size_t socketCount() {
    std::lock_guard lock(mutex);
    return sockets.size();
  }
  std::shared_ptr<ScriptedSocket> socket(size_t i) {
    EXPECT_TRUE(waitOnMain([&] { return socketCount() > i; })) << "socket " << i << " never made";
    std::lock_guard lock(mutex);
    return sockets.at(i);
  }
  void start() { MainQueue::shared().runSync([&] { connection->start(); }); }
  void stop() { MainQueue::shared().runSync([&] { connection->stop(); }); }
  ConnectionState state() { return connection->state().get(); }

  // Plays the service through challenge and hello; returns the session's socket.
  std::shared_ptr<ScriptedSocket> goLive(size_t i) {
    auto s = socket(i);
    s->deliver(challenge());
    EXPECT_TRUE(waitOnMain([&] { return s->sent().size() >= 2; }));  // hello and state
    return s;
  }

  // Waits until `n` sessions have ended and the back-off wait (the only timer left) is armed.
  void waitForBackoff(size_t n) {
    EXPECT_TRUE(waitOnMain([&] {
      std::lock_guard lock(mutex);
      return static_cast<size_t>(std::count(connectedChanges.begin(), connectedChanges.end(), false)) >= n &&
             clock->pendingTimers() == 1;
    })) << "no back-off after session " << n;
  }

  // Advances virtual time by `d` and lets the main queue catch up.
  void advance(Duration d) {
    clock->advance(d);
    flush();
  }

  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<MemoryStore> keys;
  std::shared_ptr<const Signer> signer;
  std::shared_ptr<Pairing> pairing;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  std::shared_ptr<VerbRegistry> registry = std::make_shared<VerbRegistry>();
  std::shared_ptr<AskRunner> runner;
  std::shared_ptr<Connection> connection;

  std::mutex mutex;
  std::vector<std::shared_ptr<ScriptedSocket>> sockets;
  std::vector<bool> connectedChanges;
  std::atomic<int> revoked{0};
};

TEST(ConnectionState, StartsWaitingWithoutLastConnectedTime) {
  Harness h;
  EXPECT_EQ(h.state(), ConnectionState::of(Kind::waiting));
  EXPECT_EQ(h.connection->lastConnected().get(), std::nullopt);
}

TEST(ConnectionState, RecomputeFollowsItsOrder) {
  Harness h;
  h.start();
  h.goLive(0);
  EXPECT_EQ(h.state(), ConnectionState::of(Kind::connected));

  auto recomputeWith = [&](std::map<Source, SourceState> states, std::optional<WallTime> paused) {
    {
      std::lock_guard lock(h.status->mutex_);
      h.status->states = std::move(states);
      h.status->paused = paused;
    }
    MainQueue::shared().runSync([&] { h.connection->refresh(); });
    flush();
    return h.state();
  };
  EXPECT_EQ(recomputeWith({{Source::notes, SourceState::denied}, {Source::agents, SourceState::denied}}, std::nullopt),
            ConnectionState::because(NeedsYou::denied(Source::notes)));
  EXPECT_EQ(recomputeWith({{Source::files, SourceState::denied}}, h.clock->wallNow() + 1h),
            ConnectionState::of(Kind::paused));
  EXPECT_EQ(recomputeWith({}, h.clock->wallNow() - 1h), ConnectionState::of(Kind::connected));
}

TEST(ConnectionState, UnpairedUnlessAReasonIsStored) {
  Harness h("https://svc.example/", false);
  MainQueue::shared().runSync([&] { h.connection->refresh(); });
  flush();
  EXPECT_EQ(h.state(), ConnectionState::because(NeedsYou::of(NeedsYou::Kind::unpaired)));
  h.start();  // no token: the loop ends at once
  EXPECT_EQ(h.socketCount(), 0u);
  EXPECT_EQ(h.state(), ConnectionState::because(NeedsYou::of(NeedsYou::Kind::unpaired)));
}

TEST(ConnectionState, SettingsChangeWhileNotLiveSendsNothingAndSendFailsAfterStop) {
  Harness h;
  h.start();
  auto s = h.goLive(0);
  h.stop();
  Future<void> sent;
  MainQueue::shared().runSync([&] { sent = h.connection->send(ClientMessage(Ping{})); });
  try {
    sent.get();
    FAIL() << "sent while stopped";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(e.kind(), ConnectionError::Kind::notConnected);
  }
  auto before = s->sent().size();
  h.settings->setOn(Source::notes, false);
  flush();
  EXPECT_EQ(s->sent().size(), before);
}

TEST(ConnectionSession, SocketURLFollowsTheBaseScheme) {
  struct Case {
    std::string base;
    std::optional<std::string> url;
  };
  for (const Case& c : {Case{"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/v1/mac/socket"},
                        Case{"https://svc.example", "wss://svc.example/v1/mac/socket"},
                        Case{"https://svc.example/api/", "wss://svc.example/api/v1/mac/socket"},
                        Case{"ftp://svc.example/", "wss://svc.example/v1/mac/socket"},
                        Case{"svc.example", std::nullopt}}) {
    Harness h(c.base);
    EXPECT_EQ(h.connection->socketURL(), c.url) << c.base;
  }
}

TEST(ConnectionSession, HelloThenStateThenAsksAnsweredAndPingsPonged) {
  Harness h;
  MainQueue::shared().runSync([&] { h.connection->driveSwitches = [] { return std::map<std::string, bool>{{"apps", true}}; }; });
  h.start();
  auto s = h.socket(0);
  EXPECT_EQ(s->request().url, "wss://svc.example/v1/mac/socket");
  ASSERT_EQ(s->request().headers.size(), 1u);
  EXPECT_EQ(s->request().headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer dev-token"}));
  EXPECT_EQ(s->request().timeout, Duration(60s));

  s->deliver(challenge("abc"));
  ASSERT_TRUE(waitOnMain([&] { return s->sent().size() >= 2; }));
  auto hello = JSONValue::parse(s->sent()[0]);
  EXPECT_EQ(*hello["t"], JSONValue("hello"));
  EXPECT_EQ(*hello["app"], JSONValue("1.0"));
  EXPECT_EQ(*hello["verbs"], JSONValue::array({"echo"}));
  EXPECT_EQ(*(*hello["drive"])["apps"], JSONValue(true));
  EXPECT_EQ(*JSONValue::parse(s->sent()[1])["t"], JSONValue("state"));
  EXPECT_EQ(h.state(), ConnectionState::of(Kind::connected));
  EXPECT_EQ(h.connection->lastConnected().get(), h.clock->wallNow());

  s->deliver(R"({"t":"ask","id":"a1","verb":"echo","args":{"x":1}})");
  s->deliver("not json");
  s->deliver(R"({"t":"ping"})");
  ASSERT_TRUE(waitOnMain([&] { return s->sent().size() >= 4; }));
  std::vector<std::string> kinds;
  for (size_t i = 2; i < s->sent().size(); ++i) kinds.push_back(*JSONValue::parse(s->sent()[i])["t"]->asString());
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"done", "pong"}));
}

TEST(ConnectionSession, FirstFrameOtherThanChallengeEndsTheSession) {
  Harness h;
  h.start();
  h.socket(0)->deliver(R"({"t":"ping"})");
  EXPECT_TRUE(waitOnMain([&] { return h.socket(0)->closedByAgent(); }));
  EXPECT_TRUE(h.socket(0)->sent().empty());
  EXPECT_EQ(h.state(), ConnectionState::of(Kind::waiting));
  h.advance(1s);
  h.socket(1);  // reconnects after the first back-off
}

// A service that upgrades and never sends the challenge gets as long as the upgrade, then the
// attempt fails and the loop backs off as after any failed attempt.
TEST(ConnectionSession, AServiceThatNeverChallengesIsLeftAfterAMinute) {
  Harness h;
  h.start();
  auto s = h.socket(0);
  h.advance(60s - 1ms);
  EXPECT_FALSE(s->closedByAgent());
  h.advance(1ms);
  EXPECT_TRUE(waitOnMain([&] { return s->closedByAgent(); }));
  h.waitForBackoff(1);
  h.advance(1s);
  h.socket(1);
}

// The minute runs out after the challenge came but before the session has read it: the
// challenge is answered and the session stays.
TEST(ConnectionSession, AChallengeThatCameInTimeOutlivesTheMinute) {
  Harness h;
  h.start();
  auto s = h.socket(0);
  s->deliver(challenge());
  h.advance(60s);
  EXPECT_TRUE(waitOnMain([&] { return s->sent().size() >= 2; }));  // hello and state
  EXPECT_FALSE(s->closedByAgent());
  EXPECT_EQ(h.state(), ConnectionState::of(Kind::connected));
}

// Each session ends at once; the waits between attempts grow to a minute.
TEST(ConnectionBackoff, WaitsDoubleUpToAMinute) {
  Harness h;
  h.start();
  size_t made = 1;
  for (int seconds : {1, 2, 4, 8, 16, 32, 60, 60}) {
    h.socket(made - 1)->end();
    h.waitForBackoff(made);
    h.advance(Duration(std::chrono::seconds(seconds)) - 1ms);
    EXPECT_EQ(h.socketCount(), made) << "reconnected before " << seconds << " s";
    h.advance(1ms);
    h.socket(made);
    ++made;
  }
}

TEST(ConnectionBackoff, AMinuteFloorAfterPlanAndOldApp) {
  for (std::string reason : {"plan", "old_app"}) {
    Harness h;
    int oldApp = 0;
    MainQueue::shared().runSync([&] { h.connection->onOldApp = [&] { ++oldApp; }; });
    h.start();
    h.goLive(0)->end(reason);
    h.waitForBackoff(1);
    EXPECT_EQ(h.state(), ConnectionState::because(NeedsYou::of(reason == "plan" ? NeedsYou::Kind::plan : NeedsYou::Kind::oldApp)));
    EXPECT_EQ(oldApp, reason == "old_app" ? 1 : 0);
    h.advance(59s);
    EXPECT_EQ(h.socketCount(), 1u);
    h.advance(1s);
    h.goLive(1);
    EXPECT_EQ(h.state(), ConnectionState::of(Kind::connected));
  }
}

TEST(ConnectionBackoff, ASessionLongerThanTenSecondsResetsTheCounter) {
  struct Case {
    Duration lasted;
    Duration nextWait;
  };
  // Two quick failures first make the next wait 4 s unless the third session resets it.
  for (const Case& c : {Case{10500ms, 1s}, Case{10s, 4s}}) {
    Harness h;
    h.start();
    h.socket(0)->end();
    h.waitForBackoff(1);
    h.advance(1s);
    h.socket(1)->end();
    h.waitForBackoff(2);
    h.advance(2s);
    auto third = h.goLive(2);
    h.advance(c.lasted);
    third->end();
    h.waitForBackoff(3);
    h.advance(c.nextWait - 1ms);
    EXPECT_EQ(h.socketCount(), 3u);
    h.advance(1ms);
    h.socket(3);
  }
}

TEST(ConnectionBackoff, RefusedUpgradeRevokesAndEndsTheLoop) {
  Harness h;
  h.start();
  h.socket(0)->end(std::nullopt, 401);
  ASSERT_TRUE(waitOnMain([&] { return h.revoked.load() == 1; }));
  EXPECT_EQ(h.state(), ConnectionState::because(NeedsYou::of(NeedsYou::Kind::revoked)));
  h.advance(120s);
  EXPECT_EQ(h.socketCount(), 1u);
  h.start();  // a later start runs the loop again
  h.socket(1);
}

TEST(ConnectionBackoff, StopDuringTheWaitEndsTheLoop) {
  Harness h;
  h.start();
  h.socket(0)->end();
  h.waitForBackoff(1);
  h.stop();
  h.advance(10min);
  EXPECT_EQ(h.socketCount(), 1u);
  EXPECT_EQ(h.state(), ConnectionState::of(Kind::waiting));
}

TEST(ConnectionKeepalive, PingsEveryThirtySecondsAndClosesAfterSilence) {
  Harness h;
  h.start();
  auto s = h.goLive(0);
  auto pings = [&] {
    int n = 0;
    for (auto& text : s->sent()) n += text == R"({"t":"ping"})";
    return n;
  };
  h.advance(30s);
  EXPECT_TRUE(waitOnMain([&] { return pings() == 1; }));
  s->deliver(R"({"t":"pong"})");  // heard from the service at 30 s
  flush();
  h.advance(30s);
  h.advance(30s);
  EXPECT_EQ(pings(), 3);
  EXPECT_FALSE(s->closedByAgent());  // 60 s of silence so far
  h.advance(30s);                    // 90 s: more than 66 s
  EXPECT_TRUE(waitOnMain([&] { return s->closedByAgent(); }));
  EXPECT_EQ(pings(), 3);
}

// A session that opens long after the last frame of an earlier one is not cut off by the
// first keepalive check.
TEST(ConnectionKeepalive, SilenceIsMeasuredFromTheHello) {
  Harness h;
  h.start();
  h.socket(0)->end();  // never live
  h.waitForBackoff(1);
  h.advance(1s);
  h.socket(1);
  h.advance(59s);  // the challenge comes just inside the minute it is waited for
  auto s = h.goLive(1);
  h.advance(30s);
  EXPECT_FALSE(s->closedByAgent());
  EXPECT_TRUE(waitOnMain([&] { return s->sent().size() == 3; }));  // hello, state, ping
}

// A stopped session whose socket is still closing keeps no keepalive on the session after it.
TEST(ConnectionKeepalive, AStoppedSessionsKeepaliveLeavesTheNextOneAlone) {
  Harness h;
  h.start();
  auto old = h.goLive(0);
  old->holdClose();
  MainQueue::shared().runSync([&] {
    h.connection->stop();
    h.connection->start();
  });
  auto fresh = h.goLive(1);
  const size_t oldSent = old->sent().size();
  h.advance(30s);
  ASSERT_TRUE(waitOnMain([&] { return fresh->sent().size() >= 3; }));
  flush();
  EXPECT_EQ(fresh->sent(), (std::vector<std::string>{fresh->sent()[0], fresh->sent()[1], R"({"t":"ping"})"}));
  EXPECT_EQ(old->sent().size(), oldSent);
  old->end();  // the closing handshake ends at last, and the stopped loop with it
  flush();
}

// The keepalive is armed before anything tells that the session is live: a clock moved on past
// the silence at that very moment (by an observer of the state, or of the link) ends the session.
TEST(ConnectionKeepalive, TimeMovedOnAsTheSessionGoesLiveCountsTowardsTheSilence) {
  enum class Hook { state, connectedChange };
  for (Hook hook : {Hook::state, Hook::connectedChange}) {
    SCOPED_TRACE(hook == Hook::state ? "the state turns connected" : "the link is told it is up");
    Harness h;
    auto moved = std::make_shared<std::atomic<bool>>(false);
    auto moveOn = [clock = h.clock, moved] {
      if (!moved->exchange(true)) clock->advance(91s);
    };
    Subscription watch;
    MainQueue::shared().runSync([&] {
      if (hook == Hook::state) {
        watch = h.connection->state().subscribe([moveOn](const ConnectionState& state) {
          if (state.kind == Kind::connected) moveOn();
        });
      } else {
        h.connection->onConnectedChange = [moveOn](bool live) {
          if (live) moveOn();
        };
      }
    });
    h.start();
    auto s = h.goLive(0);
    ASSERT_TRUE(moved->load());
    EXPECT_TRUE(waitOnMain([&] { return s->closedByAgent(); })) << "91 s of silence did not end the session";
  }
}

// The back-off is armed before anything tells of the session's end: a clock moved on at that
// very moment (by an observer of the state, or of the link) starts the next attempt.
TEST(ConnectionBackoff, TimeMovedOnAsTheEndIsToldCountsTowardsTheWait) {
  enum class Hook { state, connectedChange };
  struct Case {
    const char* name;
    Hook hook;
    std::optional<std::string> reason;
  };
  const Case cases[] = {{"the state turns waiting", Hook::state, std::nullopt},
                        {"the state turns needsYou(plan)", Hook::state, "plan"},
                        {"the link is told it is down", Hook::connectedChange, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start();
    auto s = h.goLive(0);
    auto moved = std::make_shared<std::atomic<bool>>(false);
    auto moveOn = [clock = h.clock, moved] {
      if (!moved->exchange(true)) clock->advance(61s);
    };
    Subscription watch;
    MainQueue::shared().runSync([&] {
      if (c.hook == Hook::state) {
        watch = h.connection->state().subscribe([moveOn](const ConnectionState& state) {
          if (state.kind != Kind::connected) moveOn();
        });
      } else {
        h.connection->onConnectedChange = [moveOn](bool live) {
          if (!live) moveOn();
        };
      }
    });
    s->end(c.reason);
    ASSERT_TRUE(waitOnMain([&] { return moved->load(); }));
    h.goLive(1);
    EXPECT_EQ(h.state(), ConnectionState::of(Kind::connected));
  }
}

// A loop that was stopped and replaced must not clear the new loop's live session.
TEST(ConnectionLoop, AStoppedLoopLeavesItsSuccessorAlone) {
  Harness h;
  h.start();
  auto old = h.goLive(0);
  MainQueue::shared().runSync([&] {
    h.connection->stop();
    h.connection->start();
  });
  auto fresh = h.goLive(1);
  old->end("plan");  // the old session's ending arrives late
  flush();
  EXPECT_EQ(h.state(), ConnectionState::of(Kind::connected));
  Future<void> sent;
  MainQueue::shared().runSync([&] { sent = h.connection->send(ClientMessage(Ping{})); });
  EXPECT_NO_THROW(sent.get());
}

TEST(ConnectionLoop, ASessionStoppedWhileItsHelloIsWrittenNeverGoesLive) {
  Harness h;
  h.start();
  auto s = h.socket(0);
  s->holdSends();
  s->deliver(challenge());
  ASSERT_TRUE(waitOnMain([&] { return s->sent().size() == 1; }));  // the hello, in flight
  h.stop();
  s->releaseSends();
  flush();
  EXPECT_EQ(s->sent().size(), 1u);  // no state message
  EXPECT_EQ(h.connection->lastConnected().get(), std::nullopt);
  EXPECT_EQ(h.state(), ConnectionState::of(Kind::waiting));
  std::lock_guard lock(h.mutex);
  EXPECT_EQ(std::count(h.connectedChanges.begin(), h.connectedChanges.end(), true), 0);
}

TEST(ConnectionLoop, AnswerOfARunEndingWhileNotLiveIsDropped) {
  Harness h;
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  h.registry->registerVerbs({Verb{.name = "slow", .run = [opened](const JSONValue&) {
                                    opened.wait();
                                    return VerbOutput{.result = JSONValue::object(), .summary = "Slow"};
                                  }}});
  h.start();
  auto s = h.goLive(0);
  s->deliver(R"({"t":"ask","id":"a1","verb":"slow","args":{}})");
  flush();
  s->end();
  h.waitForBackoff(1);
  gate->set_value();
  flush();
  EXPECT_EQ(s->sent().size(), 2u);  // hello and state only
}

// The harness's connection on real sockets to `server`, still on the virtual clock.
void useRealSockets(Harness& h, const testing::LoopbackWebSocketServer& server) {
  MainQueue::shared().runSync([&] {
    auto recordLive = h.connection->onConnectedChange;
    h.connection = Connection::make({.baseURL = server.baseURL(), .pairing = h.pairing, .signer = h.signer,
                                     .settings = h.settings, .status = h.status, .registry = h.registry,
                                     .runner = h.runner, .app = "1.0",
                                     .makeSocket = [] { return makeBeastSocket({}, 100ms); },
                                     .clock = h.clock, .jitter = [] { return 0.0; }});
    h.connection->onConnectedChange = recordLive;
  });
  h.start();
}

// Plays the service through challenge, hello and state, then stops reading; the agent's
// answers to the asks it then sends (a mebibyte each) back up.
std::shared_ptr<testing::WebSocketPeer> goLiveAndStall(testing::LoopbackWebSocketServer& server, int asks) {
  auto peer = server.accept();
  if (!peer) return nullptr;
  peer->sendText(challenge());
  EXPECT_TRUE(peer->receive());  // hello
  peer->pauseReading();
  EXPECT_TRUE(peer->receive());  // state, the last frame it reads
  std::string big(1 << 20, 'x');
  for (int i = 0; i < asks; ++i) {
    peer->sendText(R"({"t":"ask","id":"a)" + std::to_string(i) + R"(","verb":"echo","args":{"text":")" + big + "\"}}");
  }
  std::this_thread::sleep_for(200ms);  // the answers are written until the buffers are full
  return peer;
}

size_t sessionEnds(Harness& h) {
  std::lock_guard lock(h.mutex);
  return static_cast<size_t>(std::count(h.connectedChanges.begin(), h.connectedChanges.end(), false));
}

// A service that stops reading cannot hold the session: the keepalive's close after the
// silence, or a message over the limit that the service never closes, ends it, and the loop
// connects again.
TEST(ConnectionLoopback, AStalledServiceCannotHoldTheSession) {
  enum class End { silence, tooLarge };
  for (End end : {End::silence, End::tooLarge}) {
    SCOPED_TRACE(end == End::silence ? "silence" : "message over the limit");
    testing::LoopbackWebSocketServer server;
    Harness h;
    useRealSockets(h, server);
    auto peer = goLiveAndStall(server, 24);
    ASSERT_NE(peer, nullptr);
    if (end == End::silence) {
      // 90 s without a frame ends it. A loaded machine may re-arm the keepalive's wait only after
      // the next advance, so time moves on in its steps until the session ends, a few at most.
      for (int step = 1; step <= 8 && sessionEnds(h) == 0; ++step) {
        h.advance(30s);
        if (step >= 3) waitOnMain([&] { return sessionEnds(h) == 1; }, 500ms);
      }
    } else {
      peer->sendText(std::string(SocketTransport::maxMessageBytes + 1, 'x'));
    }
    EXPECT_TRUE(waitOnMain([&] { return sessionEnds(h) == 1; }));
    EXPECT_EQ(h.state(), ConnectionState::of(Kind::waiting));
    h.waitForBackoff(1);
    h.advance(1s);
    EXPECT_NE(server.accept(5s), nullptr);
  }
}

// Plays the service through challenge, hello and state on a new connection; nullptr when the
// agent did not connect or did not say hello.
std::shared_ptr<testing::WebSocketPeer> goLiveAgain(testing::LoopbackWebSocketServer& server) {
  auto peer = server.accept(5s);
  if (!peer) return nullptr;
  peer->sendText(challenge());
  const auto hello = peer->receive(5s);
  const auto state = peer->receive(5s);
  const bool live = hello && hello->find(R"("t":"hello")") != std::string::npos && state &&
                    state->find(R"("t":"state")") != std::string::npos;
  return live ? peer : nullptr;
}

// stop() with answers stuck in flight cuts the connection within the transport's grace time,
// while the service still reads nothing, and the next start() goes live at once.
TEST(ConnectionLoopback, StopWithAnswersStuckLeavesNoConnectionBehind) {
  testing::LoopbackWebSocketServer server;
  Harness h;
  useRealSockets(h, server);
  auto peer = goLiveAndStall(server, 24);
  ASSERT_NE(peer, nullptr);
  h.stop();
  EXPECT_TRUE(peer->waitCut(2s)) << "the connection outlived stop()";
  h.start();
  EXPECT_NE(goLiveAgain(server), nullptr);
}

// A WebSocket frame header from the service: FIN and `opcode`, then `length` in the 64-bit form.
std::string frameHeader(uint8_t opcode, bool fin, uint64_t length) {
  std::string header{static_cast<char>((fin ? 0x80 : 0) | opcode), static_cast<char>(127)};
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xFF));
  return header;
}

// Each way of going over the message limit ends the session at once, also a header that only
// announces too much, and after the back-off the next session goes live as any other. A message
// of exactly the limit does not end it.
TEST(ConnectionLoopback, MessagesOverTheLimitEndTheSessionAndTheNextGoesLive) {
  constexpr size_t limit = SocketTransport::maxMessageBytes;
  const std::string half(limit / 2 + 1, 'x');
  struct Case {
    const char* name;
    std::function<void(testing::WebSocketPeer&)> send;
  };
  const Case cases[] = {
      {"a text message one byte over", [&](auto& peer) { peer.sendText(std::string(limit + 1, 'x')); }},
      {"a header announcing a tebibyte, no payload",
       [](auto& peer) { peer.sendRaw(frameHeader(0x1, true, uint64_t{1} << 40)); }},
      {"a binary message one byte over", [&](auto& peer) { peer.sendBinary(std::string(limit + 1, 'x')); }},
      {"two fragments, each under the limit",
       [&](auto& peer) {
         peer.sendRaw(frameHeader(0x1, false, half.size()) + half);
         peer.sendRaw(frameHeader(0x0, true, half.size()) + half);
       }},
  };
  testing::LoopbackWebSocketServer server;
  Harness h;
  useRealSockets(h, server);
  auto peer = goLiveAgain(server);
  ASSERT_NE(peer, nullptr);
  peer->sendText(std::string(limit, ' '));  // exactly the limit: dropped, not fatal
  peer->sendText(R"({"t":"ping"})");
  EXPECT_EQ(peer->receive(), R"({"t":"pong"})");

  size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send(*peer);
    EXPECT_TRUE(peer->waitCut(3s)) << "the connection stayed open";
    ++ended;
    EXPECT_TRUE(waitOnMain([&] { return sessionEnds(h) == ended; }));
    h.waitForBackoff(ended);
    h.advance(std::chrono::seconds(int64_t{1} << (ended - 1)));
    peer = goLiveAgain(server);
    ASSERT_NE(peer, nullptr) << "the next session did not go live";
    EXPECT_EQ(h.state(), ConnectionState::of(Kind::connected));
  }
}

// How a live session ends: played by the service, or by the agent's keepalive after silence.
enum class SessionEnd { overTheLimit, reset, close, silence };

const char* nameOf(SessionEnd end) {
  switch (end) {
    case SessionEnd::overTheLimit: return "a message over the limit";
    case SessionEnd::reset: return "a reset";
    case SessionEnd::close: return "a close";
    case SessionEnd::silence: return "the keepalive";
  }
  return "";
}

// Ends the live session on `peer` and waits until the agent has seen it end.
void endSession(Harness& h, testing::WebSocketPeer& peer, SessionEnd end) {
  const size_t before = sessionEnds(h);
  switch (end) {
    case SessionEnd::overTheLimit: peer.sendText(std::string(SocketTransport::maxMessageBytes + 1, 'x')); break;
    case SessionEnd::reset: peer.drop(); break;
    case SessionEnd::close: peer.close(); break;
    case SessionEnd::silence:
      // The check after 90 s closes it; a loaded machine may re-arm the keepalive only after
      // an advance, so time moves on in steps until the session ends.
      for (int step = 1; step <= 8 && sessionEnds(h) == before; ++step) {
        h.advance(30s);
        if (step >= 3) waitOnMain([&] { return sessionEnds(h) > before; }, 2s);
      }
      break;
  }
  EXPECT_TRUE(waitOnMain([&] { return sessionEnds(h) > before; })) << "the session did not end";
}

// However a session ends, the moment the agent says it is waiting a minute and a second pass at
// once, and the next attempt comes and goes live. Run side by side on a loaded machine, this
// once lost the new attempt at its challenge, or never made it.
TEST(ConnectionLoopback, EverySessionEndIsFollowedByAnAttemptThatGoesLive) {
  for (SessionEnd end : {SessionEnd::overTheLimit, SessionEnd::reset, SessionEnd::close, SessionEnd::silence}) {
    SCOPED_TRACE(nameOf(end));
    testing::LoopbackWebSocketServer server;
    Harness h;
    useRealSockets(h, server);
    auto peer = goLiveAgain(server);
    ASSERT_NE(peer, nullptr);
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      endSession(h, *peer, end);
      // Read as the host application reads it, off the main queue.
      ASSERT_TRUE(testing::eventually([&] { return h.state() == ConnectionState::of(Kind::waiting); }, 5s));
      h.clock->advance(61s);
      peer = goLiveAgain(server);
      ASSERT_NE(peer, nullptr) << "no attempt after the back-off, or none that said hello";
      EXPECT_TRUE(testing::eventually([&] { return h.state() == ConnectionState::of(Kind::connected); }, 5s));
    }
  }
}

// An ask still running when its session ends is answered on the session after the reconnect.
TEST(ConnectionLoopback, AnAskAnsweredAfterAReconnectGoesOutOnTheNewSession) {
  testing::LoopbackWebSocketServer server;
  Harness h;
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto running = std::make_shared<std::atomic<bool>>(false);
  h.registry->registerVerbs({Verb{.name = "slow", .run = [opened, running](const JSONValue&) {
                                    running->store(true);
                                    opened.wait();
                                    return VerbOutput{.result = JSONValue::object(), .summary = "Slow"};
                                  }}});
  useRealSockets(h, server);
  auto peer = goLiveAgain(server);
  ASSERT_NE(peer, nullptr);
  peer->sendText(R"({"t":"ask","id":"a1","verb":"slow","args":{}})");
  ASSERT_TRUE(testing::eventually([&] { return running->load(); }, 5s));
  peer->drop();
  ASSERT_TRUE(testing::eventually([&] { return h.state() == ConnectionState::of(Kind::waiting); }, 5s));
  h.clock->advance(61s);
  peer = goLiveAgain(server);
  ASSERT_NE(peer, nullptr) << "no live attempt after the back-off";
  ASSERT_TRUE(testing::eventually([&] { return h.state() == ConnectionState::of(Kind::connected); }, 5s));
  gate->set_value();
  EXPECT_EQ(peer->receive(5s), R"({"id":"a1","ok":true,"result":{},"t":"done"})");
}

// A whole session against a loopback service over a real WebSocket: the signature checks out
// with the device's public key, asks are answered, and "revoked" ends the link.
TEST(ConnectionLoopback, SignedSessionAgainstTheLoopbackService) {
  testing::LoopbackWebSocketServer server;
  Harness h(server.baseURL());
  MainQueue::shared().runSync([&] {
    // Real sockets for this one.
    h.connection = Connection::make({.baseURL = server.baseURL(), .pairing = h.pairing, .signer = h.signer,
                                     .settings = h.settings, .status = h.status, .registry = h.registry,
                                     .runner = h.runner, .app = "2.0", .makeSocket = [] { return makeBeastSocket(); }});
    h.connection->onRevoked = [&] { ++h.revoked; };
    h.connection->start();
  });
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->target(), "/v1/mac/socket");
  EXPECT_EQ(peer->header("authorization"), "Bearer dev-token");
  peer->sendText(challenge("nonce-42"));
  auto helloText = peer->receive();
  ASSERT_TRUE(helloText);
  auto hello = JSONValue::parse(*helloText);
  auto signature = encoding::base64Decode(*hello["signature"]->asString());
  auto publicKey = encoding::base64Decode(h.signer->publicKeyBase64());
  ASSERT_TRUE(signature && publicKey);
  ASSERT_EQ(signature->size(), 64u);

  // Verify r || s over helloSigns + nonce with OpenSSL.
  std::string input = std::string(helloSigns) + "nonce-42";
  auto* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(signature->data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(signature->data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLength = i2d_ECDSA_SIG(sig, &der);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, "group", const_cast<char*>("prime256v1"), 0);
  OSSL_PARAM_BLD_push_octet_string(bld, "pub", publicKey->data(), publicKey->size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(fromData);
  ASSERT_EQ(EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key);
  EXPECT_EQ(EVP_DigestVerify(md, der, static_cast<size_t>(derLength),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(fromData);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);

  EXPECT_EQ(*JSONValue::parse(*peer->receive())["t"], JSONValue("state"));
  peer->sendText(R"({"t":"ask","id":"a7","verb":"echo","args":{"path":"/tmp/x"}})");
  auto done = peer->receive();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, R"({"id":"a7","ok":true,"result":{"path":"/tmp/x"},"t":"done"})");

  peer->close("revoked");
  EXPECT_TRUE(waitOnMain([&] { return h.revoked.load() == 1; }));
  EXPECT_EQ(h.state(), ConnectionState::because(NeedsYou::of(NeedsYou::Kind::revoked)));
}

}  // namespace
}  // namespace vesk
