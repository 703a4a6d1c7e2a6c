// The uploads folder: safe file names, fetching a service media file (ServiceMedia.hpp says which
// addresses may be fetched) for the file inputs of web pages into the private folder, and the sweep
// that keeps each fetched file for two hours.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"
#include "VeskDrive/ServiceMedia.hpp"

namespace vesk {
class HTTPTransport;
}

namespace vesk::Uploads {


// Largest file fetched, in bytes (12 MiB).
inline constexpr uint64_t maxBytes = 12'582'912;
// How long an upload is kept: the first fetch after that sweeps it.
inline constexpr std::chrono::seconds keptFor{7200};
// Most characters of a safe name.
inline constexpr size_t maxNameCharacters = 120;
// Most bytes of a safe name: the limit of a name on Linux file systems and on APFS.
inline constexpr size_t maxNameBytes = 255;

// The uploads folder: Vesk/Uploads in the user's Application Support folder. Private (0700), as
// is each upload's own folder inside it; the files are 0600.
std::filesystem::path dir();

// A file name that names one file in one folder: no control or format characters, no "/", "\"
// or ":", no spaces or tabs at either end, no leading dots, at most 120 characters and at most
// 255 bytes, cut at a character's edge; "file" when nothing is left. Pure; any thread.
std::string safeName(std::string_view name);

// Removes every entry of `folder` (default: `dir()`) created more than `keptFor` before `now`,
// with everything in it; where the file system keeps no creation time, the modification time
// counts. Entries without a readable date stay. Never fails; blocks on the file system.
void sweep(WallTime now, const std::filesystem::path& folder);
void sweep(WallTime now);

// The longest a fetch may take.
inline constexpr std::chrono::seconds fetchTimeout{60};

// Fetches one service file for a file input and gives the path it is stored at. Blocks on the
// network and the file system; any thread.
// - VerbError failed "bad upload url" unless `ServiceMedia::allowed(url, domain)`; nothing is sent.
// - Sweeps `folder` first, then sends one GET for the address as the standard writes it (its
//   `href`) through `session`. A redirect is followed only when its target, as the standard reads
//   the Location against the address that answered, is allowed too, and the target's href is
//   what is then asked for; any other ends the exchange.
// - VerbError failed "file_unavailable" unless the answer is a 200 from an allowed address with
//   1 to `maxBytes` bytes; a larger body ends the transfer as soon as it passes the bound.
// - Stores the body as `safeName(name)` in a new folder of `folder` named by a lowercase random
//   UUID: the folders 0700, the file 0600, written whole or not at all.
// Errors of the transfer (HTTPError: no connection, time-out) and of the file system pass
// through unchanged; nothing is stored then.
std::filesystem::path fetch(std::string_view url, std::string_view name, HTTPTransport& session,
                            std::string_view domain, const std::filesystem::path& folder);
// `fetch(url, name, session, ServiceMedia::webDomain, dir())`.
std::filesystem::path fetch(std::string_view url, std::string_view name, HTTPTransport& session);
// That fetch through `session`, for a page's file inputs: gives the path as text.
std::function<std::string(const std::string& url, const std::string& name)> fetcher(
    std::shared_ptr<HTTPTransport> session);

}  // namespace vesk::Uploads
