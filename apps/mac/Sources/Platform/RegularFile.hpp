// A regular file opened for reading. Anything else (a folder, a FIFO, a device) is refused at
// open, without blocking, so a special file named like a document cannot hang a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk::platform {

class RegularFile {
 public:
  // Opens `path`, following links. Throws std::filesystem::filesystem_error when it cannot be
  // opened or is not a regular file.
  explicit RegularFile(const std::filesystem::path& path);
  // Takes over `descriptor`, open for reading, and makes the same checks; `path` names the
  // file in errors.
  RegularFile(int descriptor, std::filesystem::path path);
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // The size when the file was opened.
  uint64_t size() const { return size_; }
  int descriptor() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Reads up to `capacity` bytes; 0 at the end. Throws filesystem_error when a read fails.
  size_t read(char* buffer, size_t capacity);
  // Reads from the current position to the end.
  std::string readAll();
  // The same, capped as it reads: none as soon as there are more than `limit` bytes, so a file
  // that grew since it was opened never puts more than `limit` + 1 bytes in memory.
  std::optional<std::string> readAll(uint64_t limit);

 private:
  // Checks the open descriptor: a regular file, or it is closed and an error thrown.
  void checkRegular();

  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace vesk::platform
