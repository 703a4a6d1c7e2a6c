#include "VeskDrive/Browser/NativeMessaging.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <semaphore>
#include <system_error>
#include <thread>

#include "Base/JSONValue.hpp"
#include "Platform/LocalSocket.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Processes.hpp"

namespace vesk {

namespace fs = std::filesystem;

const char* FramingError::what() const noexcept {
  return kind_ == Kind::tooBig ? "frame longer than the reader accepts" : "stream ended inside a frame";
}

namespace {

[[noreturn]] void throwErrno(const char* call) {
  throw std::system_error(errno, std::generic_category(), call);
}

}  // namespace

// --- NativeFraming ---

namespace NativeFraming {

std::string frame(std::string_view payload) {
  if (payload.size() > UINT32_MAX) std::abort();  // no reader or writer of the system makes one
  const auto size = static_cast<uint32_t>(payload.size());
  std::string out(headerSize + payload.size(), '\0');
  std::memcpy(out.data(), &size, headerSize);
  std::memcpy(out.data() + headerSize, payload.data(), payload.size());
  return out;
}

uint32_t length(std::span<const char, headerSize> header) {
  uint32_t value;
  std::memcpy(&value, header.data(), headerSize);
  return value;
}

bool readExactly(int fd, std::span<char> into) {
  size_t filled = 0;
  while (filled < into.size()) {
    const ssize_t n = ::read(fd, into.data() + filled, into.size() - filled);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n == 0) {
      if (filled == 0) return false;
      throw FramingError::truncated();
    } else if (errno != EINTR) {
      throwErrno("read");
    }
  }
  return true;
}

std::optional<std::string> readExactly(int fd, size_t count) {
  std::string bytes(count, '\0');
  if (!readExactly(fd, std::span<char>(bytes))) return std::nullopt;
  return bytes;
}

void writeAll(int fd, std::string_view bytes) {
  // send() keeps a closed socket from raising SIGPIPE in the library's process; pipes take write().
  bool socket = true;
  size_t written = 0;
  while (written < bytes.size()) {
    const char* from = bytes.data() + written;
    const size_t count = bytes.size() - written;
    const ssize_t n = socket ? ::send(fd, from, count, MSG_NOSIGNAL) : ::write(fd, from, count);
    if (n >= 0) {
      written += static_cast<size_t>(n);
    } else if (errno == ENOTSOCK && socket) {
      socket = false;
    } else if (errno != EINTR) {
      throwErrno(socket ? "send" : "write");
    }
  }
}

std::optional<std::string> read(int fd, uint32_t max) {
  char header[headerSize];
  if (!readExactly(fd, std::span<char>(header))) return std::nullopt;
  const uint32_t size = length(header);
  if (size > max) throw FramingError::tooBig(size);
  std::string payload(size, '\0');
  if (!readExactly(fd, std::span<char>(payload))) throw FramingError::truncated();
  return payload;
}

void write(int fd, std::string_view payload) { writeAll(fd, frame(payload)); }

std::vector<std::string> split(std::string& buffer, uint32_t max) {
  std::vector<std::string> payloads;
  size_t start = 0;
  while (buffer.size() - start >= headerSize) {
    const uint32_t size = length(std::span<const char, headerSize>(buffer.data() + start, headerSize));
    if (size > max) {
      buffer.erase(0, start);
      throw FramingError::tooBig(size);
    }
    if (buffer.size() - start - headerSize < size) break;
    payloads.emplace_back(buffer, start + headerSize, size);
    start += headerSize + size;
  }
  buffer.erase(0, start);
  return payloads;
}

}  // namespace NativeFraming

// --- NativeHost ---

namespace NativeHost {

namespace {

constexpr std::string_view manifestFileName = "orbly.chrome.json";

fs::path configHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return xdg;
  return paths::home() / ".config";
}

}  // namespace

std::vector<std::string> defaultExtensionIDs() {
  std::vector<std::string> ids{std::string(extensionID)};
  if (storeExtensionID) ids.emplace_back(*storeExtensionID);
  return ids;
}

fs::path supportDir() { return paths::veskSupport(); }

std::vector<fs::path> manifestDirs() {
  const fs::path config = configHome();
  return {config / "google-chrome" / "NativeMessagingHosts", config / "chromium" / "NativeMessagingHosts"};
}

std::string socketPath() { return (supportDir() / "chrome.sock").string(); }

std::string bundledHostPath() { return platform::besideOwnExecutable("vesk-chrome-host").string(); }

std::string manifest(std::string_view hostPath, const std::vector<std::string>& extensionIDs) {
  JSONArray origins;
  origins.reserve(extensionIDs.size());
  for (const auto& id : extensionIDs) origins.emplace_back("chrome-extension://" + id + "/");
  const JSONValue object = JSONValue::object({
      {"name", name},
      {"description", "Vesk for Mac"},
      {"path", hostPath},
      {"type", "stdio"},
      {"allowed_origins", std::move(origins)},
  });
  return object.write({.escapeSlashes = false, .sortedKeys = true, .pretty = true});
}

fs::path install(std::string_view hostPath, const std::vector<std::string>& extensionIDs, const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path file = dir / manifestFileName;
  paths::writeFileAtomically(file, manifest(hostPath, extensionIDs));
  return file;
}

fs::path install(std::string_view hostPath, const fs::path& dir) {
  return install(hostPath, defaultExtensionIDs(), dir);
}

void remove(const fs::path& dir) noexcept {
  std::error_code ignored;
  fs::remove(dir / manifestFileName, ignored);
}

}  // namespace NativeHost

// --- UnixSocket ---

namespace {

// Creates the missing folders above `file`, each with mode 0700; existing ones keep their mode.
void makeParentFolders(const fs::path& file) {
  std::error_code error;
  if (!paths::makeMissingFolders(file.parent_path(), 0700, error)) {
    throw fs::filesystem_error("cannot create the socket's folder", file.parent_path(), error);
  }
}

}  // namespace

int UnixSocket::listen(const std::string& path) {
  if (path.size() > maxPathBytes) throw std::system_error(EINVAL, std::generic_category(), "socket path too long");
  makeParentFolders(path);
  return platform::listenLocal(path);
}

// --- PeerPolicy ---

namespace PeerPolicy {

std::optional<Peer> peer(int fd) {
  std::optional<platform::SocketPeer> found = platform::socketPeer(fd);
  if (!found) return std::nullopt;
  return Peer{.uid = found->uid,
              .path = found->executable.string(),
              .team = std::move(found->team),
              .validForTeam = found->validForTeam,
              .ownNamespaces = found->ownNamespaces};
}

bool allows(const Peer& peer, uint32_t ownUID, const std::optional<std::string>& ownTeam,
            std::string_view hostPath) {
  // A sandbox runs the user's programs under the user's id: only a peer outside any is admitted.
  if (peer.uid != ownUID || !peer.ownNamespaces) return false;
  if (!ownTeam) return peer.path == hostPath;
  return peer.team == ownTeam && peer.validForTeam;
}

std::optional<std::string> ownTeam() { return platform::ownTeam(); }

}  // namespace PeerPolicy

// --- HostPump ---

namespace {

using NativeFraming::headerSize;

// One direction's frame buffer, header included, reused from frame to frame so that the pump
// neither allocates nor clears memory per frame.
class FrameBuffer {
 public:
  char* reserve(size_t size) {
    if (size > capacity_) {
      data_ = std::make_unique_for_overwrite<char[]>(size);
      capacity_ = size;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// Relays frames from `from` to `to` until a clean end, an error, or an announced length over
// the readers' limit. Payloads longer than `passMax` are read and dropped.
void relay(int from, int to, uint32_t passMax) noexcept {
  FrameBuffer buffer;
  try {
    for (;;) {
      char header[headerSize];
      if (!NativeFraming::readExactly(from, std::span<char>(header))) return;
      const uint32_t size = NativeFraming::length(header);
      if (size > NativeFraming::fromChromeMax) return;
      if (size > passMax) {
        // Dropped in pieces: nothing of it goes on, so it never needs to be whole.
        for (uint32_t left = size; left > 0;) {
          const uint32_t piece = std::min(left, passMax);
          if (!NativeFraming::readExactly(from, std::span<char>(buffer.reserve(piece), piece))) return;
          left -= piece;
        }
        continue;
      }
      // The frame goes on as it came: the same header, then the whole payload.
      char* frame = buffer.reserve(headerSize + size);
      std::memcpy(frame, header, headerSize);
      if (!NativeFraming::readExactly(from, std::span<char>(frame + headerSize, size))) return;
      NativeFraming::writeAll(to, std::string_view(frame, headerSize + size));
    }
  } catch (const FramingError&) {
    // A truncated frame ends this direction like a clean end.
  } catch (const std::system_error&) {
    // So does a failed read or write.
  }
}

}  // namespace

namespace HostPump {

int run(int chromeIn, int chromeOut, const std::string& socketPath) {
  if (socketPath.size() > UnixSocket::maxPathBytes) return 1;
  const int app = platform::connectLocal(socketPath);
  if (app < 0) return 1;
  return run(chromeIn, chromeOut, app);
}

int run(int chromeIn, int chromeOut, int app) {
  // Shared with the directions, which may outlive this call. The socket's descriptor is closed
  // by whoever lets go of it last, so that no direction ever uses a closed or reused number.
  struct Shared {
    explicit Shared(int fd) : socket(fd) {}
    platform::LocalConnection socket;
    std::counting_semaphore<2> ended{0};
  };
  auto shared = std::make_shared<Shared>(app);
  const auto start = [&shared](int from, int to, uint32_t passMax) {
    try {
      std::thread([shared, from, to, passMax] {
        relay(from, to, passMax);
        shared->ended.release();
      }).detach();
    } catch (const std::system_error&) {
      shared->ended.release();  // a direction that cannot start has ended
    }
  };
  start(chromeIn, app, NativeFraming::fromChromeMax);
  start(app, chromeOut, NativeFraming::toChromeMax);
  shared->ended.acquire();
  // Ends the connection for the library at once and wakes a direction waiting on the socket.
  shared->socket.shutdown();
  return 0;
}

}  // namespace HostPump

}  // namespace vesk
