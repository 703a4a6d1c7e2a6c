/*
 * Turns a spool line into sorted-key JSON text and back. Writing leaves out the optional members
 * that are empty and accepts a line without a session; reading refuses such a line, so a written
 * line comes back only when its session is nonempty. The version number is written but not looked
 * at on reading.
 */
#include "Base/SpoolLine.hpp"

#include "Base/JSONValue.hpp"

namespace vesk::spool {

namespace {

constexpr int version = 1;

}  // namespace

std::string write(const Line& line) {
  JSONObject object;
  object.set("v", JSONValue(version));
  object.set("agent", JSONValue(line.agent));
  object.set("at", JSONValue(line.at));
  object.set("event", JSONValue(line.event));
  if (line.session) object.set("session", JSONValue(*line.session));
  if (line.cwd) object.set("cwd", JSONValue(*line.cwd));
  if (line.message) object.set("msg", JSONValue(*line.message));
  if (line.status) object.set("status", JSONValue(*line.status));
  std::string out = JSONValue(std::move(object)).write({.escapeSlashes = false, .sortedKeys = true});
  out.push_back('\n');
  return out;
}

std::optional<Line> read(std::string_view text) {
  JSONValue value;
  try {
    value = JSONValue::parse(text);
  } catch (const JSONError&) {
    return std::nullopt;
  }
  const JSONObject* fields = value.asObject();
  if (!fields) return std::nullopt;
  const std::string* agent = fields->stringAt("agent");
  const JSONValue* at = fields->find("at");
  // A missing "at" and one that is not a number both end as empty `seconds`, so one test below
  // covers both.
  const std::optional<double> seconds = at ? at->asDouble() : std::nullopt;
  const std::string* event = fields->stringAt("event");
  const std::string* session = fields->stringAt("session");
  if (!agent || !seconds || !event || !session || session->empty()) return std::nullopt;
  return Line{
      .agent = *agent,
      .at = *seconds,
      .event = *event,
      .session = *session,
      .cwd = optionalText(value, "cwd"),
      .message = optionalText(value, "msg"),
      .status = optionalText(value, "status"),
  };
}

}  // namespace vesk::spool
