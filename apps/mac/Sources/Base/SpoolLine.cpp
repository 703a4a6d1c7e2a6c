#include "Base/SpoolLine.hpp"

#include "Base/JSONValue.hpp"

namespace vesk::spool {

namespace {

constexpr int version = 1;

const std::string* text(const JSONObject& line, std::string_view key) {
  const JSONValue* value = line.find(key);
  return value ? value->asString() : nullptr;
}

std::optional<std::string> optionalText(const JSONObject& line, std::string_view key) {
  const std::string* value = text(line, key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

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
  const std::string* agent = spool::text(*fields, "agent");
  const JSONValue* at = fields->find("at");
  const std::optional<double> seconds = at ? at->asDouble() : std::nullopt;
  const std::string* event = spool::text(*fields, "event");
  const std::string* session = spool::text(*fields, "session");
  if (!agent || !seconds || !event || !session || session->empty()) return std::nullopt;
  return Line{
      .agent = *agent,
      .at = *seconds,
      .event = *event,
      .session = *session,
      .cwd = optionalText(*fields, "cwd"),
      .message = optionalText(*fields, "msg"),
      .status = optionalText(*fields, "status"),
  };
}

}  // namespace vesk::spool
