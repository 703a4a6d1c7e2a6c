#include "Platform/Defaults.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "Platform/Encoding.hpp"
#include "Platform/Paths.hpp"

namespace vesk::platform {

namespace fs = std::filesystem;
using Json = nlohmann::json;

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

Json toJson(const DefaultsValue& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, DefaultsData>) {
          return Json{{"data", encoding::base64Encode(x.bytes)}};
        } else if constexpr (std::is_same_v<T, DefaultsValue::Array>) {
          Json array = Json::array();
          for (const auto& element : x) array.push_back(toJson(element));
          return array;
        } else {
          return x;
        }
      },
      v.value);
}

std::optional<DefaultsValue> fromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return DefaultsValue(j.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return DefaultsValue(j.get<double>());
    case Json::value_t::string:
      return DefaultsValue(j.get<std::string>());
    case Json::value_t::object: {
      auto it = j.find("data");
      if (j.size() != 1 || it == j.end() || !it->is_string()) return std::nullopt;
      auto bytes = encoding::base64Decode(it->get<std::string>());
      if (!bytes) return std::nullopt;
      return DefaultsValue(DefaultsData{std::move(*bytes)});
    }
    case Json::value_t::array: {
      DefaultsValue::Array array;
      for (const auto& element : j) {
        auto v = fromJson(element);
        if (!v) return std::nullopt;
        array.push_back(std::move(*v));
      }
      return DefaultsValue(std::move(array));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

FileDefaultsStore::FileDefaultsStore(fs::path file) : file_(std::move(file)) {}

fs::path FileDefaultsStore::standardPath() {
  return paths::home() / "Library" / "Preferences" / "Vesk.json";
}

std::map<std::string, DefaultsValue> FileDefaultsStore::load() const {
  std::map<std::string, DefaultsValue> values;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return values;
  Json root = Json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(),
                          nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return values;
  for (const auto& [key, j] : root.items()) {
    if (auto v = fromJson(j)) values.insert_or_assign(key, std::move(*v));
  }
  return values;
}

void FileDefaultsStore::save(const std::map<std::string, DefaultsValue>& values) const {
  Json root = Json::object();
  for (const auto& [key, v] : values) root[key] = toJson(v);
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  try {
    // Replacement characters in place of invalid UTF-8, so that one bad key cannot block a save.
    paths::writeFileAtomically(file_, root.dump(2, ' ', false, Json::error_handler_t::replace),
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
  auto values = load();
  values.insert_or_assign(key, std::move(value));
  save(values);
}

void FileDefaultsStore::remove(const std::string& key) {
  std::lock_guard lock(fileWriting());
  auto values = load();
  if (values.erase(key) == 0) return;
  save(values);
}

}  // namespace vesk::platform
