// Which addresses are the service's media: the only files a page's file input is given (shared by
// the parsing of upload actions and the fetching of uploads).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::ServiceMedia {

// The service's web domain, lowercase: media live on it or on a subdomain of it.
inline constexpr std::string_view webDomain = "vesk.app";

// True exactly when the URL Standard reads the text (as the browser and the page would) as an
// "https" address (any letter case) whose host is a DNS name (ASCII letters, digits, hyphens and
// dots) and is `domain` or ends with "." + `domain`, whose percent-decoded path begins with
// "/w/media/" and holds no encoded slash or backslash ("%2f", "%5c" in any case), no backslash
// once decoded, no broken escape and no NUL byte, and when the text holds no ".." before its
// query, written or percent-encoded. Pure; any thread.
bool allowed(std::string_view url, std::string_view domain);
// `allowed(url, webDomain)`.
bool allowed(std::string_view url);
// The address as the standard writes it (its href), when `allowed(url, domain)`.
std::optional<std::string> href(std::string_view url, std::string_view domain);

}  // namespace vesk::ServiceMedia
