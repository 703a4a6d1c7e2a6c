#include "VeskReach/Files/FilesVerbs.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

#include "VeskReach/Files/FileRules.hpp"
#include "VeskReach/Files/Hashing.hpp"
#include "VeskReach/Files/TextExtractor.hpp"
#include "Platform/Paths.hpp"
#include "Base/Text.hpp"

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

bool somethingAt(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

[[noreturn]] void fail(const char* what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

// Copies the item at `from` to the free place `to`: files with their bytes, folders with
// everything in them, links as links; each keeps its mode and dates. The copy belongs to this
// process, so set-user-id and set-group-id bits are not carried over.
void copyItem(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) fail("move");
  const mode_t mode = st.st_mode & 01777;
  if (S_ISREG(st.st_mode)) {
    fs::copy_file(from, to);
    if (::chmod(to.c_str(), mode) != 0) fail("move");
  } else if (S_ISDIR(st.st_mode)) {
    // Writable while it is filled; its own mode comes last.
    if (::mkdir(to.c_str(), 0700) != 0) fail("move");
    for (const auto& entry : fs::directory_iterator(from))
      copyItem(entry.path(), to / entry.path().filename());
    if (::chmod(to.c_str(), mode) != 0) fail("move");
  } else if (S_ISLNK(st.st_mode)) {
    fs::create_symlink(fs::read_symlink(from), to);
  } else {
    fail("move", ENOTSUP);
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail("move");
}

// Moves a file or a whole folder without ever replacing what is at `to`. Across file systems it
// copies into a private folder beside `to`, gives the complete copy its name, and only then
// removes the original; a failed copy leaves nothing behind.
void moveItem(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EXDEV) fail("move");
  // Through a file system mounted inside the folder, a copy would never end.
  if (to.string().starts_with(from.string() + "/")) fail("move", EINVAL);
  std::string staging = (to.parent_path() / ".vesk-move-XXXXXX").string();
  if (!::mkdtemp(staging.data())) fail("move");
  try {
    fs::path copy = fs::path(staging) / "item";
    copyItem(from, copy);
    if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
      fail("move");
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw;
  }
  std::error_code ignored;
  fs::remove(staging, ignored);
  fs::remove_all(from);
}

// A move needs an item at its source and a free destination.
void checkPlaces(const fs::path& source, const fs::path& destination) {
  if (!somethingAt(source)) throw VerbError(Why::notFound);
  if (somethingAt(destination)) throw VerbError(Why::failed, "something is already there");
}

}  // namespace

FilesVerbs::FilesVerbs(std::function<FolderPolicy()> policy,
                       std::shared_ptr<FileSearcher> searcher,
                       std::shared_ptr<FileUploader> uploader, uintmax_t sizeLimit,
                       TrashFunction trash)
    : policy_(std::move(policy)),
      searcher_(std::move(searcher)),
      uploader_(std::move(uploader)),
      sizeLimit_(sizeLimit),
      trash_(std::move(trash)) {}

std::vector<Verb> FilesVerbs::verbs() const {
  auto self = std::make_shared<FilesVerbs>(*this);
  return {
      {"files.search", Source::files, [self](const JSONValue& a) { return self->search(a); }},
      {"files.read", Source::files, [self](const JSONValue& a) { return self->read(a); }},
      {"files.send", Source::files, [self](const JSONValue& a) { return self->send(a); }},
      {"files.move", Source::files, [self](const JSONValue& a) { return self->move(a); }},
      {"files.mkdir", Source::files, [self](const JSONValue& a) { return self->mkdir(a); }},
      {"files.trash", Source::files, [self](const JSONValue& a) { return self->trash(a); }},
  };
}

fs::path moveToTrash(const fs::path& item) {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  fs::path trash = (dataHome && *dataHome == '/' ? fs::path(dataHome)
                                                 : paths::home() / ".local/share") / "Trash";
  paths::ensureFolder(trash / "files", 0700);
  paths::ensureFolder(trash / "info", 0700);

  // The path in the info file: percent-encoded bytes, "/" kept.
  std::string encoded;
  for (unsigned char c : item.string()) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string info = "[Trash Info]\nPath=" + encoded + "\nDeletionDate=" + date + "\n";

  // Claim a free name by creating its info file exclusively.
  std::string base = item.filename().string();
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? base : base + "." + std::to_string(n);
    fs::path infoPath = trash / "info" / (name + ".trashinfo");
    int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw std::system_error(errno, std::generic_category(), "trash");
    }
    bool written = ::write(fd, info.data(), info.size()) == static_cast<ssize_t>(info.size());
    ::close(fd);
    fs::path destination = trash / "files" / name;
    try {
      if (!written) throw std::system_error(EIO, std::generic_category(), "trash");
      if (somethingAt(destination)) {
        fs::remove(infoPath);
        continue;
      }
      moveItem(item, destination);
    } catch (...) {
      std::error_code ignored;
      fs::remove(infoPath, ignored);
      throw;
    }
    return destination;
  }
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

VerbOutput FilesVerbs::send(const JSONValue& args) const {
  fs::path path = policy_().resolve(require(args, "path"));
  uintmax_t size = existingFileSize(path);
  if (size > sizeLimit_) throw VerbError(Why::tooBig);
  std::string sha256 = Hashing::sha256File(path);
  uploader_->upload(path, sha256);
  std::string name = path.filename().string();
  return {JSONValue::object({{"sha256", JSONValue(sha256)},
                             {"name", JSONValue(name)},
                             {"size", JSONValue(static_cast<double>(size))},
                             {"mime", JSONValue(FileRules::mime(path))}}),
          "Sent you " + name};
}

VerbOutput FilesVerbs::move(const JSONValue& args) const {
  FolderPolicy policy = policy_();
  fs::path source = policy.resolve(require(args, "from"));
  fs::path destination = policy.resolve(require(args, "to"));
  checkPlaces(source, destination);
  fs::create_directories(destination.parent_path());
  moveItem(source, destination);
  return {JSONValue::object({{"path", JSONValue(destination.string())}}),
          "Moved " + source.filename().string() + " to " +
              destination.parent_path().filename().string(),
          UndoAction::filesMove(destination.string(), source.string())};
}

VerbOutput FilesVerbs::mkdir(const JSONValue& args) const {
  FolderPolicy policy = policy_();
  fs::path path = policy.resolve(require(args, "path"));
  fs::create_directories(path);
  return {JSONValue::object({{"path", JSONValue(path.string())}}),
          "Made the folder " + path.filename().string()};
}

VerbOutput FilesVerbs::trash(const JSONValue& args) const {
  fs::path path = policy_().resolve(require(args, "path"));
  if (!somethingAt(path)) throw VerbError(Why::notFound);
  fs::path trashed = trash_(path);
  return {JSONValue(JSONObject()), "Moved " + path.filename().string() + " to the Trash",
          UndoAction::filesUntrash(trashed.string(), path.string())};
}

bool FilesVerbs::undo(const UndoAction& action) const {
  if (const auto* trashed = action.get<UndoAction::FilesUntrash>()) {
    // The Trash lies outside the chosen folders: its path is used as stored.
    fs::path original = policy_().resolve(trashed->original);
    if (!somethingAt(trashed->trashed)) throw VerbError(Why::notFound, "it is no longer in the Trash");
    if (somethingAt(original)) throw VerbError(Why::failed, "something is already there");
    moveItem(trashed->trashed, original);
    fs::path info = fs::path(trashed->trashed).parent_path().parent_path() / "info" /
                    (fs::path(trashed->trashed).filename().string() + ".trashinfo");
    std::error_code ignored;
    fs::remove(info, ignored);
    return true;
  }
  const auto* moved = action.get<UndoAction::FilesMove>();
  if (!moved) return false;
  FolderPolicy policy = policy_();
  fs::path source = policy.resolve(moved->from);
  fs::path destination = policy.resolve(moved->to);
  checkPlaces(source, destination);
  moveItem(source, destination);
  return true;
}

}  // namespace vesk
