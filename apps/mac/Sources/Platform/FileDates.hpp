// When a file or folder came to be, as far as the file system tells.
#pragma once

#include <filesystem>
#include <optional>

#include "Platform/Clock.hpp"

namespace vesk::platform {

// The creation (birth) time of what `path` names, links not followed; on file systems that keep
// none, its last modification time. Nothing when it cannot be read. Never throws.
std::optional<WallTime> createdOrModified(const std::filesystem::path& path) noexcept;

}  // namespace vesk::platform
