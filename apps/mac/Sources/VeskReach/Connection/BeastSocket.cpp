// The live WebSocket transport on Boost.Beast. All I/O runs on the main queue's event loop;
// the public calls post their work there, so they may be made from any thread.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <variant>

#include "Platform/MainQueueAsio.hpp"
#include "VeskReach/Connection/SocketTransport.hpp"
#include "VeskReach/ServiceAddress.hpp"
#include "Base/Text.hpp"

namespace vesk {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainWS = websocket::stream<beast::tcp_stream>;
using SecureWS = websocket::stream<ssl::stream<beast::tcp_stream>>;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

class BeastSocket final : public SocketTransport, public std::enable_shared_from_this<BeastSocket> {
 public:
  BeastSocket(TLSTrust trust, Duration closeGrace)
      : trust_(std::move(trust)), closeGrace_(closeGrace), ioc_(mainContext()) {}

  void open(const SocketRequest& request) override {
    net::post(ioc_, [self = shared_from_this(), request] { self->start(request); });
  }

  Future<std::string> receive() override {
    auto promise = std::make_shared<Promise<std::string>>();
    net::post(ioc_, [self = shared_from_this(), promise] {
      self->reads_.push_back(promise);
      self->pump();
    });
    return promise->future();
  }

  Future<void> send(std::string text) override {
    auto promise = std::make_shared<Promise<void>>();
    net::post(ioc_, [self = shared_from_this(), promise, text = std::move(text)]() mutable {
      self->writes_.push_back({std::move(text), promise});
      self->pump();
    });
    return promise->future();
  }

  void close() override {
    net::post(ioc_, [self = shared_from_this()] { self->shutdown(); });
  }

  std::optional<std::string> closeReason() const override {
    std::lock_guard lock(mutex_);
    return closeReason_;
  }

  std::optional<int> upgradeStatus() const override {
    std::lock_guard lock(mutex_);
    return upgradeStatus_;
  }

 private:
  enum class Phase { idle, opening, open, failed };
  struct Write {
    std::string text;
    std::shared_ptr<Promise<void>> promise;
  };

  template <class F>
  void withStream(F&& f) {
    std::visit(Overload{[](std::monostate&) {}, [&](auto& ws) { f(ws); }}, ws_);
  }

  static std::exception_ptr error(const std::string& what) {
    return std::make_exception_ptr(SocketError(what));
  }

  void start(const SocketRequest& request) {
    // An earlier stream is only released, as a new task would replace it.
    auto url = parseSocketURL(request.url);
    if (!url) return fail(error("not a WebSocket URL"));
    url_ = *url;
    request_ = request;
    phase_ = Phase::opening;
    if (url_.secure) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls_->set_verify_mode(ssl::verify_peer);
      boost::system::error_code ec;
      if (trust_.caFile) {
        tls_->load_verify_file(*trust_.caFile, ec);
      } else {
        tls_->set_default_verify_paths(ec);
      }
      if (ec) return fail(error("cannot load trusted certificates: " + ec.message()));
      ws_.emplace<SecureWS>(ioc_, *tls_);
    } else {
      ws_.emplace<PlainWS>(ioc_);
    }
    withStream([&](auto& ws) {
      // A frame header that announces more than the limit, alone or with the frames before it,
      // fails the read before any of its payload is awaited; the closing handshake that follows
      // is bounded by the grace time set once the socket is open.
      ws.read_message_max(maxMessageBytes);
      beast::get_lowest_layer(ws).expires_after(request_.timeout);
    });
    resolver_ = std::make_unique<tcp::resolver>(ioc_);
    resolver_->async_resolve(
        url_.host, url_.port,
        [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
          if (ec) return self->fail(error("cannot resolve host: " + ec.message()));
          self->connect(results);
        });
  }

  void connect(const tcp::resolver::results_type& results) {
    if (closing_) return fail(error("closed"));
    withStream([&](auto& ws) {
      beast::get_lowest_layer(ws).async_connect(
          results, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return self->fail(error("cannot connect: " + ec.message()));
            self->secureHandshake();
          });
    });
  }

  void secureHandshake() {
    if (closing_) return fail(error("closed"));
    auto* secure = std::get_if<SecureWS>(&ws_);
    if (!secure) return upgrade();
    auto& stream = secure->next_layer();
    // SNI, and the certificate must name the host we asked for.
    if (!SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(url_.host.c_str())))
      return fail(error("cannot set the TLS server name"));
    stream.set_verify_callback(ssl::host_name_verification(url_.host));
    stream.async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail(error("TLS handshake failed: " + ec.message()));
      self->upgrade();
    });
  }

  void upgrade() {
    if (closing_) return fail(error("closed"));
    withStream([&](auto& ws) {
      beast::get_lowest_layer(ws).expires_never();
      ws.set_option(timeouts(request_.timeout));
      ws.set_option(websocket::stream_base::decorator([headers = request_.headers](websocket::request_type& req) {
        for (auto& [name, value] : headers) req.set(name, value);
      }));
      bool defaultPort = url_.port == (url_.secure ? "443" : "80");
      std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
      if (!defaultPort) host += ":" + url_.port;
      ws.async_handshake(response_, host, url_.target, [self = shared_from_this(), &ws](beast::error_code ec) {
        if (self->response_.result_int() != 0) {
          std::lock_guard lock(self->mutex_);
          self->upgradeStatus_ = static_cast<int>(self->response_.result_int());
        }
        if (ec) return self->fail(error("upgrade failed: " + ec.message()));
        if (self->closing_) return self->fail(error("closed"));
        // From now on the time limit bounds closing handshakes, so a peer that never answers
        // cannot hold the socket.
        ws.set_option(timeouts(self->closeGrace_));
        self->phase_ = Phase::open;
        self->pump();
      });
    });
  }

  static websocket::stream_base::timeout timeouts(Duration handshake) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshake);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    return t;
  }

  // Starts the next read and the next write when the stream is open and none is in flight.
  void pump() {
    if (phase_ == Phase::idle && (!reads_.empty() || !writes_.empty())) {
      return fail(error("not connected"));
    }
    if (phase_ == Phase::failed) return failPending();
    if (closing_) failQueuedWrites(error("closed"));  // nothing more goes out after a close
    if (phase_ != Phase::open) return;
    if (!reading_ && !reads_.empty()) startRead();
    if (!writing_ && !writes_.empty()) startWrite();
  }

  void startRead() {
    reading_ = std::move(reads_.front());
    reads_.pop_front();
    withStream([&](auto& ws) {
      ws.async_read(buffer_, [self = shared_from_this(), &ws](beast::error_code ec, size_t) {
        auto promise = std::exchange(self->reading_, nullptr);
        if (ec) {
          if (ec == websocket::error::closed) self->noteCloseReason(ws.reason());
          const bool tooLarge = ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow;
          auto failure = error(ec == websocket::error::closed ? "closed by the peer"
                               : tooLarge                     ? "message larger than the limit"
                                                              : "receive failed: " + ec.message());
          promise->setException(failure);
          return self->fail(failure);
        }
        std::string_view bytes(static_cast<const char*>(self->buffer_.data().data()), self->buffer_.size());
        std::string text = ws.got_text() ? std::string(bytes) : text::decodeUTF8Lossy(bytes);
        self->buffer_.consume(self->buffer_.size());
        promise->set(std::move(text));
        self->pump();
      });
    });
  }

  void startWrite() {
    writing_ = std::move(writes_.front());
    writes_.pop_front();
    withStream([&](auto& ws) {
      ws.text(true);
      ws.async_write(net::buffer(writing_->text), [self = shared_from_this()](beast::error_code ec, size_t) {
        Write write = std::move(*self->writing_);
        self->writing_.reset();
        if (ec) {
          auto failure = error("send failed: " + ec.message());
          write.promise->setException(failure);
          return self->fail(failure);
        }
        write.promise->set();
        // A close that came during the write sends its frame now.
        if (self->closing_) return self->sendCloseFrame();
        self->pump();
      });
    });
  }

  void noteCloseReason(const websocket::close_reason& reason) {
    std::string text(reason.reason.data(), reason.reason.size());
    std::lock_guard lock(mutex_);
    if (!text.empty() && text::isValidUTF8(text)) closeReason_ = std::move(text);
  }

  // Closes with 1000 once the write in flight ends. Whatever is in flight, the TCP connection is
  // cut after the grace time, so every pending send and receive ends with an error.
  void shutdown() {
    if (phase_ == Phase::idle || phase_ == Phase::failed || closing_) return;
    closing_ = true;
    if (phase_ == Phase::opening) {
      if (resolver_) resolver_->cancel();
      return fail(error("closed"));
    }
    failQueuedWrites(error("closed"));
    closeTimer_ = std::make_unique<net::steady_timer>(ioc_, closeGrace_);
    closeTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->fail(error("closed"));
    });
    if (!writing_) sendCloseFrame();
  }

  void sendCloseFrame() {
    if (phase_ != Phase::open) return;
    withStream([&](auto& ws) {
      ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code ec) {
        self->fail(error("closed"), ec ? Cut::abort : Cut::orderly);
      });
    });
  }

  // How the TCP connection ends: after a finished closing handshake as usual; otherwise at once
  // with a reset, since bytes still queued for a peer that reads nothing would keep it open.
  enum class Cut { orderly, abort };

  // The first failure ends the socket: the TCP connection is closed, which ends the read and
  // write in flight with errors, and every queued one fails with it.
  void fail(std::exception_ptr e, Cut cut = Cut::abort) {
    if (phase_ != Phase::failed) {
      phase_ = Phase::failed;
      failure_ = std::move(e);
    }
    if (closeTimer_) closeTimer_->cancel();
    withStream([cut](auto& ws) {
      auto& socket = beast::get_lowest_layer(ws).socket();
      beast::error_code ignored;  // already closed is fine
      if (cut == Cut::abort) socket.set_option(net::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
    });
    failPending();
  }

  void failPending() {
    while (!reads_.empty()) {
      reads_.front()->setException(failure_);
      reads_.pop_front();
    }
    failQueuedWrites(failure_);
  }

  void failQueuedWrites(const std::exception_ptr& e) {
    while (!writes_.empty()) {
      writes_.front().promise->setException(e);
      writes_.pop_front();
    }
  }

  const TLSTrust trust_;
  const Duration closeGrace_;
  net::io_context& ioc_;
  SocketAddress url_;
  SocketRequest request_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<tcp::resolver> resolver_;
  std::variant<std::monostate, PlainWS, SecureWS> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_{maxMessageBytes};
  std::unique_ptr<net::steady_timer> closeTimer_;

  Phase phase_ = Phase::idle;
  std::exception_ptr failure_;
  std::deque<std::shared_ptr<Promise<std::string>>> reads_;  // waiting, not yet started
  std::deque<Write> writes_;                                  // waiting, not yet started
  std::shared_ptr<Promise<std::string>> reading_;             // the read in flight
  std::optional<Write> writing_;                              // the write in flight
  bool closing_ = false;                                      // close() came after open()

  mutable std::mutex mutex_;  // guards the two answers below, read from any thread
  std::optional<std::string> closeReason_;
  std::optional<int> upgradeStatus_;
};

}  // namespace

std::shared_ptr<SocketTransport> makeBeastSocket(TLSTrust trust, Duration closeGrace) {
  return std::make_shared<BeastSocket>(std::move(trust), closeGrace);
}

}  // namespace vesk
