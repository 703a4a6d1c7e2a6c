/*
 * Runs the client socket against a WebSocket server on the loopback interface and checks both ends
 * of the connection. Most tests open the socket, accept the matching peer and then drive the two
 * in turn from a single thread. Opening returns no result, so a failed connection, a refused
 * upgrade or an untrusted certificate shows up as an error from the first receive. Results arrive
 * as futures. Where a lost close could block a test for good, it waits with a time limit before it
 * takes the result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "VeskReach/Connection/SocketTransport.hpp"
#include "TestSupport/Eventually.hpp"
#include "TestSupport/LoopbackWebSocketServer.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestCertificates.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackWebSocketServer;
using testing::readyWithin;

// How long these sockets give a closing handshake before they cut the connection.
constexpr auto grace = 200ms;

// Blocks until the future is ready, so the tests that must not hang check readiness first. Only a
// SocketError counts as a failure; another exception passes through and fails the test.
template <class T>
bool failed(const Future<T>& f) {
  try {
    f.get();
    return false;
  } catch (const SocketError&) {
    return true;
  }
}

std::string socketURL(const LoopbackWebSocketServer& server, bool secure = false) {
  return (secure ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(server.port()) + "/v1/mac/socket";
}

// Opens a live socket to the server and gives both ends.
struct Linked {
  std::shared_ptr<SocketTransport> socket = makeBeastSocket();
  std::shared_ptr<testing::WebSocketPeer> peer;
};

Linked link(LoopbackWebSocketServer& server, std::shared_ptr<SocketTransport> socket = makeBeastSocket()) {
  Linked l{.socket = std::move(socket)};
  // Opening has to come before accept(), which hands over the connection that this call starts.
  l.socket->open({.url = socketURL(server), .headers = {{"Authorization", "Bearer tok/1"}}});
  l.peer = server.accept();
  // An ASSERT cannot be used in a function that returns a value, so after a failure here the
  // caller gets a null peer.
  EXPECT_NE(l.peer, nullptr);
  return l;
}

TEST(SocketTransport, CarriesTextBothWaysWithTheBearerHeader) {
  LoopbackWebSocketServer server;
  auto l = link(server);
  EXPECT_EQ(l.peer->target(), "/v1/mac/socket");
  EXPECT_EQ(l.peer->header("authorization"), "Bearer tok/1");

  l.socket->send("{\"t\":\"ping\"}").get();
  EXPECT_EQ(l.peer->receive(), "{\"t\":\"ping\"}");
  l.peer->sendText("héllo");
  EXPECT_EQ(l.socket->receive().get(), "héllo");
}

TEST(SocketTransport, ReadsBinaryMessagesAsUTF8WithReplacement) {
  LoopbackWebSocketServer server;
  auto l = link(server);
  l.peer->sendBinary("{\"t\":\"pong\"}");
  EXPECT_EQ(l.socket->receive().get(), "{\"t\":\"pong\"}");
  // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
  // one. The byte 0xFF never occurs in valid UTF-8, so it comes out as U+FFFD, whose encoding is
  // EF BF BD.
  l.peer->sendBinary(std::string("a\xff" "b"));
  EXPECT_EQ(l.socket->receive().get(), "a\xEF\xBF\xBD" "b");
}

TEST(SocketTransport, OverlappingSendsAllArriveInOrder) {
  LoopbackWebSocketServer server;
  auto l = link(server);
  std::vector<Future<void>> sends;
  // No send waits for the one before it, so up to 20 are outstanding at once. The socket has to
  // queue them itself and keep their order.
  for (int i = 0; i < 20; ++i) sends.push_back(l.socket->send(std::to_string(i)));
  for (auto& s : sends) s.get();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(l.peer->receive(), std::to_string(i));
}

TEST(SocketTransport, ReportsThePeersCloseReason) {
  struct Case {
    std::string reason;
    std::optional<std::string> expected;
  };
  // A reason that is empty or not valid UTF-8 is reported as no reason at all.
  for (const Case& c : {Case{"plan", "plan"}, Case{"", std::nullopt}, Case{"\xff\xfe", std::nullopt}}) {
    LoopbackWebSocketServer server;
    auto l = link(server);
    l.peer->close(c.reason);
    EXPECT_THROW(l.socket->receive().get(), SocketError);
    EXPECT_EQ(l.socket->closeReason(), c.expected) << c.reason;
    // The status of the upgrade, 101 for success, can still be read after the connection has
    // ended.
    EXPECT_EQ(l.socket->upgradeStatus(), 101);
  }
}

TEST(SocketTransport, RefusedUpgradeFailsTheFirstReceiveAndKeepsTheStatus) {
  LoopbackWebSocketServer server({.refuseStatus = 401});
  auto socket = makeBeastSocket();
  socket->open({.url = socketURL(server)});
  EXPECT_THROW(socket->receive().get(), SocketError);
  EXPECT_EQ(socket->upgradeStatus(), 401);
  // The server answered with plain HTTP, so no close frame ever carried a reason.
  EXPECT_EQ(socket->closeReason(), std::nullopt);
}

TEST(SocketTransport, RefusesAMessageOverTheLimit) {
  LoopbackWebSocketServer server;
  auto l = link(server);
  // Each receive is waiting before the peer sends, which blocks until its write is taken.
  auto atTheLimit = l.socket->receive();
  l.peer->sendText(std::string(SocketTransport::maxMessageBytes, 'x'));
  EXPECT_EQ(atTheLimit.get().size(), SocketTransport::maxMessageBytes);
  auto overTheLimit = l.socket->receive();
  // A single byte more than the message before it, which was accepted: the limit itself is still
  // allowed.
  l.peer->sendText(std::string(SocketTransport::maxMessageBytes + 1, 'x'));
  EXPECT_THROW(overTheLimit.get(), SocketError);
}

TEST(SocketTransport, WorksOnlyAfterOpenAndClosesQuietly) {
  auto socket = makeBeastSocket();
  socket->close();  // before open: nothing
  EXPECT_THROW(socket->receive().get(), SocketError);
  EXPECT_THROW(socket->send("x").get(), SocketError);
  EXPECT_EQ(socket->upgradeStatus(), std::nullopt);

  LoopbackWebSocketServer server;
  auto l = link(server);
  auto pending = l.socket->receive();
  l.socket->close();
  // A second close has no effect. The receive that was waiting fails once and the peer sees an
  // ordinary end.
  l.socket->close();
  EXPECT_THROW(pending.get(), SocketError);
  EXPECT_TRUE(l.peer->waitClosed());
  EXPECT_THROW(l.socket->send("late").get(), SocketError);
}

// Stops the peer reading: the message sent here is the last one it reads.
void stall(Linked& l) {
  // The order matters: reading is paused first, and the message then uses up the read that was
  // already under way. Without that message the peer could still take one from the test itself.
  l.peer->pauseReading();
  l.socket->send("last read").get();
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(l.peer->receive(), "last read");
}

// close() ends the socket within the grace time whatever is in flight: the pending receive and
// every send fail or complete, and the peer sees the connection end.
TEST(SocketTransport, CloseEndsTheSocketWhateverIsInFlight) {
  struct Case {
    std::string name;
    bool stalled;            // the peer stops reading first
    size_t messages, bytes;  // sent right before close()
  };
  // The stalled cases differ in where the data is stuck: 64 << 20 bytes in a single write that
  // cannot finish, or 24 messages of 1 << 20 bytes of which most are still queued behind the
  // first.
  for (const Case& c : {Case{"one short send", false, 1, 1}, Case{"64 MiB to a stalled peer", true, 1, 64 << 20},
                        Case{"24 answers of 1 MiB to a stalled peer", true, 24, 1 << 20}}) {
    SCOPED_TRACE(c.name);
    LoopbackWebSocketServer server;
    auto l = link(server, makeBeastSocket({}, grace));
    if (c.stalled) {
      stall(l);
    }
    auto pending = l.socket->receive();
    std::vector<Future<void>> sends;
    for (size_t i = 0; i < c.messages; ++i) sends.push_back(l.socket->send(std::string(c.bytes, 'x')));
    if (c.stalled) std::this_thread::sleep_for(50ms);  // the first send is under way
    l.socket->close();
    // Far longer than the 200 ms of grace, so a slow machine passes while a close that never ends
    // fails here instead of hanging the run.
    ASSERT_TRUE(readyWithin(pending, 5s));
    EXPECT_TRUE(failed(pending));
    // Only readiness is checked, because a short send may have gone out before the close. The last
    // send to a stalled peer cannot have, so below it must have failed.
    for (auto& send : sends) EXPECT_TRUE(readyWithin(send, 1s));
    if (c.stalled) {
      EXPECT_TRUE(failed(sends.back()));
    }
    // A peer that does not read cannot notice the end of the connection, so it has to read again
    // before the wait.
    l.peer->resumeReading();
    EXPECT_TRUE(l.peer->waitClosed(5s));
    EXPECT_TRUE(failed(l.socket->send("late")));
  }
}

// A message over the limit fails the receive although the peer never answers the close frame
// that refuses it.
TEST(SocketTransport, MessageOverTheLimitEndsTheSocketWhenThePeerNeverAnswers) {
  LoopbackWebSocketServer server;
  auto l = link(server, makeBeastSocket({}, grace));
  // While stalled, the peer does not read the close frame, so only the grace time can end the
  // connection.
  stall(l);
  auto pending = l.socket->receive();
  l.peer->sendText(std::string(SocketTransport::maxMessageBytes + 1, 'x'));
  ASSERT_TRUE(readyWithin(pending, 5s));
  EXPECT_TRUE(failed(pending));
}

TEST(SocketTransport, CloseBeforeOpenLeavesNoMark) {
  LoopbackWebSocketServer server;
  auto socket = makeBeastSocket();
  socket->close();
  // The socket that was closed above is opened here. The early close must not be remembered and
  // end the new connection.
  auto l = link(server, socket);
  ASSERT_NE(l.peer, nullptr);
  l.peer->sendText("after");
  auto received = l.socket->receive();
  ASSERT_TRUE(readyWithin(received, 5s));
  EXPECT_EQ(received.get(), "after");
}

TEST(SocketTransport, UnreachableHostFailsTheFirstReceive) {
  // The server lives just long enough to be given a port. Once it is gone nothing listens there,
  // and the connection is refused.
  uint16_t port;
  { LoopbackWebSocketServer gone; port = gone.port(); }
  auto socket = makeBeastSocket();
  socket->open({.url = "ws://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_THROW(socket->receive().get(), SocketError);
  // No HTTP answer ever came, so there is no status, unlike after a refused upgrade.
  EXPECT_EQ(socket->upgradeStatus(), std::nullopt);
}

TEST(SocketTransport, SecureSocketTrustsOnlyTheGivenAuthority) {
  auto certs = testing::TestCertificates::make();
  LoopbackWebSocketServer server({.certChainPem = certs.serverCertPem, .keyPem = certs.serverKeyPem});
  testing::TempDir dir;
  auto caFile = dir.path() / "ca.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // socket reads it.
  std::ofstream(caFile) << certs.caPem;

  auto untrusting = makeBeastSocket();
  untrusting->open({.url = socketURL(server, true)});
  EXPECT_THROW(untrusting->receive().get(), SocketError);
  // The TLS handshake failed first, so the upgrade request, which would carry the bearer header,
  // was never sent.
  EXPECT_EQ(server.upgradeRequests(), 0);

  auto trusting = makeBeastSocket({.caFile = caFile.string()});
  trusting->open({.url = socketURL(server, true), .headers = {{"Authorization", "Bearer t"}}});
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);
  peer->sendText("secure");
  EXPECT_EQ(trusting->receive().get(), "secure");

  // The certificate names localhost and 127.0.0.1, not another host name.
  auto wrongName = makeBeastSocket({.caFile = caFile.string()});
  wrongName->open({.url = "wss://127.0.0.2:" + std::to_string(server.port()) + "/"});
  EXPECT_THROW(wrongName->receive().get(), SocketError);
}

}  // namespace
}  // namespace vesk
