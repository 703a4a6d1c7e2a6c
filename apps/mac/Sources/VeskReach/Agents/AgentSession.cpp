/*
 * Turns agents and session states into their wire names with one switch each, and turns text back
 * by comparing it with those same names, so the two directions cannot drift apart.
 */
#include "VeskReach/Agents/AgentSession.hpp"

namespace vesk {

std::string_view toWire(AgentKind value) {
  switch (value) {
    case AgentKind::claude: return "claude";
    case AgentKind::codex: return "codex";
    case AgentKind::cursor: return "cursor";
  }
  // Reached only for a value outside the enumerators, which gets an empty name.
  return {};
}

std::string_view toWire(AgentState value) {
  switch (value) {
    case AgentState::working: return "working";
    case AgentState::waitingForYou: return "waiting_for_you";
    case AgentState::finished: return "finished";
    case AgentState::quiet: return "quiet";
  }
  return {};
}

template <>
std::optional<AgentKind> fromWire<AgentKind>(std::string_view text) {
  for (AgentKind kind : allAgentKinds) {
    if (toWire(kind) == text) return kind;
  }
  return std::nullopt;
}

template <>
std::optional<AgentState> fromWire<AgentState>(std::string_view text) {
  // A new state has to be added here by hand too, or its text would read as absent.
  for (AgentState state : {AgentState::working, AgentState::waitingForYou, AgentState::finished,
                           AgentState::quiet}) {
    if (toWire(state) == text) return state;
  }
  return std::nullopt;
}

}  // namespace vesk
