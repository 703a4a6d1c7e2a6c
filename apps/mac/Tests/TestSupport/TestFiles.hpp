// Reading, writing and inspecting small files in tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::testing {

// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file's content.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
// Writes the file, making the folders above it first.
void placeFile(const std::filesystem::path& path, std::string_view bytes);
// The permission bits of what the path names, links followed; fails the test when it cannot.
mode_t modeOf(const std::filesystem::path& path);

}  // namespace vesk::testing
