#include "VeskDrive/Uploads.hpp"

#include <string>

#include "Platform/URL.hpp"

namespace vesk::Uploads {
namespace {

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host is the domain itself or one of its subdomains ("media.vesk.app", not "evilvesk.app").
bool onDomain(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// The path as written and decoded starts in the media folder and cannot climb out of it, nor
// smuggle a separator past the check: no "..", no encoded slash or backslash, no backslash.
bool mediaPath(const std::string& path) {
  const std::string lower = lowerASCII(path);
  if (lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos) return false;
  const auto decoded = url::percentDecode(path);
  if (!decoded || !decoded->starts_with("/w/media/")) return false;
  if (path.find("..") != std::string::npos || decoded->find("..") != std::string::npos) return false;
  return decoded->find('\\') == std::string::npos;
}

}  // namespace

bool allowed(std::string_view url, std::string_view domain) {
  const auto parts = url::parse(url);
  if (!parts || parts->scheme != "https" || !parts->host) return false;
  return onDomain(lowerASCII(*parts->host), lowerASCII(domain)) && mediaPath(parts->path);
}

bool allowed(std::string_view url) { return allowed(url, webDomain); }

}  // namespace vesk::Uploads
