// Native messaging between the browser extension and this library: the frame format shared by
// Chrome's pipes and our unix socket, the host manifest and socket path, the listening socket,
// the check of who connected to it, and the relay that runs inside vesk-chrome-host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// A frame announced more payload than the reader accepts, or a stream ended inside a frame.
class FramingError : public std::exception {
 public:
  enum class Kind { tooBig, truncated };

  static FramingError tooBig(uint32_t length) { return FramingError(Kind::tooBig, length); }
  static FramingError truncated() { return FramingError(Kind::truncated, 0); }

  Kind kind() const { return kind_; }
  uint32_t length() const { return length_; }  // the announced length of a tooBig frame
  const char* what() const noexcept override;

  bool operator==(const FramingError& other) const {
    return kind_ == other.kind_ && length_ == other.length_;
  }

 private:
  FramingError(Kind kind, uint32_t length) : kind_(kind), length_(length) {}
  Kind kind_;
  uint32_t length_;
};

// A frame is a 4-byte payload length in the machine's byte order (little-endian), then the
// payload, by convention one JSON text. All operations block, retry EINTR, and neither open nor
// close descriptors; operating-system failures throw std::system_error with the call's errno.
namespace NativeFraming {

// Largest payload passed on to Chrome; Chrome itself refuses longer messages from a host.
inline constexpr uint32_t toChromeMax = 1'048'576;
// Largest announced length any reader accepts, the same as Chrome's own cap.
inline constexpr uint32_t fromChromeMax = 67'108'864;

inline constexpr size_t headerSize = 4;

// The header followed by the payload. The payload must be shorter than 4 GiB.
std::string frame(std::string_view payload);
// The payload length announced by a 4-byte header.
uint32_t length(std::span<const char, headerSize> header);

// Fills `into` completely. Returns false when the stream ends before the first byte; throws
// FramingError::truncated when it ends after it.
bool readExactly(int fd, std::span<char> into);
// Exactly `count` bytes, or nothing when the stream ends before the first byte.
std::optional<std::string> readExactly(int fd, size_t count);
void writeAll(int fd, std::string_view bytes);

// One payload of at most `max` bytes, or nothing at a clean end of the stream. An oversized
// frame throws FramingError::tooBig before anything is allocated or read for its payload.
std::optional<std::string> read(int fd, uint32_t max);
void write(int fd, std::string_view payload);

// Takes the payloads of the complete frames at the front of `buffer` off it; an incomplete
// frame stays for the next call. On tooBig the buffer starts at the offending header.
std::vector<std::string> split(std::string& buffer, uint32_t max);

}  // namespace NativeFraming

// Names, folders and paths both ends agree on, and the manifest that tells Chrome where the
// host program is and which extensions may start it.
namespace NativeHost {

inline constexpr std::string_view name = "orbly.chrome";
inline constexpr std::string_view extensionID = "pjnbkdlhaemgocfipjnbkdlhaemgocfi";
inline constexpr std::optional<std::string_view> storeExtensionID = "ohmcjekgbdlfnaipohmcjekgbdlfnaip";

// `extensionID`, then `storeExtensionID`.
std::vector<std::string> defaultExtensionIDs();

// ~/Library/Application Support/Vesk
std::filesystem::path supportDir();
// The per-user manifest folders of Google Chrome and of Chromium, in that order, under
// $XDG_CONFIG_HOME (else ~/.config), where each browser looks for native-messaging hosts.
std::vector<std::filesystem::path> manifestDirs();
// supportDir()/chrome.sock
std::string socketPath();
// "vesk-chrome-host" in the folder of the running executable, symbolic links resolved.
std::string bundledHostPath();

// The manifest: sorted keys, pretty-printed, slashes not escaped.
std::string manifest(std::string_view hostPath, const std::vector<std::string>& extensionIDs);
// Creates `dir` if needed and atomically writes "orbly.chrome.json" into it; returns the file.
// Throws std::filesystem::filesystem_error.
std::filesystem::path install(std::string_view hostPath, const std::vector<std::string>& extensionIDs,
                              const std::filesystem::path& dir);
std::filesystem::path install(std::string_view hostPath, const std::filesystem::path& dir);
// Deletes the manifest in `dir`, if any; never fails.
void remove(const std::filesystem::path& dir) noexcept;

}  // namespace NativeHost

namespace UnixSocket {

// The longest socket path either end uses: the 104-byte address field of the smallest platform,
// less its terminating zero.
inline constexpr size_t maxPathBytes = 103;

// A listening unix stream socket at `path` (mode 0600, its folder made with mode 0700 when
// missing), replacing a file left there by an earlier run. Returns the descriptor, which the
// caller owns. Throws std::system_error (EINVAL for a path that is too long) or
// std::filesystem::filesystem_error for the folder; leaves no descriptor open on failure.
int listen(const std::string& path);

}  // namespace UnixSocket

// Who is at the other end of an accepted connection, and whether the library talks to it.
namespace PeerPolicy {

// The signing identifier demanded of the host program in a team-signed build.
inline constexpr std::string_view hostIdentifier = "orbly.chrome-host";

struct Peer {
  uint32_t uid = 0;                 // effective user id when it connected
  std::string path;                 // its executable, symbolic links resolved
  std::optional<std::string> team;  // code-signing team, when one could be read
  bool validForTeam = false;        // its signature meets the requirement for that team
  bool ownNamespaces = false;       // it runs in this process's PID and user namespaces

  bool operator==(const Peer&) const = default;
};

// The peer's identity, or nothing when its user or executable cannot be read (for example
// because it has already exited). Builds without code signing leave `team` absent.
std::optional<Peer> peer(int fd);

// Same user in this process's own namespaces, and then: with a team of our own, a valid signature
// of that team; without one, exactly the expected host path.
bool allows(const Peer& peer, uint32_t ownUID, const std::optional<std::string>& ownTeam,
            std::string_view hostPath);

// This process's code-signing team; builds without code signing have none.
std::optional<std::string> ownTeam();

}  // namespace PeerPolicy

// The relay inside vesk-chrome-host: frames from Chrome's pipe to the library's socket and
// back, unparsed, until either direction ends. Meant to run once per process: the direction
// still running when the other ends is left behind for the process's exit to stop.
namespace HostPump {

// Connects to the socket and pumps. Returns 1 when the socket cannot be made or connected,
// else 0 once either direction has ended.
int run(int chromeIn, int chromeOut, const std::string& socketPath);
// Pumps over an already connected socket, which it takes over: it shuts the connection down
// before returning 0 and closes the descriptor once no direction uses it.
int run(int chromeIn, int chromeOut, int app);

}  // namespace HostPump

}  // namespace vesk
