/*
 * Runs one io_context on one background thread, where a coroutine accepts connections and another
 * for each connection reads requests, records them and writes replies. The handler and the list of
 * requests are shared with the tests' threads under one mutex. A request is recorded before its
 * handler runs, so a client that holds a reply finds its request in the list. The constructors
 * queue the accept loop before the thread starts, and the destructor stops the loop before
 * joining.
 */
#include "TestSupport/LoopbackHTTPServer.hpp"

// GCC misfires inside inlined Asio code: null dereferences in its executors, and a mismatched
// delete on coroutine frames, which Asio allocates and frees with its own pair of functions.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <limits>
#include <mutex>
#include <thread>

namespace vesk::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

std::optional<std::string> HTTPRecord::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

struct LoopbackHTTPServer::Impl {
  asio::io_context context;
  std::unique_ptr<ssl::context> tls;  // set when serving https
  // Binds and listens during construction, so port() is valid before the thread runs. Declared
  // after the context, which it needs for its whole life.
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  mutable std::mutex mutex;
  std::function<HTTPReply(const HTTPRecord&)> handler = [](const HTTPRecord&) { HTTPReply reply;
    reply.status = 404;
    return reply; };
  std::vector<HTTPRecord> requests;

  HTTPReply answer(const HTTPRecord& record) {
    std::function<HTTPReply(const HTTPRecord&)> current;
    {
      std::lock_guard lock(mutex);
      requests.push_back(record);
      // Copied so that the call happens outside the lock: a handler may then call requests() or
      // onRequest() without deadlock.
      current = handler;
    }
    return current(record);
  }

  // Answers requests on one connection until the client or a reply ends it.
  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    // Outlives each request, because a read may take in bytes of the next one, which the next
    // round then parses.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Beast's default limit for request bodies is 1 MB; a larger upload would fail instead of
      // being recorded.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      const auto& request = parser.get();

      HTTPRecord record{.method = std::string(request.method_string()),
                        .target = std::string(request.target()),
                        .headers = {},
                        .body = request.body()};
      for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      const HTTPReply reply = answer(record);
      if (reply.delay.count() > 0) {
        // Suspends this connection alone; the thread goes on serving the others meanwhile.
        asio::steady_timer timer(stream.get_executor(), reply.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }

      http::response<http::string_body> response(static_cast<http::status>(reply.status), request.version());
      for (const auto& [key, value] : reply.headers) response.set(key, value);
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      // Sets Content-Length from the body, 5 for "hello", so it must follow the body's assignment.
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::use_awaitable);
      if (!response.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // A kept-alive connection normally ends by exception, as the read after the client's close
    // throws end of stream. A std::exception from the handler also lands here, dropping that
    // connection without a reply while the server runs on.
    try {
      if (tls) {
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        co_await exchange(stream);
      } else {
        co_await exchange(socket);
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
    } catch (const std::exception&) {
      // The client went away or sent something that is not HTTP: drop the connection.
    }
  }

  asio::awaitable<void> listen() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(context, serve(std::move(socket)), asio::detached);
    }
  }
};

LoopbackHTTPServer::LoopbackHTTPServer() : impl_(std::make_unique<Impl>()) {
  // Queued before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(impl_->context, impl_->listen(), asio::detached);
  impl_->thread = std::thread([this] { impl_->context.run(); });
}

LoopbackHTTPServer::LoopbackHTTPServer(const TLSIdentity& identity) : impl_(std::make_unique<Impl>()) {
  // Set up in full before the thread exists, since serve() reads it without a lock.
  impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(identity.certChainPem));
  impl_->tls->use_private_key(asio::buffer(identity.keyPem), ssl::context::pem);
  asio::co_spawn(impl_->context, impl_->listen(), asio::detached);
  impl_->thread = std::thread([this] { impl_->context.run(); });
}

// stop() lets a handler already running finish, so the join waits for it; only then may impl_ go.
LoopbackHTTPServer::~LoopbackHTTPServer() {
  impl_->context.stop();
  impl_->thread.join();
}

uint16_t LoopbackHTTPServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LoopbackHTTPServer::url(std::string_view path) const {
  // The slash is added here, so `path` comes without one: "a/b" gives ".../a/b".
  const char* base = impl_->tls ? "https://localhost:" : "http://127.0.0.1:";
  return base + std::to_string(port()) + "/" + std::string(path);
}

void LoopbackHTTPServer::onRequest(std::function<HTTPReply(const HTTPRecord&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void LoopbackHTTPServer::reply(HTTPReply reply) {
  onRequest([reply = std::move(reply)](const HTTPRecord&) { return reply; });
}

std::vector<HTTPRecord> LoopbackHTTPServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace vesk::testing
