// One chosen folder held open, and every file-system act beneath it. A verb resolves and checks
// a path as a string (links resolved, inside test), then acts on it relative to the open folder:
// each act resolves the path again beneath the folder's descriptor and refuses to follow a link
// or a ".." on the way, so whatever happened to the path in between, the act itself cannot
// leave the folder. Linux does this with openat2 (Linux 5.6 and later) and the *at calls; a
// macOS build has its own form of this file's functions, and the logic above does not change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

#include "Platform/RegularFile.hpp"

namespace vesk::platform {

// An act beneath a folder met a link, or a ".." or "." name, where the path had a plain name:
// the path changed since it was checked, or never was plain. Nothing was done.
class ConfinementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// This system cannot act confined to a folder (Linux before 5.6): the caller refuses to act
// rather than fall back to path strings.
class ConfinementUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A modification time as the file system holds it: whole seconds since 1970 (negative before)
// and the nanoseconds after them. Covers every date a file system can hold, unlike a count of
// nanoseconds in 64 bits, which ends in 2262.
struct FileTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// What one attribute read tells about an item, without following a link at its place.
struct ItemFacts {
  enum class Type { regular, folder, link, other };
  Type type = Type::other;
  uint64_t size = 0;
  FileTime modified;
};

class ConfinedFolder {
 public:
  // Opens the folder at `path`, an absolute path in which no component is a link (a chosen
  // folder as FolderPolicy gives it). Throws ConfinementError when a component is a link now,
  // ConfinementUnavailable on a system without the means, std::system_error otherwise
  // (ENOENT when it is missing, ENOTDIR when it is not a folder).
  static std::shared_ptr<const ConfinedFolder> open(const std::string& path);

  ConfinedFolder(int descriptor, std::string path) noexcept : fd_(descriptor), path_(std::move(path)) {}
  ~ConfinedFolder();
  ConfinedFolder(const ConfinedFolder&) = delete;
  ConfinedFolder& operator=(const ConfinedFolder&) = delete;

  // The path the folder had when it was opened.
  const std::string& path() const { return path_; }
  int descriptor() const { return fd_; }

  // Every `relative` below is a path beneath the folder: names joined by "/", repeated and
  // trailing slashes allowed; "" names the folder itself. A component "." or "..", or a link
  // anywhere on the way (the last component included where the act would follow it), throws
  // ConfinementError. Other failures throw std::system_error with the system's error.

  // The item's facts, a link reported as a link; none when nothing is there.
  std::optional<ItemFacts> facts(std::string_view relative) const;
  // A regular file opened for reading; anything else is refused (see RegularFile).
  RegularFile openFile(std::string_view relative) const;
  // A folder beneath, held open as a confined folder of its own.
  std::shared_ptr<const ConfinedFolder> openFolder(std::string_view relative) const;
  // Makes the folder and every missing folder above it, one at a time and each beneath the one
  // before; a folder that exists is fine, a file in the way gives EEXIST or ENOTDIR.
  void makeFolders(std::string_view relative, mode_t mode = 0777) const;
  // Renames the item to `toRelative` beneath `to` (which may be this folder) without ever
  // replacing what is there (EEXIST). EXDEV when the two places are on different file systems.
  void rename(std::string_view relative, const ConfinedFolder& to, std::string_view toRelative) const;
  // Removes a file, a link or an empty folder.
  void remove(std::string_view relative) const;

  // Whether two canonically equivalent Unicode spellings of a name reach one item on this
  // system's file systems (macOS: yes). On Linux a name is its bytes: a precomposed and a
  // decomposed spelling are two items, and a name need not be UTF-8 at all.
  static bool namesCompareCanonically();

 private:
  int fd_;
  std::string path_;
};

// One item beneath a confined folder: the folder held open and the path below it.
struct ConfinedPath {
  std::shared_ptr<const ConfinedFolder> folder;
  std::string relative;

  // The folder's path joined with the relative path.
  std::filesystem::path path() const;
  // The last component of the relative path ("" for the folder itself).
  std::string_view name() const;
  // The item's folder, as a path beneath the same folder.
  ConfinedPath parent() const;
};

}  // namespace vesk::platform
