#include "VeskDrive/DriveActLog.hpp"

#include <stdexcept>

namespace vesk::DriveActLog {

JSONValue Entry::json() const { throw std::logic_error("not built yet"); }
std::optional<Entry> Entry::fromJSON(const JSONValue&) { throw std::logic_error("not built yet"); }
std::filesystem::path url() { throw std::logic_error("not built yet"); }
std::filesystem::path rotatedURL(const std::filesystem::path& url) {
  std::filesystem::path rotated = url;
  rotated += ".1";
  return rotated;
}
std::optional<std::string> line(const Entry&) { throw std::logic_error("not built yet"); }
void append(const Entry&, const std::filesystem::path&) noexcept {}
void setIdleSource(IdleSource) { throw std::logic_error("not built yet"); }
int64_t idleSeconds() { return 0; }
int64_t wholeIdleSeconds(double) { throw std::logic_error("not built yet"); }

}  // namespace vesk::DriveActLog
