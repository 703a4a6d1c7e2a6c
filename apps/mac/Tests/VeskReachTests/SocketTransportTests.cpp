#include <gtest/gtest.h>

#include <fstream>

#include "VeskReach/Connection/SocketTransport.hpp"
#include "TestSupport/LoopbackWebSocketServer.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestCertificates.hpp"

namespace vesk {
namespace {

using testing::LoopbackWebSocketServer;

std::string socketURL(const LoopbackWebSocketServer& server, bool secure = false) {
  return (secure ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(server.port()) + "/v1/mac/socket";
}

// Opens a live socket to the server and gives both ends.
struct Linked {
  std::shared_ptr<SocketTransport> socket = makeBeastSocket();
  std::shared_ptr<testing::WebSocketPeer> peer;
};

Linked link(LoopbackWebSocketServer& server) {
  Linked l;
  l.socket->open({.url = socketURL(server), .headers = {{"Authorization", "Bearer tok/1"}}});
  l.peer = server.accept();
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
  l.peer->sendBinary(std::string("a\xff" "b"));
  EXPECT_EQ(l.socket->receive().get(), "a\xEF\xBF\xBD" "b");
}

TEST(SocketTransport, OverlappingSendsAllArriveInOrder) {
  LoopbackWebSocketServer server;
  auto l = link(server);
  std::vector<Future<void>> sends;
  for (int i = 0; i < 20; ++i) sends.push_back(l.socket->send(std::to_string(i)));
  for (auto& s : sends) s.get();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(l.peer->receive(), std::to_string(i));
}

TEST(SocketTransport, ReportsThePeersCloseReason) {
  struct Case {
    std::string reason;
    std::optional<std::string> expected;
  };
  for (const Case& c : {Case{"plan", "plan"}, Case{"", std::nullopt}, Case{"\xff\xfe", std::nullopt}}) {
    LoopbackWebSocketServer server;
    auto l = link(server);
    l.peer->close(c.reason);
    EXPECT_THROW(l.socket->receive().get(), SocketError);
    EXPECT_EQ(l.socket->closeReason(), c.expected) << c.reason;
    EXPECT_EQ(l.socket->upgradeStatus(), 101);
  }
}

TEST(SocketTransport, RefusedUpgradeFailsTheFirstReceiveAndKeepsTheStatus) {
  LoopbackWebSocketServer server({.refuseStatus = 401});
  auto socket = makeBeastSocket();
  socket->open({.url = socketURL(server)});
  EXPECT_THROW(socket->receive().get(), SocketError);
  EXPECT_EQ(socket->upgradeStatus(), 401);
  EXPECT_EQ(socket->closeReason(), std::nullopt);
}

TEST(SocketTransport, RefusesAMessageOverTheLimit) {
  LoopbackWebSocketServer server;
  auto l = link(server);
  l.peer->sendText(std::string(SocketTransport::maxMessageBytes, 'x'));
  EXPECT_EQ(l.socket->receive().get().size(), SocketTransport::maxMessageBytes);
  l.peer->sendText(std::string(SocketTransport::maxMessageBytes + 1, 'x'));
  EXPECT_THROW(l.socket->receive().get(), SocketError);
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
  l.socket->close();
  EXPECT_THROW(pending.get(), SocketError);
  EXPECT_TRUE(l.peer->waitClosed());
  EXPECT_THROW(l.socket->send("late").get(), SocketError);
}

TEST(SocketTransport, UnreachableHostFailsTheFirstReceive) {
  uint16_t port;
  { LoopbackWebSocketServer gone; port = gone.port(); }
  auto socket = makeBeastSocket();
  socket->open({.url = "ws://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_THROW(socket->receive().get(), SocketError);
  EXPECT_EQ(socket->upgradeStatus(), std::nullopt);
}

TEST(SocketTransport, SecureSocketTrustsOnlyTheGivenAuthority) {
  auto certs = testing::TestCertificates::make();
  LoopbackWebSocketServer server({.certChainPem = certs.serverCertPem, .keyPem = certs.serverKeyPem});
  testing::TempDir dir;
  auto caFile = dir.path() / "ca.pem";
  std::ofstream(caFile) << certs.caPem;

  auto untrusting = makeBeastSocket();
  untrusting->open({.url = socketURL(server, true)});
  EXPECT_THROW(untrusting->receive().get(), SocketError);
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
