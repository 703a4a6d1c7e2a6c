// The table of coding-agent sessions, built by applying spool events in order, and the sessions
// to report: idle working sessions shown as quiet, old ones left out.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "VeskReach/Agents/AgentSession.hpp"
#include "VeskReach/Agents/SpoolReader.hpp"
#include "Platform/Clock.hpp"

namespace vesk {

struct SessionTracker {
  struct Applied {
    std::string id;     // the session's id ("claude:abc")
    bool gone = false;  // the event ended the session and removed it
  };

  std::unordered_map<std::string, AgentSession> sessions;  // by session id
  Duration quietAfter = seconds(1800);   // a working session idle this long is reported quiet
  Duration forgetAfter = seconds(86400);  // a session older than this is not reported

  // Applies one event; event names are matched without regard to case.
  Applied apply(const SpoolEvent& event);
  // The sessions to report at `now`, newest first.
  std::vector<AgentSession> current(WallTime now) const;
};

}  // namespace vesk
