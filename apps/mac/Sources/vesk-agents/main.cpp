// vesk-agents: the hook that coding agents (claude, codex, cursor) run on their session events.
// It turns one hook call into one JSON line appended to the agents spool file, which the agent
// library tails. It prints nothing and always exits with status 0, so it never disturbs the agent.
//
//   vesk-agents <claude|codex|cursor>   (the hook's JSON object on standard input)
//   VESK_AGENTS_SPOOL                   overrides the spool file's path

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "Base/JSONValue.hpp"
#include "Base/Text.hpp"

namespace {

using vesk::JSONObject;
using vesk::JSONValue;

constexpr size_t messageCut = 200;  // characters of a notification's message
constexpr size_t statusCut = 40;    // characters of a status or reason

bool isAgentName(std::string_view name) {
  return name == "claude" || name == "codex" || name == "cursor";
}

std::optional<std::string> readAll(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

const std::string* stringMember(const JSONObject& input, std::string_view key) {
  const JSONValue* value = input.find(key);
  return value ? value->asString() : nullptr;
}

// The session id: cursor names it "conversation_id" first, the others "session_id". The first
// one that is a string is taken, even when empty (the reader drops such lines).
const std::string* sessionID(const JSONObject& input, std::string_view agent) {
  const bool cursor = agent == "cursor";
  if (const std::string* first = stringMember(input, cursor ? "conversation_id" : "session_id")) {
    return first;
  }
  return stringMember(input, cursor ? "session_id" : "conversation_id");
}

const std::string* workingFolder(const JSONObject& input) {
  if (const std::string* cwd = stringMember(input, "cwd")) return cwd;
  const JSONValue* roots = input.find("workspace_roots");
  const vesk::JSONArray* list = roots ? roots->asArray() : nullptr;
  if (!list || list->empty()) return nullptr;
  for (const JSONValue& root : *list) {
    if (!root.asString()) return nullptr;
  }
  return list->front().asString();
}

double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The spool line for one hook call, or nothing when the input is not a JSON object.
std::optional<std::string> spoolLine(std::string_view agent, std::string_view stdinBytes) {
  JSONValue input;
  try {
    // Agents written in JavaScript cut text inside a character and escape the lone half.
    input = JSONValue::parse(stdinBytes, JSONValue::LoneSurrogate::replace);
  } catch (const vesk::JSONError&) {
    return std::nullopt;
  }
  const JSONObject* fields = input.asObject();
  if (!fields) return std::nullopt;

  JSONObject line;
  line.set("v", JSONValue(1));
  line.set("agent", JSONValue(agent));
  line.set("at", JSONValue(secondsSince1970()));
  const std::string* event = stringMember(*fields, "hook_event_name");
  line.set("event", JSONValue(event ? *event : std::string()));
  if (const std::string* session = sessionID(*fields, agent)) line.set("session", JSONValue(*session));
  if (const std::string* cwd = workingFolder(*fields)) line.set("cwd", JSONValue(*cwd));
  if (event && *event == "Notification") {
    if (const std::string* message = stringMember(*fields, "message")) {
      line.set("msg", JSONValue(vesk::text::graphemePrefix(*message, messageCut)));
    }
  }
  const std::string* status = stringMember(*fields, "status");
  if (!status) status = stringMember(*fields, "reason");
  if (status) line.set("status", JSONValue(vesk::text::graphemePrefix(*status, statusCut)));

  std::string text = JSONValue(std::move(line)).write({.escapeSlashes = false, .sortedKeys = true});
  text.push_back('\n');
  return text;
}

std::optional<std::string> homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return std::string(entry->pw_dir);
  }
  return std::nullopt;
}

// Creates each missing folder of `folder` with mode 0700; errors are left to the open that follows.
void makeFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    ::mkdir(prefix.c_str(), 0700);
    if (slash == std::string::npos) return;
  }
}

std::optional<std::string> spoolPath() {
  if (const char* path = std::getenv("VESK_AGENTS_SPOOL")) return std::string(path);
  const std::optional<std::string> home = homeFolder();
  if (!home) return std::nullopt;
  const std::string folder = *home + "/Library/Application Support/Vesk";
  makeFolders(folder);
  return folder + "/agents.spool";
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the spool for appending, holding a shared lock on it. The reader compacts the spool under
// an exclusive lock and moves a new file into its place: a run that opened the old file waits for
// the lock, sees the path now names another file, and opens that one instead.
int openSpool(const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat opened {};
    struct stat current {};
    if (::flock(fd, LOCK_SH) != 0 || ::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &current) != 0 ||
        sameFile(opened, current)) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

void run(int argc, char** argv) {
  if (argc < 2 || ::isatty(STDIN_FILENO)) return;
  const std::string_view agent = argv[1];
  if (!isAgentName(agent)) return;
  const std::optional<std::string> input = readAll(STDIN_FILENO);
  if (!input) return;
  const std::optional<std::string> line = spoolLine(agent, *input);
  if (!line) return;
  const std::optional<std::string> path = spoolPath();
  if (!path) return;
  const int fd = openSpool(*path);
  if (fd < 0) return;
  // One write of the whole line: concurrent runs append whole lines, never interleaved ones.
  [[maybe_unused]] const ssize_t written = ::write(fd, line->data(), line->size());
  ::close(fd);  // also releases the shared lock
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(argc, argv);
  } catch (...) {
    // Whatever happens, the agent that ran this hook must not notice.
  }
  return 0;
}
