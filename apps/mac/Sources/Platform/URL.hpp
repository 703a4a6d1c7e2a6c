// libcurl's reading of a URL (its URL API) and percent-decoding: for the requests libcurl itself
// makes, read as it will send them. Addresses a browser opens are read by the URL Standard
// instead (Base/URLStandard.hpp), as the browser reads them. Pure; never blocks; safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::url {

// The parts of an absolute URL. The path is kept as written (percent-escapes and "." and ".."
// segments untouched); "" when the URL has none.
struct Parts {
  std::string scheme;               // lowercased
  std::optional<std::string> host;  // as written (not lowercased); absent when the URL has none
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
};

// Parses an absolute URL of any scheme. Absent when the text has no scheme, holds white space or
// control characters, or is otherwise malformed; never guesses a scheme.
std::optional<Parts> parse(std::string_view text);

// Replaces each "%XY" (two hex digits, either case) by its byte. Absent when a "%" is not followed
// by two hex digits, or when the result would hold a NUL byte.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace vesk::url
