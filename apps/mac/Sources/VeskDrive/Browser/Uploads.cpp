#include "VeskDrive/Browser/Uploads.hpp"

#include <string>
#include <system_error>

#include "Base/Text.hpp"
#include "Base/URLStandard.hpp"
#include "Platform/Encoding.hpp"
#include "Platform/FileDates.hpp"
#include "Platform/HTTPClient.hpp"
#include "Platform/Paths.hpp"
#include "Platform/URL.hpp"
#include "VeskReach/Protocol.hpp"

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
  if (!onDomain(*record->host, lowerASCII(domain)) || !mediaPath(record->pathname())) return std::nullopt;
  return record;
}

VerbError failed(std::string detail) { return VerbError(Why::failed, std::move(detail)); }

// The answer, or nothing when it is not a file the service offers: not a 200, not from an allowed
// address after the redirects, empty, or larger than the bound (the transfer then stops early).
std::optional<std::string> download(std::string_view url, HTTPTransport& session, std::string_view domain) {
  HTTPRequest request{.method = "GET", .url = std::string(url)};
  request.timeout = fetchTimeout;
  request.maxBodyBytes = maxBytes;
  request.onRedirect = [domain](const std::string& target) {
    return allowed(target, domain) ? RedirectDecision::follow : RedirectDecision::stop;
  };
  HTTPResponse response;
  try {
    response = session.send(request);
  } catch (const HTTPBodyTooLarge&) {
    return std::nullopt;
  }
  if (response.status != 200 || !allowed(response.url, domain) || response.body.empty()) return std::nullopt;
  return std::move(response.body);
}

}  // namespace

bool allowed(std::string_view url, std::string_view domain) { return mediaAddress(url, domain).has_value(); }

bool allowed(std::string_view url) { return allowed(url, webDomain); }

std::filesystem::path dir() { return paths::applicationSupport() / "Vesk" / "Uploads"; }

std::string safeName(std::string_view name) {
  std::string kept;
  for (char c : text::withoutControlOrFormat(name)) {
    if (c != '/' && c != '\\' && c != ':') kept.push_back(c);
  }
  std::string_view rest = text::trimWhitespace(kept);
  while (rest.starts_with('.')) rest.remove_prefix(1);
  if (rest.empty()) return "file";
  std::string safe = text::graphemePrefix(rest, maxNameCharacters);
  // The file system counts bytes: a name of many-byte characters is cut further, whole
  // characters at a time, or it could not be written.
  if (safe.size() > maxNameBytes) {
    size_t bytes = 0;
    for (std::string_view character : text::graphemes(safe)) {
      if (bytes + character.size() > maxNameBytes) break;
      bytes += character.size();
    }
    if (bytes == 0) return "file";
    safe.resize(bytes);
  }
  return safe;
}

void sweep(WallTime now, const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;  // no folder yet: nothing to sweep
  for (const auto& entry : entries) {
    const std::optional<WallTime> made = platform::createdOrModified(entry.path());
    if (!made || now - *made <= keptFor) continue;
    std::filesystem::remove_all(entry.path(), error);  // what cannot go now goes at a later sweep
  }
}

void sweep(WallTime now) { sweep(now, dir()); }

std::filesystem::path fetch(std::string_view url, std::string_view name, HTTPTransport& session,
                            std::string_view domain, const std::filesystem::path& folder) {
  const std::optional<url::Record> address = mediaAddress(url, domain);
  if (!address) throw failed("bad upload url");
  sweep(Clock::system()->wallNow(), folder);
  // libcurl is handed the address as the standard writes it, which it reads the same way.
  const std::optional<std::string> body = download(address->href(), session, domain);
  if (!body) throw failed("file_unavailable");
  paths::ensureFolder(folder, 0700);
  const std::filesystem::path own = folder / lowerASCII(encoding::uuidString());
  paths::ensureFolder(own, 0700);
  const std::filesystem::path path = own / safeName(name);
  try {
    paths::writeFileAtomically(path, *body, 0600);
  } catch (const std::exception&) {
    std::error_code ignored;
    std::filesystem::remove(own, ignored);  // the empty folder would only wait for a sweep
    throw;
  }
  return path;
}

std::filesystem::path fetch(std::string_view url, std::string_view name, HTTPTransport& session) {
  return fetch(url, name, session, webDomain, dir());
}

}  // namespace vesk::Uploads
