// The verbs on this computer itself: the front window of a native app, the Messages history and
// sending, and one shell command in a folder the user chose. Each has passed its switch before
// it gets here; each reads and bounds its arguments and hands them to one collaborator.
#include <algorithm>
#include <cmath>

#include "Base/Text.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"
#include "VeskDrive/Drive.hpp"
#include "VeskDrive/Messages/MessagesStore.hpp"

namespace vesk {
namespace {

constexpr double defaultLimit = 50;
constexpr double mostMessages = 200;
constexpr double defaultShellSeconds = 120;
constexpr double leastShellSeconds = 1;
constexpr double mostShellSeconds = 600;
// The most bytes of a command's output kept.
constexpr int64_t shellOutputCap = 200'000;
// The most characters of a command its summary shows.
constexpr size_t summaryCommandCharacters = 60;

// The look's app name, or "an app" when it has none.
std::string appName(const Screen& look) { return look.app && !look.app->empty() ? *look.app : "an app"; }

// "limit": cut toward zero, then held to 1 ... 200; 50 when absent or not a number.
int64_t messageLimit(const JSONValue& args) {
  const auto limit = optionalNumber(args, "limit");
  if (!limit) return static_cast<int64_t>(defaultLimit);
  return static_cast<int64_t>(std::clamp(std::trunc(*limit), 1.0, mostMessages));
}

// A folder's own name, as the last component of a file path: trailing slashes do not count, and
// the root (or a path of slashes only) is "/".
std::string folderName(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder == "/") return "/";
  const size_t slash = folder.rfind('/');
  return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

}  // namespace

VerbOutput Drive::appLook(const JSONValue& args) {
  const Screen look = appDriver().look(require(args, "app"));
  return {look.json(), "Looked at " + appName(look)};
}

VerbOutput Drive::appAct(const JSONValue& args) {
  const Action action = Action::parse(args["action"]);
  const std::string app = require(args, "app");
  if (const auto look = optionalText(args, "look"); look && appDriver().look(app).lookID() != *look) {
    throw VerbError(Why::locked, "stale_look");
  }
  const auto target = Target::parse(args["target"]);
  const Screen after = appDriver().act(app, target, action);
  return {after.json(), say(action, appName(after))};
}

VerbOutput Drive::messagesSearch(const JSONValue& args) {
  const int64_t limit = messageLimit(args);
  const std::string query = optionalText(args, "query").value_or("");
  const WallTime from = since(args);
  const auto found =
      messagesStore().search(query, from, limit, optionalText(args, "handle"), optionalText(args, "chat"));
  JSONArray messages;
  messages.reserve(found.size());
  for (const MessageRecord& message : found) messages.push_back(message.json());
  return {JSONValue::object({{"messages", std::move(messages)}}), "Searched Messages"};
}

VerbOutput Drive::messagesSend(const JSONValue& args) {
  const std::string to = require(args, "to");
  const std::string message = require(args, "text");
  MessagesStore::send(to, message, parts_.scripts ? parts_.scripts : platform::AppleScriptEngine::system());
  return {JSONValue::object({{"sent", true}}), "Sent a message to " + to};
}

VerbOutput Drive::shellRun(const JSONValue& args) {
  const std::string command = require(args, "command");
  const double timeout =
      std::clamp(optionalNumber(args, "timeout_s").value_or(defaultShellSeconds), leastShellSeconds, mostShellSeconds);
  const std::string folder = require(args, "folder");
  const ShellResult result =
      Shell::run(folder, command, parts_.settings->shellFolders(), timeout, shellOutputCap, parts_.shell);
  return {result.json(), "Ran " + text::graphemePrefix(command, summaryCommandCharacters) + " in " + folderName(folder)};
}

}  // namespace vesk
