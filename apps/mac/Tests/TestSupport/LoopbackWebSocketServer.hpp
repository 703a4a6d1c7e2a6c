// A WebSocket server on 127.0.0.1 that plays the service in tests. It runs on a thread of its
// own; the test drives each accepted peer with blocking calls that have time limits. Peers
// must be released before their server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TestSupport/LoopbackHTTPServer.hpp"

namespace vesk::testing {

using namespace std::chrono_literals;

class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // The upgrade request as the client sent it (header names in lowercase).
  virtual std::string target() const = 0;
  virtual std::optional<std::string> header(const std::string& lowercaseName) const = 0;

  virtual void sendText(const std::string& text) = 0;
  virtual void sendBinary(const std::string& bytes) = 0;
  // Writes bytes on the TCP connection as they are, for frames the WebSocket layer would not
  // send (a header alone, fragments made by hand).
  virtual void sendRaw(const std::string& bytes) = 0;
  // The next message the client sent; nullopt once the connection is closed or after `limit`.
  virtual std::optional<std::string> receive(std::chrono::milliseconds limit = 10s) = 0;
  // Stops reading once the message now awaited has arrived: later messages, the client's
  // close frame and its end of the connection then go unnoticed, as with a stalled service,
  // and its sends back up once the buffers are full. `resumeReading` reads on.
  virtual void pauseReading() = 0;
  virtual void resumeReading() = 0;
  // Sends a close frame with the reason (none when empty).
  virtual void close(const std::string& reason = "", uint16_t code = 1000) = 0;
  // Cuts the TCP connection without a close frame.
  virtual void drop() = 0;
  // True once the client's side of the connection is gone.
  virtual bool waitClosed(std::chrono::milliseconds limit = 10s) = 0;
  // True once the client has closed or cut its TCP connection, seen without reading, so also
  // while reading is paused.
  virtual bool waitCut(std::chrono::milliseconds limit = 10s) = 0;
};

class LoopbackWebSocketServer {
 public:
  struct Options {
    std::optional<int> refuseStatus;  // answer every upgrade with this HTTP status
    std::optional<std::string> certChainPem;  // serve wss with this certificate and key
    std::optional<std::string> keyPem;
    // Answers the plain HTTP requests (those that ask for no upgrade), on the server's thread,
    // one request per connection; the reply's delay is not applied. Without it they fail.
    std::function<HTTPReply(const HTTPRecord&)> http;
  };

  LoopbackWebSocketServer();
  explicit LoopbackWebSocketServer(Options options);
  ~LoopbackWebSocketServer();
  LoopbackWebSocketServer(const LoopbackWebSocketServer&) = delete;
  LoopbackWebSocketServer& operator=(const LoopbackWebSocketServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>/" (or "https://localhost:<port>/" with TLS).
  std::string baseURL() const;
  // The next upgraded connection, or nullptr after `limit`.
  std::shared_ptr<WebSocketPeer> accept(std::chrono::milliseconds limit = 10s);
  // How many upgrade requests arrived (accepted or refused); plain HTTP requests do not count.
  int upgradeRequests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::testing
