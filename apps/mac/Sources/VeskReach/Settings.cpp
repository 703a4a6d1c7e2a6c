/*
 * Keeps the user's switches, chosen folders and pause in the defaults store and tells listeners
 * about changes. A setter writes the store first and then calls changed(), which fires the
 * will-change signal on the main queue and posts the observers as a later task there. The folder
 * list is stored as one JSON value, so adding or removing a folder means reading, editing and
 * writing the whole list under foldersMutex_. An unreadable folder list reads as empty.
 */
#include "VeskReach/Settings.hpp"

#include <chrono>
#include <limits>

#include "Platform/Encoding.hpp"
#include "Platform/FolderBookmarks.hpp"
#include "Base/JSONValue.hpp"
#include "Platform/Queues.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// These strings name values already in users' stores: with a changed key, the saved choice is no
// longer found.
constexpr std::string_view sharesMessagesKey = "orbly.mac.agents.messages";
constexpr std::string_view foldersKey = "orbly.mac.folders";
constexpr std::string_view pausedUntilKey = "orbly.mac.pausedUntil";

// The key ends in the source's wire name, so a renamed wire name also loses the stored switch.
std::string switchKey(Source source) { return "orbly.mac.on." + std::string(toWire(source)); }

// The stored list, or absent when it is not a JSON array of folder objects.
std::optional<std::vector<AllowedFolder>> decodeFolders(std::string_view data) {
  JSONValue json;
  try {
    json = JSONValue::parse(data);
  } catch (const JSONError&) {
    return std::nullopt;
  }
  const JSONArray* array = json.asArray();
  if (!array) return std::nullopt;
  std::vector<AllowedFolder> folders;
  for (const JSONValue& element : *array) {
    const JSONValue* path = element["path"];
    // One bad element rejects the whole list, so callers get either the complete list or none of
    // it.
    if (!path || !path->asString()) return std::nullopt;
    AllowedFolder folder{*path->asString(), std::nullopt};
    // A missing or null bookmark is fine and leaves the folder without one; a bookmark that is not
    // text or not base64 rejects the list.
    if (const JSONValue* bookmark = element["bookmark"]; bookmark && !bookmark->isNull()) {
      const std::string* text = bookmark->asString();
      if (!text) return std::nullopt;
      folder.bookmark = encoding::base64Decode(*text);
      if (!folder.bookmark) return std::nullopt;
    }
    folders.push_back(std::move(folder));
  }
  return folders;
}

std::string encodeFolders(const std::vector<AllowedFolder>& folders) {
  JSONArray array;
  array.reserve(folders.size());
  for (const auto& folder : folders) {
    JSONObject object;
    object.set("path", folder.path);
    // The bookmark is raw bytes, which a JSON string cannot carry as they are, hence base64; the
    // member is left out when there is none, as decodeFolders expects.
    if (folder.bookmark) object.set("bookmark", encoding::base64Encode(*folder.bookmark));
    array.push_back(std::move(object));
  }
  return JSONValue(std::move(array)).write(JSONWriteOptions::defaultEncoding());
}

// The path a chosen folder is kept under: absolute, "." and ".." folded, links resolved.
std::string standardPath(const fs::path& folder) {
  // Each step falls back to the result before it when the file system reports an error, so a path
  // comes back even for a folder that cannot be reached.
  std::error_code ec;
  fs::path path = fs::absolute(folder, ec).lexically_normal();
  if (ec) path = folder.lexically_normal();
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (!ec) path = resolved;
  // Trailing slashes go, so that "/a/b/" and "/a/b" count as the same folder in addFolder; the
  // length test keeps the root "/" from becoming empty.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// Shared with the tasks that announce a change, so that they stay valid after the settings go.
struct Settings::Notifier {
  std::mutex mutex;  // guards `observers`
  std::vector<std::function<void()>> observers;
  Signal<> willChange;
};

Settings::Settings(std::shared_ptr<platform::DefaultsStore> defaults)
    : defaults_(std::move(defaults)), notifier_(std::make_shared<Notifier>()) {}

void Settings::observe(std::function<void()> callback) {
  std::lock_guard lock(notifier_->mutex);
  notifier_->observers.push_back(std::move(callback));
}

Subscription Settings::subscribeWillChange(std::function<void()> fn) {
  return notifier_->willChange.subscribe(std::move(fn));
}

void Settings::changed() {
  // The task holds the notifier and not `this`, since it may run after the settings are destroyed.
  auto notify = [notifier = notifier_] {
    notifier->willChange.emit();
    std::vector<std::function<void()>> observers;
    {
      std::lock_guard lock(notifier->mutex);
      // Copied under the lock and called without it, so a callback may itself call observe(); what
      // it adds first hears of the next change.
      observers = notifier->observers;
    }
    // Posted even when already on the main queue, which keeps observers from running inside the
    // setter that caused the change.
    MainQueue::shared().post([observers = std::move(observers)] {
      for (const auto& observer : observers) observer();
    });
  };
  // On the main queue the will-change signal fires at once, before the setter returns; from
  // another thread it is posted.
  if (MainQueue::shared().isCurrent()) {
    notify();
  } else {
    MainQueue::shared().post(std::move(notify));
  }
}

bool Settings::isOn(Source source) const { return defaults_->boolValue(switchKey(source)); }

void Settings::setOn(Source source, bool on) {
  if (on == isOn(source)) return;
  defaults_->set(switchKey(source), on);
  changed();
}

bool Settings::agentsShareMessages() const {
  return defaults_->boolValue(std::string(sharesMessagesKey));
}

void Settings::setAgentsShareMessages(bool share) {
  defaults_->set(std::string(sharesMessagesKey), share);
  changed();
}

std::vector<AllowedFolder> Settings::folders() const {
  auto data = defaults_->data(std::string(foldersKey));
  if (!data) return {};
  return decodeFolders(*data).value_or(std::vector<AllowedFolder>{});
}

std::vector<std::string> Settings::allowedPaths() const {
  std::vector<std::string> paths;
  for (auto& folder : folders()) paths.push_back(std::move(folder.path));
  return paths;
}

void Settings::storeFolders(const std::vector<AllowedFolder>& folders) {
  try {
    defaults_->set(std::string(foldersKey), platform::DefaultsData{encodeFolders(folders)});
  } catch (const JSONError&) {
    // A list that cannot be written removes the stored one, so folders() gives none instead of the
    // list from before the change.
    defaults_->remove(std::string(foldersKey));
  }
}

void Settings::setFolders(const std::vector<AllowedFolder>& folders) {
  {
    std::lock_guard lock(foldersMutex_);
    storeFolders(folders);
  }
  // Called after the lock is released: a will-change subscriber may run right here, and one that
  // changes the folders would otherwise wait forever on a mutex its own thread holds.
  changed();
}

void Settings::addFolder(const fs::path& chosen) {
  std::string path = standardPath(chosen);
  {
    std::lock_guard lock(foldersMutex_);
    // folders() takes no lock itself, so it can be called while foldersMutex_ is held.
    auto list = folders();
    for (const auto& folder : list) {
      if (folder.path == path) return;
    }
    list.push_back(AllowedFolder{path, platform::FolderBookmarks::make(chosen)});
    storeFolders(list);
  }
  changed();
}

void Settings::removeFolder(std::string_view path) {
  {
    std::lock_guard lock(foldersMutex_);
    auto list = folders();
    std::erase_if(list, [&](const AllowedFolder& folder) { return folder.path == path; });
    storeFolders(list);
  }
  changed();
}

std::optional<WallTime> Settings::pausedUntil() const {
  double since1970 = defaults_->doubleValue(std::string(pausedUntilKey));
  // Written as a negated comparison so that a NaN in the store also counts as no pause.
  if (!(since1970 > 0)) return std::nullopt;
  // Near the end of what a WallTime holds (the year 2262) the pause lasts as long as it can.
  constexpr double latest = 9.2e9;
  if (since1970 >= latest) return WallTime::max();
  using Seconds = std::chrono::duration<double>;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(Seconds(since1970)));
}

void Settings::pause(Duration interval, WallTime now) {
  using Seconds = std::chrono::duration<double>;
  // Added as floating-point seconds, so a very long interval cannot overflow here; pausedUntil()
  // caps it on reading. With `now` at 1000 s and an interval of 3600 s, 4600 is stored: still
  // paused at 4599 s, no longer at 4600 s.
  double until = std::chrono::duration_cast<Seconds>(now.time_since_epoch()).count() +
                 std::chrono::duration_cast<Seconds>(interval).count();
  defaults_->set(std::string(pausedUntilKey), until);
  changed();
}

void Settings::resume() {
  defaults_->remove(std::string(pausedUntilKey));
  changed();
}

bool Settings::isPaused(WallTime now) const {
  auto until = pausedUntil();
  return until && *until > now;
}

void Settings::startAccessingFolders() const {
  for (const auto& folder : folders()) {
    // A folder without a bookmark, or with one that no longer resolves, is skipped and does not
    // keep the others from being opened.
    if (!folder.bookmark) continue;
    if (auto resolved = platform::FolderBookmarks::resolve(*folder.bookmark)) {
      platform::FolderBookmarks::startAccessing(*resolved);
    }
  }
}

}  // namespace vesk
