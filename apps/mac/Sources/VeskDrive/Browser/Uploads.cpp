#include "VeskDrive/Browser/Uploads.hpp"

#include <string>
#include <system_error>

#include "Base/Text.hpp"
#include "Platform/Encoding.hpp"
#include "Platform/FileDates.hpp"
#include "Platform/HTTPClient.hpp"
#include "Platform/Paths.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk::Uploads {
namespace {

// The answer, or nothing when it is not a file the service offers: not a 200, not from an allowed
// address after the redirects, empty, or larger than the bound (the transfer then stops early).
std::optional<std::string> download(std::string_view url, HTTPTransport& session, std::string_view domain) {
  HTTPRequest request{.method = "GET", .url = std::string(url)};
  request.timeout = fetchTimeout;
  request.maxBodyBytes = maxBytes;
  request.onRedirect = [domain](const std::string& target) {
    return ServiceMedia::allowed(target, domain) ? RedirectDecision::follow : RedirectDecision::stop;
  };
  HTTPResponse response;
  try {
    response = session.send(request);
  } catch (const HTTPBodyTooLarge&) {
    return std::nullopt;
  }
  if (response.status != 200 || !ServiceMedia::allowed(response.url, domain) || response.body.empty()) return std::nullopt;
  return std::move(response.body);
}

}  // namespace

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
  const std::optional<std::string> address = ServiceMedia::href(url, domain);
  if (!address) throw failed("bad upload url");
  sweep(Clock::system()->wallNow(), folder);
  // libcurl is handed the address as the standard writes it, which it reads the same way (a
  // media host is a DNS name); the client hands on each redirect's target written so too.
  const std::optional<std::string> body = download(*address, session, domain);
  if (!body) throw failed("file_unavailable");
  paths::ensureFolder(folder, 0700);
  const std::filesystem::path own = folder / text::lowercase(encoding::uuidString());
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

std::function<std::string(const std::string& url, const std::string& name)> fetcher(
    std::shared_ptr<HTTPTransport> session) {
  return [session = std::move(session)](const std::string& url, const std::string& name) {
    return fetch(url, name, *session).string();
  };
}

std::filesystem::path fetch(std::string_view url, std::string_view name, HTTPTransport& session) {
  return fetch(url, name, session, ServiceMedia::webDomain, dir());
}

}  // namespace vesk::Uploads
