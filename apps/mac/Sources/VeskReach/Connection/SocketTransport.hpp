// One WebSocket per session: open from a prepared upgrade request, receive and send text,
// close, and afterwards tell why the peer closed and what status the upgrade got.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Future.hpp"

namespace vesk {

// The upgrade request of a session.
struct SocketRequest {
  std::string url;  // ws://… or wss://…
  std::vector<std::pair<std::string, std::string>> headers;
  Duration timeout = std::chrono::seconds(60);
};

// A failure of the transport (not connected, network, TLS, refused upgrade, peer closed).
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SocketTransport {
 public:
  // The largest message received; larger ones fail the receive.
  static constexpr size_t maxMessageBytes = 4'194'304;

  virtual ~SocketTransport() = default;
  // Starts opening; never fails itself: a failed upgrade surfaces through receive or send.
  virtual void open(const SocketRequest& request) = 0;
  // The next message as text (binary messages decoded as UTF-8, bad sequences replaced).
  virtual Future<std::string> receive() = 0;
  // Sends one text message; completes once it is written.
  virtual Future<void> send(std::string text) = 0;
  // Closes with code 1000 and returns at once. Within the transport's grace time the socket
  // ends whatever is in flight, also when the peer never answers: every pending receive and
  // send then fails. Repeatable; before open it does nothing.
  virtual void close() = 0;
  // The reason text of the peer's close frame, when it sent valid UTF-8 text.
  virtual std::optional<std::string> closeReason() const = 0;
  // The HTTP status the upgrade request got, once a response arrived.
  virtual std::optional<int> upgradeStatus() const = 0;
};

// Where to find the certificate authorities that wss peers are checked against.
struct TLSTrust {
  std::optional<std::string> caFile;  // PEM bundle; the system's store when absent
};

// The live transport over Boost.Beast and OpenSSL, doing its I/O on the main queue's event
// loop. Certificates and host names of wss peers are verified. `closeGrace` is how long a
// closing handshake may take, ours or the peer's, before the TCP connection is cut.
std::shared_ptr<SocketTransport> makeBeastSocket(TLSTrust trust = {}, Duration closeGrace = std::chrono::seconds(2));

}  // namespace vesk
