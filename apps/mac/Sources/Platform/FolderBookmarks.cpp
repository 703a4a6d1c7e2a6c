/*
 * Turns a folder into text and back into a path, comparing a fresh stat with the recorded numbers.
 * Both directions follow symbolic links, so a link is judged by its target.
 */
#include "Platform/FolderBookmarks.hpp"

#include <charconv>
#include <sys/stat.h>

namespace vesk::platform::FolderBookmarks {

// Form: "<device>:<inode>:<path>", the two numbers in decimal.

std::optional<std::string> make(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + folder.string();
}

namespace {

// Takes one number and its colon off the front of text, which is unchanged on failure. Parsing
// must end exactly at the colon, so "12x:" and an empty field fail.
template <class N>
bool readNumber(std::string_view& text, N& out) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + colon, out);
  if (ec != std::errc() || end != text.data() + colon) return false;
  text.remove_prefix(colon + 1);
  return true;
}

}  // namespace

std::optional<std::filesystem::path> resolve(std::string_view bookmark) {
  dev_t device = 0;
  ino_t inode = 0;
  // The path is whatever follows the second colon, so it may contain colons.
  if (!readNumber(bookmark, device) || !readNumber(bookmark, inode) || bookmark.empty()) {
    return std::nullopt;
  }
  std::filesystem::path folder(bookmark);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || st.st_dev != device || st.st_ino != inode) {
    return std::nullopt;
  }
  return folder;
}

bool startAccessing(const std::filesystem::path&) { return true; }

}  // namespace vesk::platform::FolderBookmarks
