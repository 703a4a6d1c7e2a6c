#include "VeskDrive/ServiceMedia.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "Base/URLStandard.hpp"
#include "Platform/URL.hpp"

namespace vesk::ServiceMedia {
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

// A host name as DNS and every HTTP client write it: letters, digits, hyphens and dots. The
// standard also lets a domain hold "+", "!", "$", "{" and more, which no server is named by and
// which libcurl refuses; such an address is no media address.
bool dnsName(const std::string& host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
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

// ".." before the query, written or percent-encoded (tabs and line breaks, which the standard
// drops, set aside): refused even where the standard resolves it away ("/w/media/a/../b"), so that
// no allowed address climbs, however it is written.
bool climbs(std::string_view url) {
  std::string written;
  for (const char c : url.substr(0, url.find_first_of("?#"))) {
    if (c != '\t' && c != '\n' && c != '\r') written += c;
  }
  written = lowerASCII(written);
  std::string dots;
  for (size_t i = 0; i < written.size(); ++i) {
    const bool encodedDot = written.compare(i, 3, "%2e") == 0;
    dots += encodedDot ? '.' : written[i];
    if (encodedDot) i += 2;
  }
  return dots.find("..") != std::string::npos;
}

// The address as the URL Standard reads it, when it is a media address of the domain.
std::optional<url::Record> mediaAddress(std::string_view url, std::string_view domain) {
  std::optional<url::Record> record = url::parseWHATWG(url);
  if (!record || record->scheme != "https" || !record->host || climbs(url)) return std::nullopt;
  if (!dnsName(*record->host) || !onDomain(*record->host, lowerASCII(domain)) || !mediaPath(record->pathname())) return std::nullopt;
  return record;
}

}  // namespace

std::optional<std::string> href(std::string_view url, std::string_view domain) {
  const std::optional<url::Record> address = mediaAddress(url, domain);
  return address ? std::optional<std::string>(address->href()) : std::nullopt;
}

bool allowed(std::string_view url, std::string_view domain) { return mediaAddress(url, domain).has_value(); }

bool allowed(std::string_view url) { return allowed(url, webDomain); }

}  // namespace vesk::ServiceMedia
