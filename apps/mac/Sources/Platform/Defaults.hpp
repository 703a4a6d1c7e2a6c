// The user-defaults store: typed values under text keys. A boolean stays a boolean and a number
// a number; bytes (data) stay apart from text. The file store keeps them in one JSON file under
// ~/Library/Preferences, rewritten atomically on every change; the memory store is for tests.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk::platform {

// Bytes, kept apart from text.
struct DefaultsData {
  std::string bytes;
  bool operator==(const DefaultsData&) const = default;
};

// One stored value: a boolean, a number, a text, bytes, or an array of values.
struct DefaultsValue {
  using Array = std::vector<DefaultsValue>;
  std::variant<bool, double, std::string, DefaultsData, Array> value;

  DefaultsValue(bool b) : value(b) {}
  DefaultsValue(double d) : value(d) {}
  DefaultsValue(const char* s) : value(std::string(s)) {}
  DefaultsValue(std::string s) : value(std::move(s)) {}
  DefaultsValue(DefaultsData d) : value(std::move(d)) {}
  DefaultsValue(Array a) : value(std::move(a)) {}

  bool operator==(const DefaultsValue&) const = default;
};

// Safe to use from any thread.
class DefaultsStore {
 public:
  virtual ~DefaultsStore() = default;

  virtual std::optional<DefaultsValue> value(const std::string& key) const = 0;
  virtual void set(const std::string& key, DefaultsValue value) = 0;
  virtual void remove(const std::string& key) = 0;

  // The platform's convenience readings. A boolean as it is, a number as "not 0"; else false.
  bool boolValue(const std::string& key) const;
  // A number as it is, a boolean as 1 or 0; else 0.
  double doubleValue(const std::string& key) const;
  // The bytes of a data value; absent for anything else.
  std::optional<std::string> data(const std::string& key) const;
};

class MemoryDefaultsStore final : public DefaultsStore {
 public:
  std::optional<DefaultsValue> value(const std::string& key) const override;
  void set(const std::string& key, DefaultsValue value) override;
  void remove(const std::string& key) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DefaultsValue> values_;
};

// Every read goes to the file, so a change written by another store on the same file, also in
// another process, is seen at the next read. A file that is missing or cannot be read holds
// nothing. Writers in every process take turns through a lock file, so that no change is lost.
class FileDefaultsStore final : public DefaultsStore {
 public:
  // `lock`: the lock file every writer of `file` takes; beside the store ("<file>.lock") when empty.
  explicit FileDefaultsStore(std::filesystem::path file, std::filesystem::path lock = {});

  // The process's standard store: ~/Library/Preferences/Vesk.json.
  static std::filesystem::path standardPath();
  // The standard store, with its lock in the agent's own folder
  // (~/Library/Application Support/Vesk/Vesk.json.lock), which no sandboxed run can see: a run
  // sees the store itself read-only, and a lock needs no more to be held.
  static std::shared_ptr<FileDefaultsStore> standard();

  const std::filesystem::path& path() const { return file_; }

  std::optional<DefaultsValue> value(const std::string& key) const override;
  // Write the whole file again, replacing it atomically; a write that fails leaves the previous
  // file in place. Block while another writer, in any process, holds the lock.
  void set(const std::string& key, DefaultsValue value) override;
  void remove(const std::string& key) override;

 private:
  std::map<std::string, DefaultsValue> load() const;
  void save(const std::map<std::string, DefaultsValue>& values) const;

  const std::filesystem::path file_;
  const std::filesystem::path lock_;
};

}  // namespace vesk::platform
