// The service's side of one signed session with the agent, over a peer of the loopback
// WebSocket server: it answers pings, waits for the messages the agent sends, and sends asks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TestSupport/JSONFields.hpp"
#include "TestSupport/LoopbackWebSocketServer.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk::testing {

class Service {
 public:
  explicit Service(std::shared_ptr<WebSocketPeer> peer) : peer_(std::move(peer)) {}

  // Receives until a message satisfies `match` (answering pings on the way) and gives it.
  std::optional<JSONValue> until(const std::function<bool(const JSONValue&)>& match,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      auto message = peer_->receive(left);
      if (!message) return std::nullopt;
      JSONValue json = JSONValue::parse(*message);
      if (textOf(json["t"]) == "ping") peer_->sendText(R"({"t":"pong"})");
      if (match(json)) return json;
    }
  }

  std::optional<JSONValue> next(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return until([&](const JSONValue& m) { return textOf(m["t"]) == type; }, limit);
  }

  // The next batch of `source` holding an item that satisfies `item`.
  std::optional<JSONValue> changes(Source source, const std::function<bool(const JSONValue&)>& item,
                                   std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return until(
        [&](const JSONValue& m) {
          if (textOf(m["t"]) != "changes" || textOf(m["source"]) != toWire(source)) return false;
          const JSONArray* items = m["items"] ? m["items"]->asArray() : nullptr;
          return items && std::any_of(items->begin(), items->end(), item);
        },
        limit);
  }

  // Sends an ask and gives its done message.
  JSONValue ask(const std::string& verb, JSONValue args = JSONValue::object(),
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string id = "ask-" + std::to_string(++asks_);
    JSONValue message = Ask{.id = id, .verb = verb, .args = std::move(args)}.toJSON();
    message.asObject()->set("t", JSONValue("ask"));
    peer_->sendText(message.write());
    auto done = until([&](const JSONValue& m) { return textOf(m["t"]) == "done" && textOf(m["id"]) == id; }, limit);
    EXPECT_TRUE(done) << verb << " got no answer";
    return done ? *done : JSONValue::object();
  }

  WebSocketPeer& peer() { return *peer_; }

 private:
  std::shared_ptr<WebSocketPeer> peer_;
  int asks_ = 0;
};

inline auto itemWithId(const std::string& id) {
  return [id](const JSONValue& item) { return textOf(item["id"]) == id; };
}

inline std::string why(const JSONValue& done) { return textOf(done["why"]); }

}  // namespace vesk::testing
