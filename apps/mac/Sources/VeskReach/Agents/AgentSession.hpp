// The coding agents that report their sessions through the hook program, the states a session
// can be in, and one session as the agents feed and the agents.list verb show it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"

namespace vesk {

// The coding agents, in this fixed order; each is written and read as its name.
enum class AgentKind { claude, codex, cursor };
inline constexpr std::array<AgentKind, 3> allAgentKinds{AgentKind::claude, AgentKind::codex,
                                                        AgentKind::cursor};

// What a session is doing. quiet is never stored: it is reported in place of working for a
// session that has been idle for a while.
enum class AgentState { working, waitingForYou, finished, quiet };

std::string_view toWire(AgentKind value);   // "claude", "codex", "cursor"
std::string_view toWire(AgentState value);  // "working", "waiting_for_you", "finished", "quiet"

// The value with exactly this text (case-sensitive); absent for any other text.
template <class E>
std::optional<E> fromWire(std::string_view text);
template <>
std::optional<AgentKind> fromWire<AgentKind>(std::string_view text);
template <>
std::optional<AgentState> fromWire<AgentState>(std::string_view text);

// One coding-agent session.
struct AgentSession {
  std::string id;       // the agent's name, ":", and the agent's own session id
  AgentKind agent = AgentKind::claude;
  std::string project;  // last path component of the session's working folder; empty until known
  AgentState state = AgentState::working;
  WallTime at;          // time of the last event applied (the event's own time)
  std::optional<std::string> message;  // of the last notification or permission request

  bool operator==(const AgentSession&) const = default;
};

}  // namespace vesk
