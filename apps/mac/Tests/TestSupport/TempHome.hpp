// A temporary folder that stands in for the user's home folder during one test.
#pragma once

#include <filesystem>

namespace vesk::testing {

class TempHome {
 public:
  // Creates a fresh folder and points $HOME (and the XDG folders) at it; restores them after.
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string oldHome_;
  bool hadHome_ = false;
};

// A fresh empty folder under the system's temporary folder, removed when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vesk::testing
