// The user's folders and the careful file writes the system relies on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <string_view>
#include <sys/types.h>

namespace vesk::paths {

namespace fs = std::filesystem;

// $HOME, else the password database's entry for this user.
fs::path home();
fs::path applicationSupport();  // ~/Library/Application Support
fs::path veskSupport();         // ~/Library/Application Support/Vesk, where the agent keeps its files
fs::path logs();                // ~/Library/Logs

// Creates the folder and its missing parents; the folder itself gets `mode` (also when it
// existed). Throws std::filesystem::filesystem_error.
void ensureFolder(const fs::path& folder, mode_t mode);

// `ensureFolder` with mode 0700 for a folder no one else may reach: when it exists already, it
// must be a folder of this user's own, not a link; throws std::filesystem::filesystem_error
// (permission denied) when it is not, so that a folder another user made first is never used.
void ensurePrivateFolder(const fs::path& folder);

// Creates `folder` and the missing folders on the way to it, each new one with exactly `mode`;
// folders that exist keep their modes. False when one cannot be made, with `error` set.
bool makeMissingFolders(const fs::path& folder, mode_t mode, std::error_code& error) noexcept;
bool makeMissingFolders(const fs::path& folder, mode_t mode) noexcept;

// The same with the default permissions: each new folder gets what the umask leaves of 0777.
bool makeMissingFoldersWithDefaultMode(const fs::path& folder) noexcept;

// Writes the bytes to a temporary file beside `path` created with `mode`, flushes it, and
// renames it over `path`. Throws std::filesystem::filesystem_error; leaves nothing behind.
void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode = 0644);

// Appends the bytes to the file at `path` in append mode (O_APPEND: each write lands at the end
// whatever other writers do), creating it with `mode` (narrowed by the umask) when it is missing,
// then closes it. One write call carries all the bytes unless the system cuts it short, in which
// case the rest follows at once. Blocks; never throws; false when the file cannot be opened or not
// every byte was written.
bool appendToFile(const fs::path& path, std::string_view bytes, mode_t mode = 0644) noexcept;

// Removes the folder and everything in it, whatever modes were left on its folders (each is given
// its owner's full access first), without following any link; one descriptor open at a time, so
// that no depth runs out of them. False when something could not be removed (it then stays).
bool removeTree(const fs::path& folder) noexcept;

// The whole file; nothing, with `error` set, when it cannot be opened or read (a missing file
// gives std::errc::no_such_file_or_directory).
std::optional<std::string> readFile(const fs::path& path, std::error_code& error);

}  // namespace vesk::paths
