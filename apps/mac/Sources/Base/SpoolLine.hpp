// One line of the agents spool: the hook program's report of one coding-agent hook event. The
// hook program writes the lines and the agent library reads them; both go through this codec.
// A line is a JSON object with sorted keys and a line feed:
//   {"agent":"claude","at":1700000000.5,"cwd":"/p","event":"Stop","msg":"…","session":"s","status":"…","v":1}
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::spool {

struct Line {
  std::string agent;                   // "claude", "codex" or "cursor"
  double at = 0;                       // seconds since 1970
  std::string event;                   // the hook event name as the agent wrote it; may be empty
  std::optional<std::string> session;  // the agent's session id; always there, never empty, when read
  std::optional<std::string> cwd;
  std::optional<std::string> message;  // written as "msg"
  std::optional<std::string> status;
};

// The line's text, line feed included.
std::string write(const Line& line);

// One line without its line feed; nothing when it is not a JSON object with a text "agent", a
// number "at", a text "event" and a nonempty text "session". Other members that are not texts
// are left out.
std::optional<Line> read(std::string_view text);

}  // namespace vesk::spool
