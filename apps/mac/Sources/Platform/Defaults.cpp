#include "Platform/Defaults.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "Base/JSONValue.hpp"
#include "Platform/Encoding.hpp"
#include "Platform/Paths.hpp"

namespace vesk::platform {

namespace fs = std::filesystem;

// --- DefaultsStore ---

bool DefaultsStore::boolValue(const std::string& key) const {
  auto v = value(key);
  if (!v) return false;
  if (auto* b = std::get_if<bool>(&v->value)) return *b;
  if (auto* d = std::get_if<double>(&v->value)) return *d != 0;
  return false;
}

double DefaultsStore::doubleValue(const std::string& key) const {
  auto v = value(key);
  if (!v) return 0;
  if (auto* d = std::get_if<double>(&v->value)) return *d;
  if (auto* b = std::get_if<bool>(&v->value)) return *b ? 1 : 0;
  return 0;
}

std::optional<std::string> DefaultsStore::data(const std::string& key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (auto* d = std::get_if<DefaultsData>(&v->value)) return d->bytes;
  return std::nullopt;
}

// --- MemoryDefaultsStore ---

std::optional<DefaultsValue> MemoryDefaultsStore::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemoryDefaultsStore::set(const std::string& key, DefaultsValue value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(key, std::move(value));
}

void MemoryDefaultsStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
}

// --- FileDefaultsStore ---
//
// The file is one JSON object. Booleans, numbers, texts and arrays are JSON's own; data is an
// object {"data": "<standard Base64>"}, so that bytes never read back as text.

namespace {

// Stores on one file in one process must not interleave their read-change-write cycles.
std::mutex& fileWriting() {
  static std::mutex mutex;
  return mutex;
}

// Nor may stores in other processes: an exclusive flock on the store's lock file, held
// for one read-change-write cycle. The lock file stays, so that every writer locks the same one.
// Without it (a folder that cannot be written) the cycle runs unlocked and its save fails.
class CrossProcessLock {
 public:
  explicit CrossProcessLock(const fs::path& lockPath) {
    std::error_code ignored;
    fs::create_directories(lockPath.parent_path(), ignored);
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~CrossProcessLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
  }
  CrossProcessLock(const CrossProcessLock&) = delete;
  CrossProcessLock& operator=(const CrossProcessLock&) = delete;

 private:
  int fd_ = -1;
};

JSONValue toJSON(const DefaultsValue& v) {
  return std::visit(
      [](const auto& x) -> JSONValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, DefaultsData>) {
          return JSONValue::object({{"data", encoding::base64Encode(x.bytes)}});
        } else if constexpr (std::is_same_v<T, DefaultsValue::Array>) {
          JSONArray array;
          array.reserve(x.size());
          for (const auto& element : x) array.push_back(toJSON(element));
          return array;
        } else if constexpr (std::is_same_v<T, double>) {
          // A number that is not finite has no JSON form: it is stored as null, which reads as nothing.
          return std::isfinite(x) ? JSONValue(x) : JSONValue();
        } else {
          return x;
        }
      },
      v.value);
}

std::optional<DefaultsValue> fromJSON(const JSONValue& j) {
  switch (j.kind()) {
    case JSONValue::Kind::boolean:
      return DefaultsValue(*j.asBool());
    case JSONValue::Kind::number:
      return DefaultsValue(*j.asDouble());
    case JSONValue::Kind::string:
      return DefaultsValue(*j.asString());
    case JSONValue::Kind::object: {
      const JSONObject& object = *j.asObject();
      const JSONValue* data = object.find("data");
      if (object.size() != 1 || !data || !data->asString()) return std::nullopt;
      auto bytes = encoding::base64Decode(*data->asString());
      if (!bytes) return std::nullopt;
      return DefaultsValue(DefaultsData{std::move(*bytes)});
    }
    case JSONValue::Kind::array: {
      DefaultsValue::Array array;
      for (const auto& element : *j.asArray()) {
        auto v = fromJSON(element);
        if (!v) return std::nullopt;
        array.push_back(std::move(*v));
      }
      return DefaultsValue(std::move(array));
    }
    case JSONValue::Kind::null:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

FileDefaultsStore::FileDefaultsStore(fs::path file, fs::path lock)
    : file_(std::move(file)), lock_(lock.empty() ? fs::path(file_) += ".lock" : std::move(lock)) {}

fs::path FileDefaultsStore::standardPath() {
  return paths::home() / "Library" / "Preferences" / "Vesk.json";
}

std::shared_ptr<FileDefaultsStore> FileDefaultsStore::standard() {
  return std::make_shared<FileDefaultsStore>(standardPath(), paths::veskSupport() / "Vesk.json.lock");
}

std::map<std::string, DefaultsValue> FileDefaultsStore::load() const {
  std::map<std::string, DefaultsValue> values;
  std::error_code error;
  const std::optional<std::string> text = paths::readFile(file_, error);
  if (!text) return values;
  JSONValue root;
  try {
    root = JSONValue::parse(*text);
  } catch (const JSONError&) {
    return values;
  }
  const JSONObject* members = root.asObject();
  if (!members) return values;
  for (const auto& [key, j] : *members) {
    if (auto v = fromJSON(j)) values.insert_or_assign(key, std::move(*v));
  }
  return values;
}

void FileDefaultsStore::save(const std::map<std::string, DefaultsValue>& values) const {
  JSONObject root;
  for (const auto& [key, v] : values) root.set(key, toJSON(v));
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  try {
    // Written sorted and indented; text that is not UTF-8 is written with replacement
    // characters, so that one bad key cannot block a save.
    paths::writeFileAtomically(file_, JSONValue(std::move(root)).write({.sortedKeys = true, .pretty = true}),
                               0600);
  } catch (const fs::filesystem_error&) {
    // Like the platform's defaults, a store that cannot be written keeps its earlier contents.
  }
}

std::optional<DefaultsValue> FileDefaultsStore::value(const std::string& key) const {
  auto values = load();
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void FileDefaultsStore::set(const std::string& key, DefaultsValue value) {
  std::lock_guard lock(fileWriting());
  const CrossProcessLock processes(lock_);
  auto values = load();
  values.insert_or_assign(key, std::move(value));
  save(values);
}

void FileDefaultsStore::remove(const std::string& key) {
  std::lock_guard lock(fileWriting());
  const CrossProcessLock processes(lock_);
  auto values = load();
  if (values.erase(key) == 0) return;
  save(values);
}

}  // namespace vesk::platform
