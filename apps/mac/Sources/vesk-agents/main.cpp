// vesk-agents: the hook that coding agents (claude, codex, cursor) run on their session events.
// It turns one hook call into one JSON line appended to the agents spool file, which the agent
// library tails. It prints nothing and always exits with status 0, so it never disturbs the agent.
//
//   vesk-agents <claude|codex|cursor>   (the hook's JSON object on standard input)
//   VESK_AGENTS_SPOOL                   overrides the spool file's path

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "Base/JSONValue.hpp"
#include "Base/SpoolLine.hpp"
#include "Base/Text.hpp"
#include "Platform/Paths.hpp"

namespace {

namespace fs = std::filesystem;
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

// The session id: cursor names it "conversation_id" first, the others "session_id". The first
// one that is a string is taken, even when empty (the reader drops such lines).
const std::string* sessionID(const JSONObject& input, std::string_view agent) {
  const bool cursor = agent == "cursor";
  if (const std::string* first = input.stringAt(cursor ? "conversation_id" : "session_id")) {
    return first;
  }
  return input.stringAt(cursor ? "session_id" : "conversation_id");
}

const std::string* workingFolder(const JSONObject& input) {
  if (const std::string* cwd = input.stringAt("cwd")) return cwd;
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

  vesk::spool::Line line{.agent = std::string(agent), .at = secondsSince1970()};
  const std::string* event = fields->stringAt("hook_event_name");
  if (event) line.event = *event;
  if (const std::string* session = sessionID(*fields, agent)) line.session = *session;
  if (const std::string* cwd = workingFolder(*fields)) line.cwd = *cwd;
  if (event && *event == "Notification") {
    if (const std::string* message = fields->stringAt("message")) {
      line.message = vesk::text::graphemePrefix(*message, messageCut);
    }
  }
  const std::string* status = fields->stringAt("status");
  if (!status) status = fields->stringAt("reason");
  if (status) line.status = vesk::text::graphemePrefix(*status, statusCut);
  return vesk::spool::write(line);
}

// The spool under the agent's folder, whose missing folders are made with mode 0700 (a failure is
// left to the open that follows); nothing when there is no home folder.
std::optional<std::string> spoolPath() {
  if (const char* path = std::getenv("VESK_AGENTS_SPOOL")) return std::string(path);
  fs::path folder;
  try {
    folder = vesk::paths::veskSupport();
  } catch (const std::runtime_error&) {
    return std::nullopt;  // no home folder
  }
  vesk::paths::makeMissingFolders(folder, 0700);
  return (folder / "agents.spool").string();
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
