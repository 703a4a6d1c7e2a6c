// An HTTP/1.1 server on 127.0.0.1 for tests, plain or over TLS: records every request byte for
// byte and answers with scripted replies. Serves on a thread of its own; the port is the
// system's choice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::testing {

// One request as it arrived.
struct HTTPRecord {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header of this name (compared without case); absent when there is none.
  std::optional<std::string> header(std::string_view name) const;
};

// What the server answers.
struct HTTPReply {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};  // waits this long before answering
};

// The server's certificate (with any intermediate ones after it) and its key, in PEM.
struct TLSIdentity {
  std::string certChainPem;
  std::string keyPem;
};

class LoopbackHTTPServer {
 public:
  // Starts listening at once. Until told otherwise it answers 404 with an empty body.
  LoopbackHTTPServer();
  // The same over TLS with this identity (one made for "localhost", TestCertificates).
  explicit LoopbackHTTPServer(const TLSIdentity& identity);
  ~LoopbackHTTPServer();  // closes every connection and stops the thread
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>/" (or "https://localhost:<port>/" over TLS) followed by `path`.
  std::string url(std::string_view path = "") const;

  // Answers each request with `handler`'s reply; the handler runs on the server's thread.
  void onRequest(std::function<HTTPReply(const HTTPRecord&)> handler);
  // Answers every request with `reply`.
  void reply(HTTPReply reply);

  // Every request received so far, in order.
  std::vector<HTTPRecord> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::testing
