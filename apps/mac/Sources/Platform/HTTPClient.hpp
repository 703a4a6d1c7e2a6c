// The one HTTP client of the system, on libcurl: pairing, the account calls, forgetting the last
// hour and the file uploads go through it, and so does every fetch that computer use makes.
// Certificates and host names are always verified; only http and https are spoken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// A request body read piece by piece instead of held whole (a file being uploaded).
struct HTTPBodySource {
  uint64_t size = 0;  // announced up front; exactly this many bytes are sent
  // Fills `buffer` with up to `capacity` next bytes and says how many; more than zero while bytes
  // are left. An exception ends the request and comes out of `send`.
  std::function<size_t(char* buffer, size_t capacity)> read;
};

// What the caller makes of one redirect, asked before it is followed.
enum class RedirectDecision {
  follow,  // request the new address
  stop,    // take the redirect itself as the answer
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given. An empty value removes a header that curl would otherwise add ("Accept").
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Sent instead of `body` when present.
  std::optional<HTTPBodySource> bodySource{};
  // The longest time for the whole exchange, every redirect followed included; zero for no limit.
  std::chrono::milliseconds timeout{60'000};
  // The longest wait for the connection, or for the next byte either way; zero for curl's own
  // connection limit and no other. With a zero `timeout`, a large transfer on a slow but steady
  // link then goes on as long as it takes.
  std::chrono::milliseconds stallTimeout{0};
  // The most bytes of the answer's body that are taken: the transfer ends as soon as the body
  // passes it (or the answer announces more), with HTTPBodyTooLarge.
  std::optional<uint64_t> maxBodyBytes{};
  // Without it a redirect is an answer like any other. With it, each redirect's target is shown
  // to it before it is followed: the Location read by the URL Standard against the address that
  // answered, as a browser reads it, written as the standard writes it (its href), which is the
  // very address then requested. A Location that the standard cannot read is not followed: the
  // redirect is the answer. At most `maxRedirects` are followed. A 303, and a 301 or 302
  // answering a POST, are followed with a GET without body, as browsers do; credentials
  // ("Authorization", "Cookie") are not sent to another origin than the request's.
  std::function<RedirectDecision(const std::string& url)> onRedirect{};
  int maxRedirects = 10;
};

struct HTTPResponse {
  int status = 0;  // the HTTP status; 0 when the answer was not HTTP
  std::string body;
  std::string url{};  // the address that answered: the request's, or the last redirect's followed
};

// The request did not get an answer: no network, refused connection, time-out, bad certificate.
class HTTPError : public std::runtime_error {
 public:
  explicit HTTPError(const std::string& message) : std::runtime_error(message), reason_(message) {}
  // A failed exchange: "HTTP request failed: " and the reason, curl's own words.
  static HTTPError failed(const std::string& reason);
  // Why, without the "HTTP request failed: " before it.
  const std::string& reason() const { return reason_; }

 protected:
  HTTPError(const std::string& message, std::string reason)
      : std::runtime_error(message), reason_(std::move(reason)) {}

 private:
  std::string reason_;
};

// The answer's body passed the request's `maxBodyBytes`.
class HTTPBodyTooLarge : public HTTPError {
 public:
  explicit HTTPBodyTooLarge(uint64_t limit);
};

// Performs HTTP requests. Any status is an answer; only a missing answer throws HTTPError.
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  virtual HTTPResponse send(const HTTPRequest& request) = 0;
};

// HTTPTransport over libcurl. Each request is one blocking exchange on the calling thread.
class HTTPClient final : public HTTPTransport {
 public:
  // Checks servers against the system's certificate authorities.
  HTTPClient() = default;
  // Checks servers against the authorities of this PEM text alone, not the system's: for tests
  // against a loopback server whose authority they made.
  explicit HTTPClient(std::string caPem) : caPem_(std::move(caPem)) {}

  HTTPResponse send(const HTTPRequest& request) override;

 private:
  std::optional<std::string> caPem_;
};

}  // namespace vesk
