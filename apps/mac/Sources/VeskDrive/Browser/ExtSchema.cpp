/*
 * Checks the shape of JSON values exchanged with the browser extension and names the first fault
 * found. The two entry points, one for each direction, require an object, then use the string that
 * tells its kind to pick the checks, some of them in a helper of their own. validID and webURL
 * take a member pointer that may be null, so a missing member fails like one of the wrong type. An
 * empty optional means well formed, and no state is kept between calls.
 */
#include "VeskDrive/Browser/ExtSchema.hpp"

#include <algorithm>
#include <cmath>

#include "Base/Text.hpp"
#include "VeskDrive/Action.hpp"

namespace vesk::ExtSchema {
namespace {

using Error = std::optional<std::string>;

// Infinity equals its own truncation, so without the finite test it would count as whole.
bool whole(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// A valid id or tab: a whole number from 1 to 2^31 - 1.
bool validID(const JSONValue* value) {
  const std::optional<double> number = value ? value->asDouble() : std::nullopt;
  // The upper bound is exclusive: 2147483647 passes, while 2147483648, 0 and 1.5 fail.
  return number && whole(*number) && *number >= 1 && *number < 2147483648.0;
}

bool lengthWithin(const std::string& text, size_t least, size_t most) {
  const size_t count = text::graphemeCount(text);
  return count >= least && count <= most;
}

bool webURL(const JSONValue* value) {
  const std::string* url = value ? value->asString() : nullptr;
  return url && WebURL::allowed(*url);
}

// A job name: 1 to 40 characters, none of them a C0 control character (DEL is allowed). Every
// byte of a UTF-8 sequence that is not ASCII is 0x80 or above, so a byte test finds them all.
bool validJob(const std::string& job) {
  // Where char is signed, a byte such as 0xC3 is negative and would compare below 0x20; the cast
  // keeps accented letters from being taken for controls.
  const bool control = std::any_of(job.begin(), job.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  return !control && lengthWithin(job, 1, 40);
}

Error openError(const JSONValue& command) {
  if (!webURL(command["url"])) return "bad url";
  if (const JSONValue* job = command["job"]) {
    if (!job->asString() || !validJob(*job->asString())) return "bad job";
  }
  // Tests that a Boolean is there, not what it says, so false passes.
  if (const JSONValue* readOnly = command["readOnly"]; readOnly && !readOnly->asBool()) return "bad readOnly";
  return std::nullopt;
}

Error waitError(const JSONValue& command) {
  const std::string* text = command.stringAt("text");
  if (!validID(command["tab"]) || !text || !lengthWithin(*text, 1, 160)) return "bad wait";
  return std::nullopt;
}

Error cdpError(const JSONValue& command) {
  if (!validID(command["tab"])) return "bad tab";
  const std::string* method = command.stringAt("method");
  if (!method || !isAllowedCDP(*method)) return "method not allowed";
  const JSONValue* params = command["params"];
  if (params && !params->asObject()) return "bad params";
  // Other methods may leave params out; here a missing one is refused, and tested first because
  // the next operand dereferences it.
  if (*method == "Page.navigate" && (!params || !webURL((*params)["url"]))) return "bad url";
  return std::nullopt;
}

Error replyError(const JSONValue& message) {
  const JSONValue* id = message["id"];
  const JSONValue* ok = message["ok"];
  if (!id || !ok || !ok->asBool()) return "bad reply";
  const std::optional<double> number = id->asDouble();
  if (!number || !whole(*number) || *number < 0) return "bad reply";
  // The Boolean is known to exist by now, so this reads its value; when it is true, an "error"
  // member is not looked at.
  if (!*ok->asBool() && !message.stringAt("error")) return "reply without error";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> commandError(const JSONValue& command) {
  if (!command.asObject()) return "not an object";
  if (!validID(command["id"])) return "bad id";
  const std::string* cmd = command.stringAt("cmd");
  if (!cmd) return "bad cmd";
  if (*cmd == "open") return openError(command);
  if (*cmd == "list") return std::nullopt;
  if (*cmd == "wait") return waitError(command);
  // Both arms are spelled as Error because std::nullopt and a string literal have no common type
  // for the conditional.
  if (*cmd == "resume" || *cmd == "close") return validID(command["tab"]) ? Error() : Error("bad tab");
  if (*cmd == "cdp") return cdpError(command);
  return "bad cmd";
}

std::optional<std::string> messageError(const JSONValue& message) {
  if (!message.asObject()) return "not an object";
  const std::string* t = message.stringAt("t");
  if (!t) return "bad t";
  if (*t == "hello") {
    const JSONValue* v = message["v"];
    return v && v->asDouble() ? Error() : Error("bad hello");
  }
  // The kind completes the text, giving "bad download" or "bad done".
  if (*t == "download" || *t == "done") return validID(message["tab"]) ? Error() : Error("bad " + *t);
  if (*t == "detached") {
    return validID(message["tab"]) && message.stringAt("reason") ? Error() : Error("bad detached");
  }
  if (*t == "event") {
    const JSONValue* params = message["params"];
    const bool valid = validID(message["tab"]) && message.stringAt("method") && (!params || params->asObject());
    return valid ? Error() : Error("bad event");
  }
  if (*t == "reply") return replyError(message);
  return "bad t";
}

}  // namespace vesk::ExtSchema
