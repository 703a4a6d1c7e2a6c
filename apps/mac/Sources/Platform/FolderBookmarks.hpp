// Lasting references to folders the user chose. A bookmark records the folder's path with the
// device and inode it had, and resolves only while that same folder still stands at the path.
// Linux has no per-folder access grants, so starting access does nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform::FolderBookmarks {

// A bookmark of the folder at `folder` (symbolic links followed); absent when it cannot be
// looked at.
std::optional<std::string> make(const std::filesystem::path& folder);

// The folder's path, or absent when the bookmark is malformed or another item (or nothing) now
// stands at its path.
std::optional<std::filesystem::path> resolve(std::string_view bookmark);

// Opens access to a resolved folder. Nothing to open on Linux; always granted.
bool startAccessing(const std::filesystem::path& folder);

}  // namespace vesk::platform::FolderBookmarks
