/*
 * Walks a folder tree and turns the regular files it finds into change items, judging each by its
 * path text and one attribute read, without opening the file itself. items() is the bulk route:
 * enumeratePaths() lists the paths, keyedItem() builds each one in parallel, and the empty results
 * are then squeezed out in listing order. item() takes a single path through the same keyedItem(),
 * and statKey() formats its key with the same helper, so a key computed alone equals the one
 * delivered with an item as long as the file's attributes stay the same.
 */
#include "VeskReach/Files/FileItemBuilder.hpp"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unordered_set>

#include "VeskReach/Files/FileRules.hpp"
#include "VeskReach/Files/Hashing.hpp"
#include "Platform/Memory.hpp"
#include "Platform/Queues.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// What one attribute read tells about a regular file.
struct RegularFileFacts {
  uint64_t size = 0;
  statx_timestamp modified{};
  // Stays empty where the file system records no creation time; the other two fields are required.
  std::optional<statx_timestamp> created;
};

// Gives nothing when the read fails, when a required field was not filled in, or when the path is
// not a regular file. A link is described as itself rather than as its target, so the type test
// turns it away.
std::optional<RegularFileFacts> regularFileFacts(const char* file) {
  struct statx attributes {};
  if (statx(AT_FDCWD, file, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
            STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &attributes) != 0) {
    return std::nullopt;
  }
  constexpr unsigned required = STATX_TYPE | STATX_SIZE | STATX_MTIME;
  // The mask tells which fields were really filled in. Without this test a missing size or time
  // would enter the stat key as if it were real.
  if ((attributes.stx_mask & required) != required || !S_ISREG(attributes.stx_mode)) return std::nullopt;
  RegularFileFacts facts{.size = attributes.stx_size, .modified = attributes.stx_mtime, .created = std::nullopt};
  if (attributes.stx_mask & STATX_BTIME) facts.created = attributes.stx_btime;
  return facts;
}

// Whole seconds since 1970, truncated toward zero (the kernel's seconds are floored).
int64_t wholeSeconds(const statx_timestamp& t) {
  // A time 1.5 seconds before 1970 is held as -2 seconds plus 500,000,000 nanoseconds; adding one
  // gives -1. Exactly -2 seconds has no nanoseconds and stays -2.
  return t.tv_sec < 0 && t.tv_nsec > 0 ? t.tv_sec + 1 : t.tv_sec;
}

// The date as whole seconds, which any time the file system holds fits (a WallTime would
// overflow past 2262); the fraction is dropped on the wire anyway.
std::chrono::sys_seconds wireDate(const statx_timestamp& t) {
  return std::chrono::sys_seconds(std::chrono::seconds(t.tv_sec));
}

// A file of 1200 bytes modified at 1700000000.9 gives "1200|1700000000".
void appendStatKey(std::string& out, const RegularFileFacts& facts) {
  out += std::to_string(facts.size);
  out += '|';
  out += std::to_string(wholeSeconds(facts.modified));
}

// Folders that the desktop shows as one document or program: listed, never entered.
bool isPackage(std::string_view name) {
  static const std::unordered_set<std::string> extensions = {"rtfd", "pages",     "numbers", "key",
                                                             "bundle", "framework", "plugin"};
  // The extension is lower-cased first, so "Notes.RTFD" matches too.
  return extensions.contains(FileRules::lowerExtension(fs::path(name)));
}

// Lets a unique_ptr close the folder on every way out of a loop pass; it is not called for a null
// pointer, so a failed opendir needs no extra care.
struct DirectoryClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::optional<std::string> FileItemBuilder::statKey(const fs::path& file) {
  std::optional<RegularFileFacts> facts = regularFileFacts(file.c_str());
  if (!facts) return std::nullopt;
  std::string key;
  appendStatKey(key, *facts);
  return key;
}

std::vector<fs::path> FileItemBuilder::enumerate(const fs::path& root) const {
  std::vector<std::string> paths = enumeratePaths(root);
  return {std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end())};
}

// Depth first with its own stack of folders, so a deep tree does not deepen the call stack. The
// folder pushed last is read next, and the order within a folder is whatever readdir gives.
std::vector<std::string> FileItemBuilder::enumeratePaths(const fs::path& root) const {
  // realpath allocates the result with malloc, hence the release with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(root.c_str(), nullptr), &std::free);
  if (!resolved) return {};
  std::vector<std::string> files;
  std::vector<std::string> folders{resolved.get()};
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    std::unique_ptr<DIR, DirectoryClose> dir(opendir(folder.c_str()));
    if (!dir) continue;  // unreadable, or replaced since it was listed
    // Without the special case, entries of the top folder would come out as "//name".
    std::string prefix = folder == "/" ? "/" : folder + "/";
    while (const dirent* entry = readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == ".." || FileRules::excludedName(name)) continue;
      unsigned char type = entry->d_type;
      // Some file systems do not report the type while listing, so it is asked for here. A link or
      // device stays DT_UNKNOWN and falls through both branches below.
      if (type == DT_UNKNOWN) {
        struct stat attributes {};
        if (fstatat(dirfd(dir.get()), entry->d_name, &attributes, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(attributes.st_mode) ? DT_DIR : S_ISREG(attributes.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      // A package folder matches neither branch, so nothing of it is added, while a regular file
      // with the same extension, such as a single-file "report.pages", is listed. Links match
      // neither as well, which keeps the walk from going round in a loop.
      if (type == DT_DIR && !isPackage(name)) {
        folders.push_back(prefix + entry->d_name);
      } else if (type == DT_REG) {
        files.emplace_back(prefix + entry->d_name);
      }
    }
  }
  return files;
}

std::optional<ChangeItem> FileItemBuilder::item(const fs::path& file, std::string_view root) const {
  std::optional<KeyedItem> keyed = keyedItem(file.native(), root);
  if (!keyed) return std::nullopt;
  return std::move(keyed->item);
}

// The listed paths begin with the resolved root, and keyedItem() drops those that do not begin
// with `root`, so `root` has to be passed in its resolved spelling.
std::vector<FileItemBuilder::KeyedItem> FileItemBuilder::items(const std::string& root) const {
  constexpr size_t helpers = 3;
  const std::vector<std::string> files = enumeratePaths(root);
  // Tens of megabytes filled once each: large pages spare the thousands of faults of small ones.
  std::vector<std::optional<KeyedItem>> built;
  // Reserve, advise, then resize: the advice has to reach the memory before resize() writes to it,
  // since pages already touched have had their faults.
  built.reserve(files.size());
  platform::preferLargePages(built.data(), built.capacity() * sizeof(built[0]));
  built.resize(files.size());
  // Each call writes only the slot of its own index and the vector does not grow meanwhile, so the
  // threads need no lock.
  parallelFor(files.size(), helpers, [&](size_t i) { built[i] = keyedItem(files[i], root); });
  std::vector<KeyedItem> result;
  // Counting first makes the capacity exact, so the push_backs below do not reallocate and leave
  // the advised memory behind.
  result.reserve(static_cast<size_t>(std::count_if(built.begin(), built.end(), [](auto& b) { return b.has_value(); })));
  platform::preferLargePages(result.data(), result.capacity() * sizeof(KeyedItem));
  for (auto& keyed : built) {
    if (keyed) result.push_back(std::move(*keyed));
  }
  return result;
}

std::optional<FileItemBuilder::KeyedItem> FileItemBuilder::keyedItem(const std::string& path,
                                                                     std::string_view root) const {
  // The name test costs no system call, so it comes before the attribute read.
  if (FileRules::excluded(path, root)) return std::nullopt;
  std::optional<RegularFileFacts> facts = regularFileFacts(path.c_str());
  if (!facts) return std::nullopt;

  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "/a/b.txt" gives the folder "/a", "/b.txt" gives "/", and a bare "b.txt" gives ".".
  std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  std::string extension = FileRules::lowerExtensionOf(path);
  // Looked up now because `extension` is moved into the meta object further down.
  bool document = FileRules::documentExtensions().contains(extension);

  std::string key;
  appendStatKey(key, *facts);
  // The hash covers path and stat key, for example "/a/b.txt|12|1700000000", so it changes with a
  // rename, a new size or a new modification second, and the file's contents are not read for it.
  std::string hashed;
  hashed.reserve(path.size() + 1 + key.size());
  hashed += path;
  hashed += '|';
  hashed += key;

  JSONObject meta;
  meta.set("path", path);
  meta.set("size", static_cast<int64_t>(facts->size));
  meta.set("modified", Wire::iso(wireDate(facts->modified)));
  meta.set("ext", std::move(extension));
  meta.set("folder", std::move(folder));
  if (facts->created) meta.set("created", Wire::iso(wireDate(*facts->created)));
  meta.set("document", document);

  return KeyedItem{.item = ChangeItem{.id = path,
                                      .hash = Hashing::sha256(hashed),
                                      .kind = "file",
                                      .title = std::move(name),
                                      .body = std::nullopt,
                                      .meta = JSONValue(std::move(meta)),
                                      .gone = std::nullopt},
                   .statKey = std::move(key)};
}

}  // namespace vesk
