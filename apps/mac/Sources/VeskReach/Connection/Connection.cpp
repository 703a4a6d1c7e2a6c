#include "VeskReach/Connection/Connection.hpp"

#include <cmath>

#include "Platform/Faults.hpp"
#include "VeskReach/DeviceKey.hpp"
#include "VeskReach/Pairing.hpp"
#include "VeskReach/ServiceAddress.hpp"
#include "VeskReach/Settings.hpp"
#include "VeskReach/Verbs/AskRunner.hpp"
#include "VeskReach/Verbs/SourceStatus.hpp"
#include "VeskReach/Verbs/VerbRegistry.hpp"

namespace vesk {
namespace {

constexpr auto upgradeTimeout = std::chrono::seconds(60);
constexpr auto keepaliveSilence = std::chrono::seconds(66);
constexpr auto resetAfter = std::chrono::seconds(10);
constexpr auto longestWait = std::chrono::seconds(60);
constexpr int revokedStatus = 401;

// Cancels a scheduled call when the scope it guards ends, however it ends.
struct TimerGuard {
  std::shared_ptr<Timer> timer;
  ~TimerGuard() { timer->cancel(); }
};

template <class T>
Future<T> failed(std::exception_ptr e) {
  Promise<T> p;
  p.setException(std::move(e));
  return p.future();
}

}  // namespace

std::shared_ptr<Connection> Connection::make(Parts parts) {
  std::shared_ptr<Connection> connection(new Connection(std::move(parts)));
  std::weak_ptr<Connection> weak = connection;
  connection->parts_.settings->observe([weak] {
    if (auto self = weak.lock()) self->settingsChanged();
  });
  return connection;
}

Connection::Connection(Parts parts)
    : parts_(std::move(parts)), inbound_(parts_.clock->now()), random_(std::random_device{}()) {
  if (!parts_.jitter) {
    parts_.jitter = [this] {
      // Uniform over [0, 1] with 53-bit resolution, both ends included.
      return static_cast<double>(random_() >> 11) / static_cast<double>((uint64_t{1} << 53) - 1);
    };
  }
}

std::optional<std::string> Connection::socketURL() const { return vesk::socketURL(parts_.baseURL); }

StateMessage Connection::stateMessage() const {
  StateMessage message;
  message.sources = parts_.status->states();
  if (auto until = parts_.status->pausedUntil()) message.pausedUntil = Wire::iso(*until);
  if (driveSwitches) message.drive = driveSwitches();
  return message;
}

void Connection::recompute() {
  using Kind = ConnectionState::Kind;
  ConnectionState next = [&] {
    if (closed_) return ConnectionState::because(*closed_);
    if (!parts_.pairing->deviceToken()) return ConnectionState::because(NeedsYou::of(NeedsYou::Kind::unpaired));
    if (!live_) return ConnectionState::of(Kind::waiting);
    if (parts_.status->isPaused(parts_.clock->wallNow())) return ConnectionState::of(Kind::paused);
    for (Source source : allSources) {
      if (parts_.status->state(source) == SourceState::denied) return ConnectionState::because(NeedsYou::denied(source));
    }
    return ConnectionState::of(Kind::connected);
  }();
  if (!(next == state_.get())) state_.set(next);
}

void Connection::settingsChanged() {
  recompute();
  if (live_) send(ClientMessage(StateMessage(stateMessage())));  // a failure is ignored
}

Future<void> Connection::send(const ClientMessage& message) {
  if (!socket_ || !live_) {
    return failed<void>(std::make_exception_ptr(ConnectionError(ConnectionError::Kind::notConnected)));
  }
  try {
    return socket_->send(message.text());
  } catch (...) {
    return failed<void>(std::current_exception());
  }
}

Future<void> Connection::send(const Changes& changes) {
  auto promise = std::make_shared<Promise<void>>();
  MainQueue::shared().post([weak = weak_from_this(), changes, promise] {
    auto self = weak.lock();
    Future<void> sent = self ? self->send(ClientMessage(changes))
                             : failed<void>(std::make_exception_ptr(ConnectionError(ConnectionError::Kind::notConnected)));
    sent.onDone(InlineExecutor::shared(), [sent, promise] {
      try {
        sent.get();
        promise->set();
      } catch (...) {
        promise->setException(std::current_exception());
      }
    });
  });
  return promise->future();
}

void Connection::start() {
  if (task_) return;
  closed_.reset();
  task_ = CancelToken();
  ++generation_;
  loop(weak_from_this(), *task_, generation_);
  recompute();
}

void Connection::stop() {
  if (task_) {
    task_->cancel();
    task_.reset();
  }
  if (socket_) {
    socket_->close();
    socket_.reset();
  }
  live_ = false;
  if (onConnectedChange) onConnectedChange(false);
  recompute();
}

void Connection::refresh() {
  MainQueue::shared().post([self = shared_from_this()] { self->settingsChanged(); });
}

MainTask Connection::loop(std::weak_ptr<Connection> weak, CancelToken token, uint64_t generation) {
  int n = 0;
  for (;;) {
    if (token.isCancelled()) co_return;
    std::shared_ptr<Promise<std::optional<std::string>>> ended;
    std::shared_ptr<Clock> clock;
    MonoTime started;
    {
      auto self = weak.lock();
      if (!self) co_return;
      clock = self->parts_.clock;
      auto deviceToken = self->parts_.pairing->deviceToken();
      if (!deviceToken) {
        if (self->isCurrentLoop(generation)) {
          self->closed_ = NeedsYou::of(NeedsYou::Kind::unpaired);
          self->task_.reset();
        }
        self->recompute();
        co_return;
      }
      started = self->parts_.clock->now();
      ended = std::make_shared<Promise<std::optional<std::string>>>();
      session(weak, *deviceToken, generation, ended);
    }
    std::optional<std::string> reason = co_await ended->future();
    std::optional<MainSleep> backoff;
    {
      auto self = weak.lock();
      if (!self) co_return;
      // A loop that was stopped and replaced leaves the new loop's fields alone.
      const bool current = generation == self->generation_;
      if (reason == toWire(CloseReason::revoked)) {
        if (current) self->sessionEnded(reason);
        co_return;
      }
      const bool held = reason == toWire(CloseReason::plan) || reason == toWire(CloseReason::oldApp);
      if (clock->now() - started > resetAfter) n = 0;
      // 2^n seconds while below a minute (n is capped long before it could overflow); a minute
      // after "plan" and "old_app" whatever n is.
      const Duration base = n < 6 ? Duration(std::chrono::seconds(int64_t{1} << n)) : Duration(longestWait);
      Duration wait = held ? Duration(longestWait) : base;
      wait += std::chrono::duration_cast<Duration>(std::chrono::duration<double>(self->parts_.jitter()));
      n = std::min(n + 1, 6);
      // Armed before anything tells of the session's end, so that time moved on from that moment
      // counts towards the wait.
      backoff.emplace(wait, token, *clock);
      if (current) self->sessionEnded(reason);
    }
    co_await *backoff;
  }
}

void Connection::sessionEnded(const std::optional<std::string>& reason) {
  live_ = false;
  socket_.reset();
  if (onConnectedChange) onConnectedChange(false);
  if (reason == toWire(CloseReason::revoked)) {
    closed_ = NeedsYou::of(NeedsYou::Kind::revoked);
    recompute();
    task_.reset();
    if (onRevoked) onRevoked();
    return;
  }
  if (reason == toWire(CloseReason::plan)) {
    closed_ = NeedsYou::of(NeedsYou::Kind::plan);
  } else if (reason == toWire(CloseReason::oldApp)) {
    closed_ = NeedsYou::of(NeedsYou::Kind::oldApp);
    if (onOldApp) onOldApp();
  } else {
    closed_.reset();
  }
  recompute();
}

std::shared_ptr<Connection> Connection::current(const std::weak_ptr<Connection>& weak, uint64_t generation) {
  auto self = weak.lock();
  if (!self || !self->isCurrentLoop(generation)) throw ConnectionError(ConnectionError::Kind::notConnected);
  return self;
}

MainTask Connection::session(std::weak_ptr<Connection> weak, std::string deviceToken, uint64_t generation,
                             std::shared_ptr<Promise<std::optional<std::string>>> reason) {
  std::shared_ptr<SocketTransport> socket;
  std::shared_ptr<Clock> clock;
  CancelToken keepaliveToken;
  try {
    {
      auto self = current(weak, generation);
      clock = self->parts_.clock;
      socket = self->parts_.makeSocket();
      self->socket_ = socket;
      self->open(*socket, deviceToken);
    }
    std::string firstFrame;
    {
      // A service that upgrades and never challenges gets as long as the upgrade itself. A frame
      // that came in time is kept, also when the deadline's call was already on its way.
      Future<std::string> first = socket->receive();
      TimerGuard deadline{clock->schedule(upgradeTimeout, MainQueue::shared(), [socket, first] {
        if (!first.isReady()) socket->close();
      })};
      firstFrame = co_await first;
    }
    const Challenge challenge = challengeOf(firstFrame);
    const Greeting greeting = current(weak, generation)->greet(challenge);
    co_await socket->send(greeting.hello);
    Future<void> stateSent;
    {
      auto self = current(weak, generation);
      // Armed before anything tells that the session is live, so that time moved on from that
      // moment counts towards the silence.
      keepalive(weak, socket, keepaliveToken);
      stateSent = self->goLive(greeting.state);
    }
    co_await stateSent;
    current(weak, generation);
    for (;;) {
      std::string frame = co_await socket->receive();
      Future<void> pong = current(weak, generation)->take(weak, frame);
      if (pong.valid()) co_await pong;
      current(weak, generation);
    }
  } catch (const ConnectionError&) {  // ended here (stopped, superseded, a bad challenge)
  } catch (const SocketError&) {      // the link failed or closed
  } catch (const RecordError&) {      // the first frame was no message: a handshake gone wrong
    // Each of these three ends the session as the link's own end does: the close reason says why.
  } catch (...) {
    // Not a failure of the link but of this program: it ends the session all the same, and what
    // follows still tells the connection so.
    faults::record("the session loop");
  }
  keepaliveToken.cancel();
  reason->set(closeSocket(socket.get()));
}

void Connection::open(SocketTransport& socket, const std::string& deviceToken) const {
  auto url = socketURL();
  if (!url) throw ConnectionError(ConnectionError::Kind::notConnected);
  socket.open({.url = *url, .headers = {{"Authorization", "Bearer " + deviceToken}}, .timeout = upgradeTimeout});
}

Challenge Connection::challengeOf(const std::string& frame) {
  ServerMessage first = ServerMessage::decode(frame);
  auto* challenge = std::get_if<Challenge>(&first);
  if (!challenge) throw ConnectionError(ConnectionError::Kind::badHandshake);
  return std::move(*challenge);
}

Connection::Greeting Connection::greet(const Challenge& challenge) const {
  StateMessage snapshot = stateMessage();
  std::string hello = ClientMessage(Hello{.signature = parts_.signer->signHello(challenge.nonce),
                                          .protocolVersion = macProtocolVersion,
                                          .app = parts_.app,
                                          .verbs = parts_.registry->names(),
                                          .sources = snapshot.sources,
                                          .drive = snapshot.drive})
                          .text();
  return {std::move(snapshot), std::move(hello)};
}

Future<void> Connection::goLive(const StateMessage& snapshot) {
  live_ = true;
  closed_.reset();
  lastConnected_.set(parts_.clock->wallNow());
  // Silence is measured from the hello, not from a frame of an earlier session.
  inbound_ = parts_.clock->now();
  if (onConnectedChange) onConnectedChange(true);
  recompute();
  return send(ClientMessage(snapshot));
}

Future<void> Connection::take(const std::weak_ptr<Connection>& weak, const std::string& frame) {
  inbound_ = parts_.clock->now();
  std::optional<ServerMessage> message;
  try {
    message = ServerMessage::decode(frame);
  } catch (const RecordError&) {
    return {};  // a frame that does not decode is dropped
  }
  if (const auto* ask = std::get_if<Ask>(&*message)) {
    answer(weak, parts_.runner, *ask);
  } else if (std::holds_alternative<Ping>(*message)) {
    return send(ClientMessage(Pong{}));
  }
  return {};
}

std::optional<std::string> Connection::closeSocket(SocketTransport* socket) {
  if (!socket) return std::nullopt;
  std::optional<std::string> why = socket->upgradeStatus() == revokedStatus
                                       ? std::optional<std::string>(toWire(CloseReason::revoked))
                                       : socket->closeReason();
  socket->close();
  return why;
}

MainTask Connection::keepalive(std::weak_ptr<Connection> weak, std::shared_ptr<SocketTransport> socket,
                               CancelToken token) {
  std::shared_ptr<Clock> clock;
  {
    auto self = weak.lock();
    if (!self) co_return;
    clock = self->parts_.clock;
  }
  for (;;) {
    if (token.isCancelled()) co_return;
    co_await MainSleep(std::chrono::duration_cast<Duration>(pingEverySeconds), token, *clock);
    auto self = weak.lock();
    // A session that was stopped, or stopped and replaced, leaves the live one alone.
    if (!self || token.isCancelled() || self->socket_ != socket) co_return;
    if (clock->now() - self->inbound_ > keepaliveSilence) {
      socket->close();
      co_return;
    }
    self->send(ClientMessage(Ping{}));  // a failure is ignored
  }
}

MainTask Connection::answer(std::weak_ptr<Connection> weak, std::shared_ptr<AskRunner> runner, Ask ask) {
  Done done = co_await runner->handle(ask);
  if (auto self = weak.lock()) self->send(ClientMessage(std::move(done)));  // dropped when not live
}

}  // namespace vesk
