#include "VeskDrive/Shell/Shell.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include "Base/Text.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Encoding.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Processes.hpp"
#include "Platform/Queues.hpp"
#include "VeskDrive/Messages/MessagesStore.hpp"
#include "VeskDrive/Browser/NativeMessaging.hpp"
#include "VeskReach/Agents/HookInstaller.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

namespace fs = std::filesystem;

JSONValue ShellResult::json() const {
  return JSONValue::object({{"exit", exit}, {"output", output}, {"truncated", truncated}, {"timed_out", timedOut}});
}

OutputBox::OutputBox(int64_t cap) : cap_(std::max<int64_t>(cap, 0)) {}

void OutputBox::add(std::string_view chunk) {
  std::lock_guard lock(lock_);
  const size_t room = static_cast<size_t>(cap_) - data_.size();  // never negative: data_ stays within the cap
  if (room < chunk.size()) truncated_ = true;
  if (room > 0) data_.append(chunk.substr(0, room));
}

std::string OutputBox::text() const {
  std::lock_guard lock(lock_);
  return text::decodeUTF8Lossy(data_);
}

bool OutputBox::truncated() const {
  std::lock_guard lock(lock_);
  return truncated_;
}

void OutputBox::markTimedOut() {
  std::lock_guard lock(lock_);
  timedOut_ = true;
}

bool OutputBox::timedOut() const {
  std::lock_guard lock(lock_);
  return timedOut_;
}

namespace Shell {
namespace {

// The path with its links, "." and ".." resolved, made absolute; absent when it does not exist.
std::optional<std::string> realPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code error;
  fs::path real = fs::canonical(fs::path(path), error);
  if (error) return std::nullopt;
  return real.string();
}

// The run's own temporary folder: made (parents included, mode 0700) when constructed, removed
// with everything in it when destroyed.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(fs::path path) : path_(std::move(path)) { paths::ensureFolder(path_, 0700); }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  // Whatever modes the command left in it: what cannot be removed even so stays, and the run's
  // result stands either way.
  ~TemporaryFolder() { paths::removeTree(path_); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

std::vector<std::string> environment(const std::string& home, const std::string& temporary) {
  return {"PATH=" + std::string(searchPath), "HOME=" + home, "LANG=" + std::string(language),
          "TERM=" + std::string(terminal), "TMPDIR=" + temporary + "/"};
}

// The time limit of one run. When it passes while the sandbox still runs, it marks the box, tells
// the shell to stop and, `killDelay` later, kills the whole sandbox. Its jobs run on the clock's
// own thread and reach the run and the box only through the shared state, which destroying the
// limit empties: a cancelled job the clock still holds keeps neither alive.
class TimeLimit {
 public:
  TimeLimit(Clock& clock, Duration limit, const std::shared_ptr<platform::SandboxedRun>& run,
            std::shared_ptr<OutputBox> box)
      : state_(std::make_shared<State>()) {
    state_->run = run;
    state_->box = std::move(box);
    limit_ = clock.schedule(limit, InlineExecutor::shared(), [clock = &clock, state = state_] { expire(*clock, state); });
  }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;
  ~TimeLimit() {
    limit_->cancel();
    std::lock_guard lock(state_->mutex);
    state_->over = true;
    state_->run.reset();
    state_->box.reset();
    if (state_->kill) state_->kill->cancel();
    state_->kill.reset();
  }

 private:
  struct State {
    std::mutex mutex;
    bool over = false;  // the run has ended: do nothing more
    std::weak_ptr<platform::SandboxedRun> run;
    std::shared_ptr<OutputBox> box;
    std::shared_ptr<Timer> kill;  // the kill after the delay, once the limit has passed
  };

  // The clock fires its own jobs, so it is alive while one runs.
  static void expire(Clock& clock, const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->mutex);
    const auto run = state->run.lock();
    if (state->over || !run || !run->running()) return;
    state->box->markTimedOut();
    run->terminate();
    state->kill = clock.schedule(killDelay, InlineExecutor::shared(),
                                 [weak = std::weak_ptr<State>(state)] { killAll(weak); });
  }

  static void killAll(const std::weak_ptr<State>& weak) {
    const auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (const auto run = state->run.lock()) run->kill();  // nothing once the run has ended
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Timer> limit_;
};

Duration limitOf(double timeout) {
  if (!(timeout > 0)) return Duration(0);  // NaN too
  return seconds(std::min(timeout, 1e9));  // beyond any real limit, within what a Duration holds
}

// Reads the merged output into the box until every process of the sandbox has ended.
void drain(platform::SandboxedRun& run, OutputBox& box) {
  std::string buffer(1 << 16, '\0');
  while (const size_t n = run.read(buffer.data(), buffer.size())) box.add(std::string_view(buffer.data(), n));
}

// The temporary folders, whose private copies and other runs' folders no run may be given.
bool isTemporaryFolder(const std::string& resolved) {
  std::error_code error;  // no usable $TMPDIR: /tmp is the only one
  const fs::path user = fs::temp_directory_path(error);
  return resolved == realPath("/tmp") || (!error && resolved == realPath(user.string()));
}

bool inside(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder == "/" ? folder : folder + "/");
}

// A folder's real path, found one name at a time, with the real folders in which the way met a
// link. The link check judges the very walk that gave the path: a path resolved at one moment and
// checked for links at another lets a command that swaps a folder for a link in between through.
struct Resolved {
  std::string path;
  std::vector<std::string> linkFolders;
};

std::optional<Resolved> resolveNoting(std::string_view folder) {
  // A NUL would end the name early in every system call: such a path names no folder.
  if (folder.empty() || folder.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(folder), error).lexically_normal();
  if (error) return std::nullopt;
  std::deque<fs::path> pending(absolute.begin(), absolute.end());
  fs::path current = "/";
  Resolved out;
  for (int links = 0; !pending.empty();) {
    const fs::path part = pending.front();
    pending.pop_front();
    if (part.empty() || part == "/" || part == ".") continue;
    if (part == "..") {
      current = current.parent_path();  // `current` has no link in it, so ".." is its parent
      continue;
    }
    const fs::path next = current / part;
    const fs::file_status status = fs::symlink_status(next, error);
    if (error || !fs::exists(status)) return std::nullopt;
    if (!fs::is_symlink(status)) {
      current = next;
      continue;
    }
    const fs::path target = fs::read_symlink(next, error);
    if (error || ++links > 40) return std::nullopt;
    out.linkFolders.push_back(current.string());
    if (target.is_absolute()) current = "/";
    pending.insert(pending.begin(), target.begin(), target.end());
  }
  out.path = current.string();
  return out;
}

// Whether the way to a chosen folder passed a link that lies inside a chosen folder: a command
// run there may have put it in the chosen folder's place, to make it lead anywhere.
bool throughLinkInChosen(const Resolved& folder, const std::vector<Resolved>& chosen) {
  return std::any_of(folder.linkFolders.begin(), folder.linkFolders.end(), [&](const std::string& at) {
    return std::any_of(chosen.begin(), chosen.end(), [&](const Resolved& root) { return inside(at, root.path); });
  });
}

// The agent's own places: what it keeps (the journal, feed state, sockets, the private browser)
// and its private copies are hidden from every run; its settings, its logs and the browsers'
// native-messaging manifests are read-only, and so is the folder of its programs (the shell's
// launcher and the host the manifests name run outside this run).
struct OwnPlaces {
  std::vector<std::string> hidden;
  std::vector<std::string> readOnly;
};

OwnPlaces ownPlaces() {
  OwnPlaces places{{paths::veskSupport().string()},
                   {platform::FileDefaultsStore::standardPath().parent_path().string(), (paths::logs() / "Vesk").string()}};
  for (const fs::path& parent : MessagesStore::copyParents()) places.hidden.push_back(parent.string());
  for (const fs::path& folder : NativeHost::manifestDirs()) places.readOnly.push_back(folder.string());
  // The coding agents' settings files that hold the hooks this agent installs: each names a
  // program their next session runs outside any sandbox. Only those that exist: a file made for
  // the purpose would be one the agent never wrote. A link cannot be held in its place by itself
  // (a mount lands on what it leads to), so the folder that holds one is read-only too.
  for (const HookTarget& target : HookTarget::defaults(paths::home())) {
    std::error_code error;
    if (!fs::is_regular_file(target.path, error)) continue;
    places.readOnly.push_back(target.path.string());
    if (fs::is_symlink(fs::symlink_status(target.path, error))) places.readOnly.push_back(target.path.parent_path());
  }
  places.readOnly.push_back(platform::ownExecutable().parent_path().string());
  return places;
}

// Makes the own places that the run could write but that do not exist yet, so that the sandbox
// has something to hide or hold read-only and the command cannot plant them.
void makeOwnPlaces(const OwnPlaces& places, const std::string& root) {
  for (const auto* list : {&places.hidden, &places.readOnly}) {
    for (const std::string& place : *list) {
      if (root == "/" || place.starts_with(root + "/")) paths::makeMissingFolders(place, 0700);
    }
  }
}

// The chosen folders that exist, resolved: every place a run may have written.
std::vector<std::string> chosenFolders(const std::vector<std::string>& allowed) {
  std::vector<std::string> folders;
  for (const std::string& path : allowed) {
    if (auto resolved = resolveNoting(path)) folders.push_back(std::move(resolved->path));
  }
  return folders;
}

VerbError couldNotStart(std::string_view reason) { return VerbError(Why::failed, "could not start: " + std::string(reason)); }

}  // namespace

std::optional<Jail> jail(std::string_view folder, const std::vector<std::string>& allowed) {
  const auto asked = resolveNoting(folder);
  if (!asked) return std::nullopt;
  std::vector<Resolved> chosen;
  for (const std::string& path : allowed) {
    if (auto resolved = resolveNoting(path)) chosen.push_back(std::move(*resolved));
  }
  for (const Resolved& root : chosen) {
    if (isTemporaryFolder(root.path) || throughLinkInChosen(root, chosen)) continue;
    if (inside(asked->path, root.path)) return Jail{root.path, asked->path};
  }
  return std::nullopt;
}

ShellResult run(std::string_view folder, std::string_view command, const std::vector<std::string>& allowed,
                double timeout, int64_t cap, const Parts& parts) {
  const size_t length = text::graphemeCount(command);
  if (length == 0 || length > maxCommandLength) throw VerbError(Why::failed, "bad command");
  const auto jailed = jail(folder, allowed);
  if (!jailed) throw VerbError(Why::locked, "folder_not_chosen");

  const TemporaryFolder temporary(parts.sandbox->temporaryFolders() / ("vesk-shell-" + encoding::uuidString()));
  const std::string home = paths::home().string();
  OwnPlaces own = ownPlaces();
  makeOwnPlaces(own, jailed->root);
  const platform::SandboxRequest request{jailed->root,          jailed->folder,
                                         home,                  temporary.path(),
                                         environment(home, temporary.path()), std::string(command),
                                         std::move(own.hidden), std::move(own.readOnly),
                                         chosenFolders(allowed)};
  auto box = std::make_shared<OutputBox>(cap);
  std::shared_ptr<platform::SandboxedRun> process;
  try {
    process = parts.sandbox->start(request);
  } catch (const platform::SandboxError& error) {
    throw couldNotStart(error.what());
  } catch (const std::system_error& error) {  // a thread or a pipe this process could not make
    throw couldNotStart(error.what());
  }
  {
    const TimeLimit limit(*parts.clock, limitOf(timeout), process, box);
    drain(*process, *box);
  }
  const platform::SandboxEnd end = process->finish();
  if (!end.ran) {
    // Nothing ran: what the output holds is the sandbox tool's own reason.
    const std::string reason(text::trimWhitespaceAndNewlines(box->text()));
    throw couldNotStart(reason.empty() ? "the sandbox could not be set up (status " + std::to_string(end.status) + ")"
                                       : reason);
  }
  return {end.status, box->text(), box->truncated(), box->timedOut()};
}

}  // namespace Shell
}  // namespace vesk
