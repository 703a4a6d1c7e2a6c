// The uploads folder (Part 9.109): which service media addresses may be fetched for the file
// inputs of web pages. So far only the address test, shared with the parsing of upload actions
// (Part 6.107); safe names, fetching and sweeping join it here.
#pragma once

#include <string_view>

namespace vesk::Uploads {

// The service's web domain, lowercase: media live on it or on a subdomain of it.
inline constexpr std::string_view webDomain = "vesk.app";

// True exactly when the text parses as a URL (Platform/URL.hpp) whose scheme is "https" (any
// letter case), whose host (lowercased) is `domain` or ends with "." + `domain`, whose
// percent-decoded path begins with "/w/media/", and whose path holds no ".." either as written or
// decoded, no encoded slash or backslash ("%2f", "%5c" in any case), no backslash once decoded,
// and no broken escape or NUL byte. Pure; any thread.
bool allowed(std::string_view url, std::string_view domain);
// `allowed(url, webDomain)`.
bool allowed(std::string_view url);

}  // namespace vesk::Uploads
