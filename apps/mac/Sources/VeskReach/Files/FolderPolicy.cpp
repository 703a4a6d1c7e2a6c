#include "VeskReach/Files/FolderPolicy.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <unistd.h>

#include "Platform/ConfinedFolder.hpp"
#include "Platform/Paths.hpp"
#include "VeskReach/Protocol.hpp"
#include "Base/Text.hpp"

namespace vesk {

namespace {

bool isAscii(std::string_view s) {
  unsigned char bits = 0;
  for (char c : s) bits |= static_cast<unsigned char>(c);  // no early exit, so it vectorises
  return bits < 0x80;
}

// Paths compare as the file system compares names: by their bytes on Linux, under canonical
// equivalence where the file system does so (macOS), ASCII text being its own canonical form.
std::string comparable(std::string_view path) {
  if (!platform::ConfinedFolder::namesCompareCanonically() || isAscii(path)) return std::string(path);
  return text::nfc(path);
}

std::optional<std::string> homeOfUser(const std::string& user) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384, '\0');
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int error = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1 << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || !found || !found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

// "~" and "~/..." name the user's home folder, "~name/..." that user's; an unknown user
// leaves the text as it is.
std::string expandTilde(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  size_t slash = path.find('/');
  std::string user(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  if (user.empty()) return paths::home().string() + std::string(rest);
  if (user.find('\0') != std::string::npos) return std::string(path);
  std::optional<std::string> home = homeOfUser(user);
  return home ? *home + std::string(rest) : std::string(path);
}

std::string currentFolder() {
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string("/");
}

// The components of the absolute form of `path`, with "." dropped and ".." folded lexically.
std::vector<std::string> standardComponents(const std::string& path) {
  std::string absolute = path.starts_with('/') ? path : currentFolder() + "/" + path;
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= absolute.size()) {
    size_t slash = absolute.find('/', start);
    if (slash == std::string::npos) slash = absolute.size();
    std::string_view piece(absolute.data() + start, slash - start);
    if (piece == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!piece.empty() && piece != ".") {
      components.emplace_back(piece);
    }
    start = slash + 1;
  }
  return components;
}

std::string join(const std::string& base, std::vector<std::string>::const_iterator first,
                 std::vector<std::string>::const_iterator last) {
  std::string path = base == "/" ? std::string() : base;
  for (auto it = first; it != last; ++it) path += "/" + *it;
  return path.empty() ? "/" : path;
}

// The path with its links resolved, when every component exists; `error` tells why not.
std::optional<std::string> resolvedExisting(const std::string& path, int& error) {
  if (path.find('\0') != std::string::npos) {
    error = EINVAL;
    return std::nullopt;
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    error = errno;
    return std::nullopt;
  }
  return std::string(resolved.get());
}

// A path whose resolution failed because a name on it does not exist (or a file stands where a
// folder would): walking up to its existing part is right. Any other failure (a name too long,
// a loop of links, a folder that may not be searched) leaves the path unknown.
bool isMissing(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

FolderPolicy::FolderPolicy(const std::vector<std::string>& paths) {
  roots_.reserve(paths.size());
  comparableRoots_.reserve(paths.size());
  for (const std::string& path : paths) {
    roots_.push_back(canonical(path));
    comparableRoots_.push_back(comparable(roots_.back()));
  }
}

std::string FolderPolicy::canonical(std::string_view path) {
  int error = 0;
  return canonical(path, error);
}

std::string FolderPolicy::canonical(std::string_view path, int& unresolved) {
  unresolved = 0;
  std::vector<std::string> components = standardComponents(expandTilde(path));
  // Walk up to the deepest ancestor that exists (a dangling link counts as missing), resolve
  // its links, and put the missing names back as they were.
  for (size_t existing = components.size(); existing > 0; --existing) {
    std::string ancestor = join("/", components.begin(), components.begin() + static_cast<ptrdiff_t>(existing));
    int error = 0;
    if (std::optional<std::string> resolved = resolvedExisting(ancestor, error)) {
      return join(*resolved, components.begin() + static_cast<ptrdiff_t>(existing), components.end());
    }
    if (!isMissing(error) && unresolved == 0) unresolved = error;
  }
  return join("/", components.begin(), components.end());
}

std::optional<size_t> FolderPolicy::rootIndex(std::string_view path) const {
  std::string candidate = comparable(path);
  for (size_t i = 0; i < comparableRoots_.size(); ++i) {
    const std::string& root = comparableRoots_[i];
    if (candidate == root || (candidate.starts_with(root) && candidate[root.size()] == '/')) return i;
  }
  return std::nullopt;
}

std::optional<std::string> FolderPolicy::root(std::string_view path) const {
  if (std::optional<size_t> index = rootIndex(path)) return roots_[*index];
  return std::nullopt;
}

bool FolderPolicy::isRoot(std::string_view path) const {
  const std::string candidate = comparable(path);
  return std::find(comparableRoots_.begin(), comparableRoots_.end(), candidate) != comparableRoots_.end();
}

std::filesystem::path FolderPolicy::resolve(std::string_view path) const {
  // A NUL byte would cut the path short at the system call; no real name holds one.
  if (!(path.starts_with('/') || path.starts_with('~')) || path.find('\0') != std::string_view::npos) {
    throw VerbError(Why::denied, "not a full path");
  }
  int unresolved = 0;
  std::string full = canonical(path, unresolved);
  // A path that cannot be resolved is not a missing one: what it leads to is unknown.
  if (unresolved != 0) {
    throw VerbError(Why::denied, "cannot resolve the path (" + std::string(std::strerror(unresolved)) + ")");
  }
  if (!rootIndex(full)) throw VerbError(Why::denied, "outside the folders you chose");
  return full;
}

}  // namespace vesk
