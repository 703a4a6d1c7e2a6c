// Content hashes as 64 lowercase hexadecimal digits of SHA-256: of a text (the change hash of
// feed items) and of a whole file (the name under which a file is uploaded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/RegularFile.hpp"

namespace vesk::Hashing {

// The hash of the text's UTF-8 bytes.
std::string sha256(std::string_view text);

// The hash of a regular file's bytes, read 1 MiB at a time. Throws
// std::filesystem::filesystem_error when the file cannot be opened or read, or is not a
// regular file.
std::string sha256File(const std::filesystem::path& file);
// The hash of an open file's bytes from its current position, read the same way; none as soon as
// more than `limit` bytes were read (a file that grew since it was checked).
std::optional<std::string> sha256File(platform::RegularFile& file, uint64_t limit);

// "%02x" of each byte, joined with nothing.
std::string hex(std::span<const unsigned char> digest);

}  // namespace vesk::Hashing
