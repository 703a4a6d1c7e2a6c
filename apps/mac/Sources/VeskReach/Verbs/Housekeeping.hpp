// The verbs about the agent itself: its status, the journal, the coding-agent sessions and a
// full resend of one feed. None of them is journaled.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VeskReach/Agents/AgentSession.hpp"
#include "Platform/Clock.hpp"
#include "VeskReach/Verbs/Journal.hpp"
#include "VeskReach/Protocol.hpp"
#include "VeskReach/Verbs/SourceStatus.hpp"
#include "VeskReach/Verbs/VerbRegistry.hpp"

namespace vesk {

struct DeviceInfo {
  std::string name;  // the computer's name
  std::string os;    // the operating system's name and version
  std::string app;   // the host application's version
  bool operator==(const DeviceInfo&) const = default;
};

namespace Housekeeping {
// Blocking operations, callable from any thread but the main queue.
using AgentsList = std::function<std::vector<AgentSession>()>;
using SyncFull = std::function<void(Source)>;

// device.status, journal.undo, journal.since, agents.list, sync.full, in this order.
std::vector<Verb> verbs(DeviceInfo info, std::shared_ptr<SourceStatus> status, std::shared_ptr<Journal> journal,
                        std::shared_ptr<VerbRegistry> registry, AgentsList agents, SyncFull syncFull,
                        std::shared_ptr<Clock> clock = Clock::system());
}  // namespace Housekeeping

}  // namespace vesk
