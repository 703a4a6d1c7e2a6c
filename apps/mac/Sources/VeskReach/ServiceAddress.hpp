// The service's address, in one place: its base URL as configured ("https://host[:port][/prefix]"),
// the URLs of its API calls and of its socket made from it, and a socket URL taken apart for
// opening the connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// The base URL followed by a path of the API ("v1/mac/..."), one slash between.
std::string joinURL(std::string_view base, std::string_view path);

// The socket's URL for a base URL: "ws://" for an http base, "wss://" for any other scheme, the
// base's path with "v1/mac/socket" appended, its query and fragment dropped. Absent when the base
// has no scheme or no host.
std::optional<std::string> socketURL(std::string_view base);

// A ws:// or wss:// URL taken apart.
struct SocketAddress {
  bool secure = false;
  std::string host;    // without brackets
  std::string port;    // the scheme's default when the URL gives none
  std::string target;  // path and query, "/" at least
};

// ws://host[:port][/path] or wss://…, IPv6 hosts in brackets; absent for other schemes, user
// information, or a missing host.
std::optional<SocketAddress> parseSocketURL(std::string_view url);

}  // namespace vesk
