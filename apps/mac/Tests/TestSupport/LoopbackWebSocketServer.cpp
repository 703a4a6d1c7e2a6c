/*
 * Serves WebSocket connections on loopback, with the network work on one io_context thread while
 * tests call blocking methods from their own. A connection passes from acceptNext to readUpgrade,
 * which answers it as plain HTTP, refuses it, or upgrades it to a PeerImpl that starts reading and
 * queues for accept(). TLS connections first pass through Relay, which feeds their decrypted bytes
 * to the plain listener, so they take the same path. Peers post socket work to the I/O thread and
 * wait for much of it, so those calls would deadlock or stall if made on that thread.
 */
#include "TestSupport/LoopbackWebSocketServer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace vesk::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using Stream = beast::tcp_stream;

// Each pending handler holds a shared pointer to the peer, so it stays alive while a read or write
// is in flight, even if the test has let go of it.
class PeerImpl final : public WebSocketPeer, public std::enable_shared_from_this<PeerImpl> {
 public:
  PeerImpl(websocket::stream<Stream> ws, http::request<http::string_body> request)
      : ws_(std::move(ws)), request_(std::move(request)) {}

  // Keeps one read in flight: each completion starts the next, unless the peer is paused or the
  // read failed. Runs on the I/O thread. Calling it with the mutex held is fine, because
  // async_read does not run its handler inline.
  void startReading() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      std::lock_guard lock(self->mutex_);
      if (ec) {
        // Any failed read counts as closed, whether by a closing handshake or a broken connection.
        // Messages queued earlier stay available to receive().
        self->closed_ = true;
      } else {
        self->messages_.push_back(beast::buffers_to_string(self->buffer_.data()));
        // Reads append to the buffer, so without this "ab" followed by "cd" would arrive as "ab"
        // and "abcd".
        self->buffer_.consume(self->buffer_.size());
      }
      self->changed_.notify_all();
      if (ec) return;
      if (self->paused_) {
        self->idle_ = true;
      } else {
        self->startReading();
      }
    });
  }

  // Does not cancel the read in flight, so one more message can still be queued. After that,
  // unread bytes fill the socket's buffers until the client's sends stall.
  void pauseReading() override {
    std::lock_guard lock(mutex_);
    paused_ = true;
  }

  void resumeReading() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      self->paused_ = false;
      // Only an idle peer needs a new read. If the awaited read is still in flight, it sees
      // paused_ false and carries on by itself; starting another here would overlap two reads,
      // which Beast forbids.
      if (std::exchange(self->idle_, false)) self->startReading();
    });
  }

  std::string target() const override { return std::string(request_.target()); }

  std::optional<std::string> header(const std::string& name) const override {
    for (auto& field : request_) {
      if (beast::iequals(field.name_string(), name)) return std::string(field.value());
    }
    return std::nullopt;
  }

  void sendText(const std::string& text) override { write(text, true); }
  void sendBinary(const std::string& bytes) override { write(bytes, false); }

  // Writes straight to the TCP socket, below the WebSocket layer, so the bytes get no frame and a
  // test can send hand-built or broken ones.
  void sendRaw(const std::string& bytes) override {
    auto done = std::make_shared<std::promise<void>>();
    // Shared with the handlers, as is the promise, because the wait below may give up after 10 s
    // while the write still needs both.
    auto owned = std::make_shared<std::string>(bytes);
    net::post(ws_.get_executor(), [this, owned, done, self = this->shared_from_this()] {
      net::async_write(beast::get_lowest_layer(ws_).socket(), net::buffer(*owned),
                       [done, owned, self](beast::error_code, size_t) { done->set_value(); });
    });
    done->get_future().wait_for(10s);
  }

  // Messages come before the end: after two messages and a close, two calls return them and a
  // third returns nullopt at once. While the connection is open, nullopt means that the limit
  // passed.
  std::optional<std::string> receive(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !messages_.empty() || closed_; });
    if (messages_.empty()) return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }

  // Starts the closing handshake; the client answers it when it next reads.
  void close(const std::string& reason, uint16_t code) override {
    // Returns without waiting for the handshake; waitClosed() reports the end once a read fails.
    net::post(ws_.get_executor(), [this, reason, code, self = this->shared_from_this()] {
      websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
      ws_.async_close(cr, [self](beast::error_code) {});
    });
  }

  // Cuts the TCP connection with no close frame. Capturing locals by reference is sound because
  // the wait has no time limit and outlasts the handler.
  void drop() override {
    std::promise<void> done;
    net::post(ws_.get_executor(), [&, self = this->shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).socket().close(ignored);
      done.set_value();
    });
    done.get_future().wait();
  }

  // Depends on a read failing, so a paused peer with no read in flight does not notice the end;
  // waitCut() does.
  bool waitClosed(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_; });
  }

  // Watches the socket itself rather than reading from it, so it works while paused and leaves
  // unread data in place.
  bool waitCut(std::chrono::milliseconds limit) override {
    std::promise<int> fd;
    net::post(ws_.get_executor(), [&, self = this->shared_from_this()] {
      auto& socket = beast::get_lowest_layer(ws_).socket();
      // The duplicate stays valid during the poll even if the I/O thread closes the socket, and
      // its number cannot be reused for another file meanwhile.
      fd.set_value(socket.is_open() ? ::dup(socket.native_handle()) : -1);
    });
    const int watched = fd.get_future().get();
    if (watched < 0) return true;  // this side has closed it already
    // POLLRDHUP reports that the other side closed or shut down its sending half; poll adds
    // hang-ups and errors unasked. Plain incoming data does not wake it.
    pollfd cut{watched, POLLRDHUP, 0};
    const bool gone = ::poll(&cut, 1, static_cast<int>(limit.count())) == 1;
    ::close(watched);
    return gone;
  }

 private:
  // Waits for completion, so sends from one thread follow each other, as a stream takes one write
  // at a time. A failed write also fulfils the promise and so returns without a sign.
  void write(const std::string& bytes, bool text) {
    auto done = std::make_shared<std::promise<void>>();
    net::post(ws_.get_executor(), [this, bytes, text, done, self = this->shared_from_this()] {
      ws_.text(text);
      auto owned = std::make_shared<std::string>(bytes);
      ws_.async_write(net::buffer(*owned), [done, owned, self](beast::error_code, size_t) { done->set_value(); });
    });
    done->get_future().wait_for(10s);
  }

  websocket::stream<Stream> ws_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  // Guards messages_, closed_, paused_ and idle_; the request never changes and is read without
  // it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> messages_;
  bool closed_ = false;
  bool paused_ = false;  // read no further after the message awaited
  bool idle_ = false;    // paused with no read in flight
};

// Carries the bytes of one TLS connection to and from a plain connection to the server's own
// listener, so that one WebSocket server serves both ws and wss.
class Relay final : public std::enable_shared_from_this<Relay> {
 public:
  Relay(ssl::stream<tcp::socket> outer, tcp::socket inner) : outer_(std::move(outer)), inner_(std::move(inner)) {}

  // The two directions run at the same time, hence a buffer for each.
  void start() {
    pump(outer_, inner_, fromOuter_);
    pump(inner_, outer_, fromInner_);
  }

 private:
  // Reads up to 16384 bytes, writes them all, and only then reads again, so the buffer is never
  // overwritten while in use. A slow receiver thereby holds back the sender, which lets a paused
  // peer be felt through TLS too.
  template <class From, class To>
  void pump(From& from, To& to, std::array<char, 16384>& buffer) {
    from.async_read_some(net::buffer(buffer), [&, self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return end();
      net::async_write(to, net::buffer(buffer, n), [&, self](beast::error_code wec, size_t) {
        if (wec) return end();
        pump(from, to, buffer);
      });
    });
  }

  // Either side's end ends both.
  void end() {
    // Closing both sockets makes the other direction's pending operation fail and call this again;
    // the repeated errors are ignored, and the last handler to finish frees the relay.
    beast::error_code ignored;
    for (tcp::socket* socket : {&outer_.next_layer(), &inner_}) {
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
  }

  ssl::stream<tcp::socket> outer_;
  tcp::socket inner_;
  std::array<char, 16384> fromOuter_;
  std::array<char, 16384> fromInner_;
};

}  // namespace

// Handlers hold the server raw: the destructor stops the loop before anything goes away.
struct LoopbackWebSocketServer::Impl {
  explicit Impl(Options o) : acceptor(ioc), tlsAcceptor(ioc), options(std::move(o)) {
    listen(acceptor);
    // Options with a certificate chain must hold a key as well, since keyPem is read unchecked.
    if (options.certChainPem) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls->use_certificate_chain(net::buffer(*options.certChainPem));
      tls->use_private_key(net::buffer(*options.keyPem), ssl::context::pem);
      listen(tlsAcceptor);
    }
    // Tests get the TLS port when there is one; the plain listener then serves the relays.
    port = (tls ? tlsAcceptor : acceptor).local_endpoint().port();
  }

  static void listen(tcp::acceptor& on) {
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    on.open(endpoint.protocol());
    // Has to come before bind to have an effect. Port 0 above lets the system choose a free one.
    on.set_option(tcp::acceptor::reuse_address(true));
    on.bind(endpoint);
    on.listen();
  }

  void start() {
    acceptNext();
    if (tls) acceptNextTLS();
  }

  void acceptNext() {
    acceptor.async_accept([self = this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      self->readUpgrade(beast::tcp_stream(std::move(socket)));
      self->acceptNext();
    });
  }

  // A TLS connection is relayed, once its handshake is done, to a plain connection of its own.
  void acceptNextTLS() {
    tlsAcceptor.async_accept([self = this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto outer = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), *self->tls);
      outer->async_handshake(ssl::stream_base::server, [self, outer](beast::error_code hec) {
        if (hec) return;
        auto inner = std::make_shared<tcp::socket>(self->ioc);
        inner->async_connect(self->acceptor.local_endpoint(), [outer, inner](beast::error_code cec) {
          if (!cec) std::make_shared<Relay>(std::move(*outer), std::move(*inner))->start();
        });
      });
      // Accepts again without waiting for the handshake, so a client that stalls in it does not
      // block others.
      self->acceptNextTLS();
    });
  }

  void readUpgrade(Stream stream) {
    // The asynchronous read refers to all three until it completes, so they share one heap block
    // that the handler keeps alive.
    struct Pending {
      Stream stream;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(stream), {}, {}});
    http::async_read(pending->stream, pending->buffer, pending->request,
                     [self = this, pending](beast::error_code ec, size_t) {
                       if (ec) return;
                       // Plain requests answered here are not counted as upgrade requests.
                       if (self->options.http && !websocket::is_upgrade(pending->request)) {
                         return self->answer(pending->stream, pending->request);
                       }
                       {
                         std::lock_guard lock(self->mutex);
                         // Counted before the refusal and the handshake, so attempts that fail in
                         // either still show in upgradeRequests().
                         ++self->requests;
                       }
                       if (self->options.refuseStatus) return self->refuse(pending->stream, *self->options.refuseStatus);
                       auto ws = std::make_shared<websocket::stream<Stream>>(std::move(pending->stream));
                       // Allows messages up to 67,108,864 bytes; Beast's default stops at 16 MiB.
                       ws->read_message_max(64 * 1024 * 1024);
                       auto request = pending->request;
                       // The request has been read already, so it is passed in; otherwise accept
                       // would wait for another one.
                       ws->async_accept(request, [self, ws, request](beast::error_code aec) {
                         if (aec) return;
                         auto peer = std::make_shared<PeerImpl>(std::move(*ws), request);
                         peer->startReading();
                         {
                           std::lock_guard lock(self->mutex);
                           self->peers.push_back(peer);
                         }
                         self->arrived.notify_all();
                       });
                     });
  }

  // The handler runs on the I/O thread, so every connection waits until it returns.
  void answer(Stream& stream, const http::request<http::string_body>& request) {
    HTTPRecord record{.method = std::string(request.method_string()),
                      .target = std::string(request.target()),
                      .headers = {},
                      .body = request.body()};
    for (const auto& field : request) record.headers.emplace_back(field.name_string(), field.value());
    const HTTPReply reply = options.http(record);
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status),
                                                                         request.version());
    for (const auto& [name, value] : reply.headers) response->set(name, value);
    response->body() = reply.body;
    response->keep_alive(false);
    response->prepare_payload();
    respond(stream, response);
  }

  void refuse(Stream& stream, int status) {
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    response->body() = "refused";
    response->prepare_payload();
    respond(stream, response);
  }

  // Writes the response, then shuts the connection down.
  void respond(Stream& stream, std::shared_ptr<http::response<http::string_body>> response) {
    // Moved to the heap because the caller's stream goes when its handler returns, while the write
    // still needs it. The callback holds stream and response until the write is over.
    auto owned = std::make_shared<Stream>(std::move(stream));
    http::async_write(*owned, *response, [owned, response](beast::error_code, size_t) {
      beast::error_code ignored;
      beast::get_lowest_layer(*owned).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  net::io_context ioc;  // first, so that it is destroyed last
  tcp::acceptor acceptor;     // plain connections, and those relayed from TLS ones
  tcp::acceptor tlsAcceptor;  // listens only when serving wss
  Options options;
  std::unique_ptr<ssl::context> tls;
  uint16_t port = 0;
  std::thread thread;

  // Guards peers and requests, which the I/O thread fills and tests read.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::shared_ptr<WebSocketPeer>> peers;
  int requests = 0;
};

LoopbackWebSocketServer::LoopbackWebSocketServer() : LoopbackWebSocketServer(Options{}) {}

LoopbackWebSocketServer::LoopbackWebSocketServer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  // The first accept must be pending before the thread starts, or run() would find no work and
  // return.
  impl_->start();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// After the join no handler can touch the peers, and clearing them here frees their sockets while
// the io_context still exists. Tests must release the peers they hold before this, for the same
// reason.
LoopbackWebSocketServer::~LoopbackWebSocketServer() {
  impl_->ioc.stop();
  impl_->thread.join();
  std::lock_guard lock(impl_->mutex);
  impl_->peers.clear();
}

uint16_t LoopbackWebSocketServer::port() const { return impl_->port; }

std::string LoopbackWebSocketServer::baseURL() const {
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port) + "/";
}

std::shared_ptr<WebSocketPeer> LoopbackWebSocketServer::accept(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  // Hands out connections in the order their handshakes finished; null when none came within the
  // limit.
  if (!impl_->arrived.wait_for(lock, limit, [&] { return !impl_->peers.empty(); })) return nullptr;
  auto peer = impl_->peers.front();
  impl_->peers.pop_front();
  return peer;
}

int LoopbackWebSocketServer::upgradeRequests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace vesk::testing
