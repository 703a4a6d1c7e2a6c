// The agent's single link to the service: a signed WebSocket session that is opened, kept
// alive and reopened with back-off, the user-facing connection state derived from it, and the
// gate every outgoing message passes. Lives on the main queue.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "Platform/Async.hpp"
#include "Platform/Clock.hpp"
#include "VeskReach/Connection/SocketTransport.hpp"
#include "VeskReach/Feeds/FeedSink.hpp"
#include "Platform/Observable.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

class AskRunner;
class Pairing;
class Settings;
class Signer;
class SourceStatus;
class VerbRegistry;

// Why the user must act.
struct NeedsYou {
  enum class Kind { denied, unpaired, revoked, plan, oldApp };
  Kind kind = Kind::unpaired;
  std::optional<Source> source{};  // the refused source, for `denied`

  static NeedsYou denied(Source s) { return {Kind::denied, s}; }
  static NeedsYou of(Kind k) { return {k, std::nullopt}; }
  bool operator==(const NeedsYou&) const = default;
};

// The user-facing state of the link.
struct ConnectionState {
  enum class Kind { needsYou, connected, waiting, paused };
  Kind kind = Kind::waiting;
  std::optional<NeedsYou> needsYou{};  // for `needsYou`

  static ConnectionState of(Kind k) { return {k, std::nullopt}; }
  static ConnectionState because(NeedsYou n) { return {Kind::needsYou, n}; }
  bool operator==(const ConnectionState&) const = default;
};

class ConnectionError : public std::exception {
 public:
  enum class Kind { notConnected, badHandshake };
  explicit ConnectionError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override {
    return kind_ == Kind::notConnected ? "not connected" : "the session did not begin with a challenge";
  }
  bool operator==(const ConnectionError& o) const { return kind_ == o.kind_; }

 private:
  Kind kind_;
};

class Connection final : public FeedSink, public std::enable_shared_from_this<Connection> {
 public:
  using SocketFactory = std::function<std::shared_ptr<SocketTransport>()>;

  struct Parts {
    std::string baseURL;  // the service's http or https base URL
    std::shared_ptr<Pairing> pairing;
    std::shared_ptr<const Signer> signer;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<SourceStatus> status;
    std::shared_ptr<VerbRegistry> registry;
    std::shared_ptr<AskRunner> runner;
    std::string app;  // the host application's version
    SocketFactory makeSocket;
    std::shared_ptr<Clock> clock = Clock::system();
    // The random part of every back-off wait, in [0, 1] seconds.
    std::function<double()> jitter = nullptr;
  };

  // Builds the connection and registers its settings observer.
  static std::shared_ptr<Connection> make(Parts parts);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Published for the host application; written on the main queue.
  Observable<ConnectionState>& state() { return state_; }
  Observable<std::optional<WallTime>>& lastConnected() { return lastConnected_; }

  // Set before start(); called on the main queue.
  std::function<void(bool)> onConnectedChange;
  std::function<void()> onRevoked;
  std::function<void()> onOldApp;
  std::function<std::map<std::string, bool>()> driveSwitches;  // any thread

  // Main queue only.
  void start();
  void stop();
  void refresh();
  // The gate of every outgoing message once live: fails with notConnected otherwise.
  Future<void> send(const ClientMessage& message);
  StateMessage stateMessage() const;
  // "ws" or "wss" URL of the session socket; absent when the base URL is not absolute.
  std::optional<std::string> socketURL() const;

  // FeedSink: hops to the main queue and sends the batch through the gate.
  Future<void> send(const Changes& changes) override;

 private:
  explicit Connection(Parts parts);

  void recompute();
  void settingsChanged();
  bool isCurrentLoop(uint64_t generation) const { return task_.has_value() && generation == generation_; }

  static MainTask loop(std::weak_ptr<Connection> weak, CancelToken token, uint64_t generation);
  // After a session of the running loop: no longer live, and the state and the callbacks told
  // what its close reason means.
  void sessionEnded(const std::optional<std::string>& reason);
  // The connection while `generation` is its running loop; throws notConnected otherwise.
  static std::shared_ptr<Connection> current(const std::weak_ptr<Connection>& weak, uint64_t generation);
  // One session, in its steps: the socket opened, the challenge read and the hello sent, live
  // with the state sent, then each frame taken in turn until the link ends; `reason` is set to
  // the close reason (or "revoked" for a refused upgrade) however it ends.
  static MainTask session(std::weak_ptr<Connection> weak, std::string deviceToken, uint64_t generation,
                          std::shared_ptr<Promise<std::optional<std::string>>> reason);
  // The hello that answers a challenge and the state it was written from.
  struct Greeting {
    StateMessage state;
    std::string hello;
  };
  // Opens the session socket with the device token; notConnected without a socket URL.
  void open(SocketTransport& socket, const std::string& deviceToken) const;
  // The challenge a session begins with; badHandshake for any other message.
  static Challenge challengeOf(const std::string& frame);
  Greeting greet(const Challenge& challenge) const;
  // Marks the session live and sends its state through the gate.
  Future<void> goLive(const StateMessage& snapshot);
  // One frame from the service: an ask is answered in a task of its own, a ping gives the pong
  // sent; a frame that does not decode is dropped.
  Future<void> take(const std::weak_ptr<Connection>& weak, const std::string& frame);
  // The reason a session's socket closed, and closes it; none without a socket.
  static std::optional<std::string> closeSocket(SocketTransport* socket);
  static MainTask keepalive(std::weak_ptr<Connection> weak, std::shared_ptr<SocketTransport> socket,
                            CancelToken token);
  static MainTask answer(std::weak_ptr<Connection> weak, std::shared_ptr<AskRunner> runner, Ask ask);

  Parts parts_;
  Observable<ConnectionState> state_{ConnectionState::of(ConnectionState::Kind::waiting)};
  Observable<std::optional<WallTime>> lastConnected_{std::nullopt};
  std::shared_ptr<SocketTransport> socket_;
  std::optional<CancelToken> task_;  // the running loop's token
  uint64_t generation_ = 0;          // which loop is the current one
  std::optional<NeedsYou> closed_;
  bool live_ = false;
  MonoTime inbound_;
  std::mt19937_64 random_;
};

}  // namespace vesk
