// The HTTP client against loopback servers: exact requests and answers, redirects left alone or
// shown to the caller, size caps, streamed bodies, time-outs, refused connections and a
// certificate that no authority signed, and a client that trusts the authority it is given alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "TestSupport/LoopbackHTTPServer.hpp"
#include "TestSupport/TestCertificates.hpp"
#include "Platform/HTTPClient.hpp"

namespace vesk {
namespace {

using testing::HTTPRecord;
using testing::HTTPReply;
using testing::LoopbackHTTPServer;

// One client sends all four cases in turn, so a method, header or body left over from one request
// would show up in the next one's record.
TEST(HTTPClient, SendsAndReceivesExactBytes) {
  LoopbackHTTPServer server;
  HTTPReply reply;
  reply.status = 418;
  // The length of 5 is spelled out because a plain literal would end at the zero byte. The body
  // then holds t, e, a zero, a and 0xff, which also rules out any text conversion on the way back.
  reply.body = std::string("te\0a\xff", 5);
  server.reply(reply);
  HTTPClient transport;

  struct Case {
    HTTPRequest request;
    // An empty optional means that the header must be missing from the request, not merely blank.
    std::optional<std::string> contentType;
  };
  const std::string binary("a\0b\xff\r\n", 6);
  // The first case sends a body without a Content-Type and expects none to arrive, so a default
  // type added by the client would fail it. The others cover a body of 100,000 bytes, an empty
  // POST and a GET.
  const Case cases[] = {
      {{.method = "PUT", .url = server.url("v1/mac/file/ab?x=1"), .headers = {{"X-Test", "1"}}, .body = binary},
       std::nullopt},
      {{.method = "POST",
        .url = server.url("p"),
        .headers = {{"Content-Type", "application/json"}},
        .body = std::string(100'000, 'j')},
       "application/json"},
      {{.method = "POST", .url = server.url("empty"), .headers = {}, .body = ""}, std::nullopt},
      {{.method = "GET", .url = server.url("g"), .headers = {{"Authorization", "Bearer t"}}, .body = ""},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.url);
    const HTTPResponse response = transport.send(c.request);
    EXPECT_EQ(response.status, 418);
    EXPECT_EQ(response.body, reply.body);

    // Requests go out one after another, so the last record belongs to this pass of the loop.
    const auto got = server.requests().back();
    EXPECT_EQ(got.method, c.request.method);
    // The recorded target starts with a slash and keeps its query, so putting the origin in front
    // of it must give the requested URL back, as with /v1/mac/file/ab?x=1.
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(server.port()) + got.target, c.request.url);
    EXPECT_EQ(got.body, c.request.body);
    EXPECT_EQ(got.header("Content-Type"), c.contentType);
    // Some HTTP clients add "Expect: 100-continue" to large bodies and then wait for an interim
    // answer. The 100,000-byte POST would bring that out.
    EXPECT_EQ(got.header("Expect"), std::nullopt);
    for (const auto& [key, value] : c.request.headers) EXPECT_EQ(got.header(key), value);
  }
}

// No onRedirect is given here, and in that case the 307 itself is the answer. The single recorded
// request shows that the Location was not asked for, so the bearer token and the body went out
// once.
TEST(HTTPClient, GivesRedirectsBackWithoutFollowing) {
  LoopbackHTTPServer server;
  HTTPReply reply;
  reply.status = 307;
  reply.headers = {{"Location", server.url("elsewhere")}};
  server.reply(reply);
  const HTTPResponse response = HTTPClient().send(
      {.method = "POST", .url = server.url("here"), .headers = {{"Authorization", "Bearer t"}}, .body = "{}"});
  EXPECT_EQ(response.status, 307);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/here");
}

TEST(HTTPClient, FailsWithoutAnAnswer) {
  LoopbackHTTPServer slow;
  HTTPReply late;
  // The answer comes long after the client's 300 ms are over, so only the time-out can end the
  // exchange early.
  late.delay = std::chrono::seconds(10);
  slow.reply(late);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(HTTPClient().send({.url = slow.url(), .timeout = std::chrono::milliseconds(300)}), HTTPError);
  // Five seconds lies between the 300 ms time-out and the 10 s answer. A slow machine still
  // passes, but a client that waits for the answer does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  std::string closedURL;
  {
    // The inner scope destroys the server before its address is used, while the URL outlives it.
    // The request then goes to a port that this server no longer serves.
    LoopbackHTTPServer gone;
    closedURL = gone.url();
  }
  EXPECT_THROW(HTTPClient().send({.url = closedURL}), HTTPError);
  // The path names a file that Unix systems normally have, so the error has to come from the
  // scheme and not from a missing file.
  EXPECT_THROW(HTTPClient().send({.url = "file:///etc/passwd"}), HTTPError);
}

TEST(HTTPClient, RefusesHeadersWithLineBreaks) {
  LoopbackHTTPServer server;
  // The first element names its pair type because the bare braces after it give the compiler
  // nothing to deduce from. The values hold a CR LF, a lone LF and a zero byte, and the last case
  // has the line break in the header's name. The length 10 keeps the zero byte and the x after it.
  for (const auto& header : {std::pair<std::string, std::string>{"Authorization", "Bearer t\r\nX-Injected: 1"},
                             {"Authorization", "Bearer t\nX-Injected: 1"},
                             {"Authorization", std::string("Bearer t\0x", 10)},
                             {"X-Injected: 1\r\nAuthorization", "Bearer t"}}) {
    EXPECT_THROW(HTTPClient().send({.url = server.url(), .headers = {header}}), HTTPError);
  }
  // An error alone would not be enough: the header must be refused before any request goes out, so
  // the server has recorded nothing.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HTTPClient, ShowsEachRedirectBeforeFollowingIt) {
  LoopbackHTTPServer server;
  // The handler needs the server itself to build an absolute Location with its port. The first
  // redirect is relative and the second absolute, so both forms are covered.
  server.onRequest([&server](const HTTPRecord& request) {
    HTTPReply reply;
    if (request.target == "/first") {
      reply.status = 302;
      reply.headers = {{"Location", "/second"}};
    } else if (request.target == "/second") {
      reply.status = 307;
      reply.headers = {{"Location", server.url("third")}};
    } else {
      reply.body = "arrived";
    }
    return reply;
  });
  std::vector<std::string> shown;
  const HTTPResponse response = HTTPClient().send(
      {.url = server.url("first"),
       .headers = {{"Authorization", "Bearer t"}},
       .onRedirect = [&shown](const std::string& url) {
         shown.push_back(url);
         return RedirectDecision::follow;
       }});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "arrived");
  // The response carries the address that finally answered, not the one first asked for.
  EXPECT_EQ(response.url, server.url("third"));
  // The callback gets absolute URLs: "/second" arrives as the server's full address. The URL the
  // caller asked for first is not among them.
  EXPECT_EQ(shown, (std::vector<std::string>{server.url("second"), server.url("third")}));
  ASSERT_EQ(server.requests().size(), 3u);
  // The same origin all along: the credentials go along.
  EXPECT_EQ(server.requests()[2].header("Authorization"), "Bearer t");
}

// A redirect goes where a browser reads its Location: the URL Standard's reading against the
// address that answered, written as the standard writes it; that is what is shown and asked for.
TEST(HTTPClient, FollowsARedirectWhereTheURLStandardReadsIt) {
  LoopbackHTTPServer server;
  // This server's port appears in a Location below only to catch a wrong reading of it. It must
  // never be asked.
  LoopbackHTTPServer other;
  const std::string port = std::to_string(server.port());
  const std::string otherPort = std::to_string(other.port());
  struct Case {
    std::string location;
    std::string shown;   // the target shown and followed
    std::string target;  // what the first server was asked for next
  };
  // In the first case backslashes count as slashes. In the second a backslash ends the host after
  // localhost and its port, so the "@" and the other server's address are only path text; taking
  // "@" as the end of a user name would lead to the other server. In the third the outer spaces
  // go, the inner ones become %20, and the fragment "#g" stays in the shown URL but is not sent.
  const Case cases[] = {
      {"\\next\\x", server.url("next/x"), "/next/x"},
      {"http://localhost:" + port + "\\a\\@127.0.0.1:" + otherPort + "/b",
       "http://localhost:" + port + "/a/@127.0.0.1:" + otherPort + "/b", "/a/@127.0.0.1:" + otherPort + "/b"},
      {"  /c d?e f#g  ", server.url("c%20d?e%20f#g"), "/c%20d?e%20f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    server.onRequest([&c](const HTTPRecord& request) {
      if (request.target == "/start") return HTTPReply{.status = 302, .headers = {{"Location", c.location}}};
      // The target is echoed as the body, so the check of response.body below tells what the
      // server was really asked for.
      return HTTPReply{.status = 200, .body = request.target};
    });
    std::vector<std::string> shown;
    const HTTPResponse response = HTTPClient().send({.url = server.url("start"), .onRedirect = [&](const std::string& url) {
                                                       shown.push_back(url);
                                                       return RedirectDecision::follow;
                                                     }});
    // Comparing with a list of one also checks that the callback ran exactly once.
    EXPECT_EQ(shown, std::vector<std::string>{c.shown});
    EXPECT_EQ(response.url, c.shown);
    EXPECT_EQ(response.body, c.target);
  }
  EXPECT_TRUE(other.requests().empty()) << "the other server was asked";
}

// A Location the standard cannot read is not followed: the redirect is the answer.
TEST(HTTPClient, ARedirectToWhatCannotBeReadIsTheAnswer) {
  LoopbackHTTPServer server;
  // Either flaw is enough to make this unreadable: a space inside the host, or a port above 65535.
  server.reply({.status = 302, .headers = {{"Location", "http://exa mple.com:99999/"}}});
  // The callback would agree to follow, so if it stays false, the client gave up on the Location
  // before asking the caller.
  bool shown = false;
  const HTTPResponse response = HTTPClient().send({.url = server.url("out"), .onRedirect = [&](const std::string&) {
                                                     shown = true;
                                                     return RedirectDecision::follow;
                                                   }});
  EXPECT_EQ(response.status, 302);
  EXPECT_FALSE(shown);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The callback hears of the target before it is asked for, and "stop" turns the redirect into the
// result: its status is 301 and its URL is the one that answered, not the one it points to.
TEST(HTTPClient, AStoppedRedirectIsTheAnswer) {
  LoopbackHTTPServer server;
  HTTPReply reply;
  reply.status = 301;
  reply.headers = {{"Location", "http://10.0.0.1/inside"}};
  server.reply(reply);
  std::vector<std::string> shown;
  const HTTPResponse response = HTTPClient().send({.url = server.url("out"), .onRedirect = [&](const std::string& url) {
                                                     shown.push_back(url);
                                                     return RedirectDecision::stop;
                                                   }});
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(response.url, server.url("out"));
  EXPECT_EQ(shown, std::vector<std::string>{"http://10.0.0.1/inside"});
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HTTPClient, FollowsWithAGetAfterASeeOtherAndDropsCredentialsAcrossOrigins) {
  LoopbackHTTPServer server;
  const std::string otherOrigin = "http://localhost:" + std::to_string(server.port()) + "/landed";
  server.onRequest([&](const HTTPRecord& request) {
    HTTPReply reply;
    if (request.target == "/posted") {
      reply.status = 303;
      reply.headers = {{"Location", otherOrigin}};
    }
    return reply;
  });
  const HTTPResponse response =
      HTTPClient().send({.method = "POST",
                         .url = server.url("posted"),
                         .headers = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Kept", "1"}},
                         .body = "{}",
                         .onRedirect = [](const std::string&) { return RedirectDecision::follow; }});
  EXPECT_EQ(response.status, 200);  // the handler answers every other target with 200
  EXPECT_EQ(response.url, otherOrigin);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // A 303 asks for the result to be fetched with GET, so neither the POST method nor its body "{}"
  // is repeated.
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  // Authorization and Cookie belong to the first origin and must not reach the second. X-Kept
  // shows that the other headers still travel, so the client does not simply drop them all.
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[1].header("X-Kept"), "1");
}

TEST(HTTPClient, FollowsNoMoreThanTheLimit) {
  LoopbackHTTPServer server;
  HTTPReply loop;
  loop.status = 302;
  loop.headers = {{"Location", "/again"}};
  server.reply(loop);
  int shown = 0;
  EXPECT_THROW(HTTPClient().send({.url = server.url(),
                                  .onRedirect = [&shown](const std::string&) {
                                    ++shown;
                                    return RedirectDecision::follow;
                                  },
                                  .maxRedirects = 3}),
               HTTPError);
  // With a limit of 3, the first request and three followed redirects make four requests. The
  // fourth answer redirects too: its target is still shown, and then the limit ends the exchange
  // with an error instead of a fifth request.
  EXPECT_EQ(shown, 4);
  EXPECT_EQ(server.requests().size(), 4u);
}

// The time-out bounds the whole exchange: a chain of redirects that each answer within it cannot
// stretch the exchange past it.
TEST(HTTPClient, OneDeadlineBoundsEveryRedirectFollowed) {
  LoopbackHTTPServer server;
  // Each answer takes 0.4 s, well within the 1 s time-out, so no single hop would run out of time
  // by itself. The limit of 8 redirects would allow nine requests, which leaves the shared
  // deadline to stop the chain first.
  server.reply({.status = 302, .headers = {{"Location", "/next"}}, .delay = std::chrono::milliseconds(400)});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(HTTPClient().send({.url = server.url(),
                                  .timeout = std::chrono::seconds(1),
                                  .onRedirect = [](const std::string&) { return RedirectDecision::follow; },
                                  .maxRedirects = 8}),
               HTTPError);
  // Nine answers of 0.4 s each: 3.6 s when each hop had the whole second to itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  // Answers are due at about 0.4 s and 0.8 s, and the third request is under way when the second
  // is up. The bound of four leaves one to spare.
  EXPECT_LE(server.requests().size(), 4u);
}

TEST(HTTPClient, EndsABodyLargerThanTheCap) {
  LoopbackHTTPServer server;
  HTTPReply reply;
  reply.body = std::string(100'000, 'b');
  server.reply(reply);
  // The body is one byte over this cap. The next line sets the cap to exactly 100,000 and gets the
  // whole body, so the cap itself is still allowed.
  EXPECT_THROW(HTTPClient().send({.url = server.url(), .maxBodyBytes = 99'999}), HTTPBodyTooLarge);
  EXPECT_EQ(HTTPClient().send({.url = server.url(), .maxBodyBytes = 100'000}).body, reply.body);
}

// A listening TCP socket on 127.0.0.1 at a port the kernel picks, which it writes to `port`.
int listenOnLoopback(uint16_t& port) {
  // The caller owns the returned descriptor and has to close it.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at zero, which makes bind pick a free one, and getsockname then writes the
  // chosen port back into the address. The steps must run in this order, and the first failure
  // skips the rest.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A failed socket call leaves nothing to close, but a failure in a later step would leave the
    // descriptor open.
    if (listener >= 0) close(listener);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // The kernel gives the port in network byte order, while the URLs need it as an ordinary number.
  port = ntohs(address.sin_port);
  return listener;
}

// A plain HTTP server on 127.0.0.1 that answers one request with the given bytes and then keeps
// the connection open, sending nothing more, until the client closes it (10 s at most).
class OpenEndedServer {
 public:
  explicit OpenEndedServer(std::string answer) : answer_(std::move(answer)) {
    // The listener has to exist before the thread starts, because serveOne polls it at once. It
    // also means that url() is valid as soon as the constructor returns.
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~OpenEndedServer() {
    // The thread still uses the listener, so it is joined before the close. The waits in serveOne
    // are bounded, so a test that never connects holds this up for about 10 s and not for ever.
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serveOne() {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 10'000) != 1) return;
    const int connection = accept(listener_, nullptr, nullptr);
    char request[4096];
    // The request is not parsed. Its first bytes are enough to set off the prepared answer.
    if (recv(connection, request, sizeof request, 0) > 0) {
      // MSG_NOSIGNAL makes a write to a client that has already gone return an error. Without it
      // the signal SIGPIPE could end the whole test program.
      send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      pollfd closed{connection, POLLIN, 0};
      // Whatever else the client sends is thrown away. The loop ends when recv returns 0 because
      // the client closed, on an error, or after 10 s of silence.
      while (poll(&closed, 1, 10'000) == 1 && recv(connection, request, sizeof request, 0) > 0) {
      }
    }
    close(connection);
  }

  std::string answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The chunk's size is written in hexadecimal: 3e9 is 3 * 256 + 14 * 16 + 9 = 1001, one byte over
// the cap of 1000. No Content-Length announces it, so the client has to count while it receives.
TEST(HTTPClient, EndsABodyOfUnannouncedLengthAsSoonAsItPassesTheCap) {
  // 1,001 bytes in one chunk, and the body never ends.
  OpenEndedServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'b') +
                         "\r\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(HTTPClient().send({.url = server.url(), .timeout = std::chrono::seconds(10), .maxBodyBytes = 1000}),
               HTTPBodyTooLarge);
  // The server keeps the connection open, so a client waiting for the end of the body would run
  // into its 10 s time-out. Finishing within 5 s shows that the cap ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(HTTPClient, StreamsABodyFromASource) {
  LoopbackHTTPServer server;
  server.reply(HTTPReply{.status = 201});
  // The zero byte near the end would cut the body short if it were handled as a C string; the full
  // size is 300,002 bytes.
  const std::string bytes = std::string(300'000, 'x') + std::string("\0y", 2);
  size_t offset = 0;
  // Each call fills at most `capacity` bytes, moves the offset on and returns the count; once
  // everything is read it returns 0. The lambda holds references, so `bytes` and `offset` must
  // outlive the request.
  HTTPBodySource source{.size = bytes.size(), .read = [&](char* buffer, size_t capacity) {
                          const size_t n = std::min(capacity, bytes.size() - offset);
                          std::copy_n(bytes.data() + offset, n, buffer);
                          offset += n;
                          return n;
                        }};
  const HTTPResponse response = HTTPClient().send(
      {.method = "PUT", .url = server.url("put"), .headers = {{"Accept", ""}}, .bodySource = source});
  EXPECT_EQ(response.status, 201);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "PUT");
  EXPECT_EQ(server.requests()[0].body, bytes);
  // The request gave Accept an empty value, and the outcome is no Accept header at all, not a
  // blank one.
  EXPECT_EQ(server.requests()[0].header("Accept"), std::nullopt);

  // A source that throws ends the request with its own error.
  HTTPBodySource failing{.size = 10, .read = [](char*, size_t) -> size_t { throw std::logic_error("no bytes"); }};
  EXPECT_THROW(HTTPClient().send({.method = "PUT", .url = server.url("put"), .bodySource = failing}),
               std::logic_error);
}

// A TLS server on 127.0.0.1 whose certificate, made for 127.0.0.1, signs itself. It takes one
// connection and records whether the handshake went through.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The validity runs from an hour ago to an hour ahead, so the dates give the client no reason
    // to refuse.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, and the key signs its own certificate below, so no
    // authority stands behind it.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients match an IP address against this extension. With the address right, the missing
    // authority is what remains to object to.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    // X509_add_ext stores a copy, so this one still has to be freed here.
    X509_EXTENSION_free(san);
    X509_set_pubkey(cert, key);
    // The signature covers the fields set above, so signing comes last; a later change would make
    // it invalid.
    X509_sign(cert, key, EVP_sha256());
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, cert);
    SSL_CTX_use_PrivateKey(context_, key);
    // The context keeps its own references to the certificate and the key, so these can be
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);

    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serveOne(); });
  }

  ~SelfSignedServer() {
    // The thread uses both the listener and the TLS context, so it has to end before either is
    // released.
    thread_.join();
    close(listener_);
    SSL_CTX_free(context_);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  bool handshakeDone() const { return handshakeDone_; }

 private:
  void serveOne() {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 10'000) != 1) return;
    int connection = accept(listener_, nullptr, nullptr);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, connection);
    // SSL_accept returns 1 only for a completed handshake. A client that refuses the certificate
    // breaks off before that, and the flag stays false.
    if (SSL_accept(ssl) == 1) {
      handshakeDone_ = true;
      char buffer[4096];
      SSL_read(ssl, buffer, sizeof buffer);
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nserved";
      // The array's size counts the closing zero byte, which is not part of the answer; "served"
      // alone makes up the announced 6 bytes.
      SSL_write(ssl, answer, sizeof answer - 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(connection);
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  // The server's thread writes this while the test's thread may read it, hence the atomic.
  std::atomic<bool> handshakeDone_ = false;
};

TEST(HTTPClient, RefusesACertificateThatNoAuthoritySigned) {
  SelfSignedServer server;
  EXPECT_THROW(HTTPClient().send({.url = server.url(), .timeout = std::chrono::seconds(10)}), HTTPError);
  EXPECT_FALSE(server.handshakeDone());
}

TEST(HTTPClient, TrustsTheAuthorityItIsGivenAndNoOther) {
  const testing::TestCertificates certs = testing::TestCertificates::make();
  // A second set made the same way gives an authority that did not sign the server's certificate.
  const testing::TestCertificates others = testing::TestCertificates::make();
  LoopbackHTTPServer server(testing::TLSIdentity{certs.serverCertPem, certs.serverKeyPem});
  server.reply({.status = 200, .body = "secure"});
  const HTTPRequest request{.url = server.url("x"), .timeout = std::chrono::seconds(10)};

  EXPECT_THROW(HTTPClient().send(request), HTTPError);  // the system's store knows no test authority
  // Being given some authority is not enough; it has to be the one behind this server's
  // certificate.
  EXPECT_THROW(HTTPClient(others.caPem).send(request), HTTPError);
  const HTTPResponse response = HTTPClient(certs.caPem).send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "secure");
  // Three sends leave one record: the two refused connections ended before any HTTP request
  // reached the server.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/x");
}

}  // namespace
}  // namespace vesk
