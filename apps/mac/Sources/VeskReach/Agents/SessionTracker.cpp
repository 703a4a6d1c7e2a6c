/*
 * Keeps one entry per agent and session id and moves it through its states as events are applied,
 * in the order of the calls. Reporting works on copies and changes nothing stored: quiet and
 * forgotten are worked out afresh from the time passed in, and the next event brings such a
 * session back.
 */
#include "VeskReach/Agents/SessionTracker.hpp"

#include <algorithm>

#include "Base/Text.hpp"

namespace vesk {
namespace {

// The last component of a folder path: /Users/me/code/shop and /Users/me/code/shop/ give shop.
std::string lastPathComponent(std::string_view path) {
  const size_t end = path.find_last_not_of('/');
  // Nothing but slashes, or an empty path.
  if (end == std::string_view::npos) return "/";
  path = path.substr(0, end + 1);
  return std::string(path.substr(path.rfind('/') + 1));
}

// now - at, held at the limits of Duration when an event time lies far off.
Duration ageAt(WallTime now, WallTime at) {
  WallTime::rep age = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), at.time_since_epoch().count(), &age)) {
    return now > at ? Duration::max() : Duration::min();
  }
  return std::chrono::duration_cast<Duration>(WallTime::duration(age));
}

}  // namespace

SessionTracker::Applied SessionTracker::apply(const SpoolEvent& event) {
  std::string id = std::string(toWire(event.agent)) + ":" + event.session;
  const std::string name = text::asciiLowercase(event.event);
  if (name == "sessionend") {
    sessions.erase(id);
    return {std::move(id), true};
  }

  // An event of any name but the session end creates the entry, so a session whose start was never
  // seen is tracked as well.
  auto [entry, added] = sessions.try_emplace(id);
  AgentSession& session = entry->second;
  if (added) {
    session.id = id;
    session.agent = event.agent;
    session.state = AgentState::working;
  }
  if (event.cwd && !event.cwd->empty()) session.project = lastPathComponent(*event.cwd);
  session.at = event.at;

  // Other event names have refreshed the time and folder by now, and leave state and message
  // alone.
  if (name == "sessionstart") {
    session.state = AgentState::working;
    session.message.reset();
  } else if (name == "stop") {
    session.state = AgentState::finished;
    session.message.reset();
  } else if (name == "notification" || name == "permissionrequest") {
    session.state = AgentState::waitingForYou;
    session.message = event.message;
  }
  return {std::move(id), false};
}

std::vector<AgentSession> SessionTracker::current(WallTime now) const {
  std::vector<AgentSession> reported;
  for (const auto& [id, session] : sessions) {
    const Duration age = ageAt(now, session.at);
    // The limits differ at the edge: with the defaults, an age of exactly 86400 seconds is still
    // reported, while exactly 1800 is already quiet.
    if (age > forgetAfter) continue;
    AgentSession shown = session;
    if (shown.state == AgentState::working && age >= quietAfter) shown.state = AgentState::quiet;
    reported.push_back(std::move(shown));
  }
  std::sort(reported.begin(), reported.end(),
            [](const AgentSession& a, const AgentSession& b) { return a.at > b.at; });
  return reported;
}

}  // namespace vesk
