#include "Files/FilesVerbs.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <sys/stat.h>

#include "Files/FileRules.hpp"
#include "Files/TextExtractor.hpp"
#include "Text.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSearchLimit = 100;
constexpr size_t kReadChars = 100'000;

WallTime modified(const struct stat& st) {
  using namespace std::chrono;
  return WallTime(duration_cast<WallTime::duration>(seconds(st.st_mtim.tv_sec) +
                                                    nanoseconds(st.st_mtim.tv_nsec)));
}

// The item's size in bytes after the checks shared by reading and sending.
uintmax_t existingFileSize(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw VerbError(Why::notFound);
  if (S_ISDIR(st.st_mode)) throw VerbError(Why::failed, "that is a folder");
  return static_cast<uintmax_t>(st.st_size);
}

}  // namespace

FilesVerbs::FilesVerbs(std::function<FolderPolicy()> policy,
                       std::shared_ptr<FileSearcher> searcher, uintmax_t sizeLimit)
    : policy_(std::move(policy)), searcher_(std::move(searcher)), sizeLimit_(sizeLimit) {}

std::vector<Verb> FilesVerbs::verbs() const {
  auto self = std::make_shared<FilesVerbs>(*this);
  return {
      {"files.search", Source::files, [self](const JSONValue& a) { return self->search(a); }},
      {"files.read", Source::files, [self](const JSONValue& a) { return self->read(a); }},
  };
}

VerbOutput FilesVerbs::search(const JSONValue& args) const {
  std::string query = require(args, "query");
  FolderPolicy policy = policy_();
  std::vector<fs::path> scopes(policy.roots().begin(), policy.roots().end());
  auto hits = searcher_->search(query, scopes, kSearchLimit).get();

  struct Entry {
    WallTime modified;
    JSONValue json;
  };
  std::vector<Entry> entries;
  for (const auto& hit : hits) {
    std::string path = hit.string();
    auto root = policy.root(path);
    if (!root || FileRules::excluded(path, *root)) continue;
    struct stat st {};
    // The item itself, not what a link points at: a link is not a regular file.
    if (::lstat(hit.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    JSONObject entry;
    entry.set("path", JSONValue(path));
    entry.set("name", JSONValue(hit.filename().string()));
    entry.set("size", JSONValue(static_cast<double>(st.st_size)));
    entry.set("modified", JSONValue(Wire::iso(modified(st))));
    std::string kind = hit.extension().string();
    if (kind.size() > 1) {
      kind.erase(0, 1);
      for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      entry.set("kind", JSONValue(kind));
    }
    entries.push_back({modified(st), JSONValue(std::move(entry))});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
  if (entries.size() > kSearchLimit) entries.resize(kSearchLimit);
  JSONArray files;
  for (auto& e : entries) files.push_back(std::move(e.json));
  return {JSONValue::object({{"files", JSONValue(std::move(files))}}), "Searched your folders"};
}

VerbOutput FilesVerbs::read(const JSONValue& args) const {
  std::string requested = require(args, "path");
  fs::path path = policy_().resolve(requested);
  if (existingFileSize(path) > sizeLimit_) throw VerbError(Why::tooBig);
  auto text = TextExtractor::text(path, kReadChars);
  if (!text) throw VerbError(Why::failed, "no text in that file");
  auto whole = TextExtractor::text(path, SIZE_MAX);
  bool truncated = whole && text::graphemeCount(*whole) > text::graphemeCount(*text);
  return {JSONValue::object({{"path", JSONValue(path.string())},
                             {"text", JSONValue(*text)},
                             {"truncated", JSONValue(truncated)}}),
          "Read " + path.filename().string()};
}

}  // namespace vesk
