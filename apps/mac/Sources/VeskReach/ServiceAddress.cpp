/*
 * Builds service URLs and takes socket URLs apart by plain text operations, without
 * percent-decoding. socketURL turns a base URL into a ws or wss address, the form that
 * parseSocketURL splits into security, host, port and target.
 */
#include "VeskReach/ServiceAddress.hpp"

namespace vesk {

std::string joinURL(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

std::optional<std::string> socketURL(std::string_view base) {
  const size_t colon = base.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = base.substr(0, colon);
  std::string rest(base.substr(colon + 3));
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  // Query and fragment of the base URL are dropped; the path gets the socket's path appended.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.find('/') == std::string::npos) rest += '/';
  if (rest.back() != '/') rest += '/';
  return (scheme == "http" ? "ws://" : "wss://") + rest + "v1/mac/socket";
}

std::optional<SocketAddress> parseSocketURL(std::string_view url) {
  SocketAddress out;
  if (url.starts_with("wss://")) {
    out.secure = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (out.target.front() == '?') out.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  // An IPv6 address holds colons itself, so it is cut at the bracket: "[::1]:8080" gives the host
  // "::1" and the port "8080".
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  // An empty port, as in "host:", takes the default like a missing one.
  out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
  return out;
}

}  // namespace vesk
