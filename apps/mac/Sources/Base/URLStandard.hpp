// Addresses read as the URL Standard (WHATWG) reads them, the way chromium does: every address
// that the browser will open is checked and named by this reading, so what is checked is where
// the browser goes. (libcurl's own reading, Platform/URL.hpp, serves only libcurl's requests.)
// Pure; never blocks; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::url {

// A URL record of the standard, every part already in its serialised (ASCII) form.
struct Record {
  std::string scheme;  // lowercased, without the ":"
  std::string username;
  std::string password;
  // The serialised host: a domain in ASCII, an IPv4 address, "[" IPv6 "]", or an opaque host;
  // "" for an empty host (file:///x); absent when the address has no authority.
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // absent when none or the scheme's default
  std::vector<std::string> path;  // the segments; unused when the path is opaque
  std::optional<std::string> opaquePath;  // "mailto:x" and the like
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;  // http, https, ws, wss, ftp or file
  std::string href() const;
  std::string pathname() const;
  // The host and the port as the address bar writes them ("example.com:8080").
  std::string hostAndPort() const;

  bool operator==(const Record&) const = default;
};

// Reads the text as the standard's basic URL parser does, relative to the base when one is given.
// Absent where the standard fails (no scheme and no base, a host it cannot read, a port above
// 65535, forbidden code points, ...). Text that is not UTF-8 is read with U+FFFD in its place.
std::optional<Record> parseWHATWG(std::string_view input, const Record* base = nullptr);

}  // namespace vesk::url
