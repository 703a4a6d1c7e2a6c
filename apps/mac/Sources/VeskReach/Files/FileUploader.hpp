// Gives the service a copy of one of the user's files: one HTTP PUT of the file's bytes to the
// service's file endpoint, addressed by the file's SHA-256 hash.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/ConfinedFolder.hpp"

namespace vesk {

class FileUploader {
 public:
  virtual ~FileUploader() = default;
  // Sends the file under `sha256` (64 lowercase hex digits, not checked against the file) and
  // returns once the service has accepted it. The file is opened again beneath its chosen folder
  // (a link in its place is refused) and must still have `size` bytes, exactly what is sent.
  // Blocks the calling thread. Throws VerbError (failed, "not connected" or "upload refused"),
  // the opening's error, or the transfer's own error.
  virtual void upload(const platform::ConfinedPath& file, const std::string& sha256, uint64_t size) = 0;
};

// What the platform's shared HTTP session fixes for every transfer.
struct URLSession {
  // The longest wait for the connection or for the next byte either way, not for the whole
  // transfer, so a large file on a slow but steady link is not cut off.
  std::chrono::seconds timeout{60};
};

// PUT <baseURL>/v1/mac/file/<sha256> with the device token as bearer and the body streamed
// from the file; certificates verified, redirects not followed.
class HTTPFileUploader final : public FileUploader {
 public:
  // `token` is read afresh for every upload; none while the device is not paired.
  HTTPFileUploader(std::string baseURL, std::function<std::optional<std::string>()> token,
                   URLSession session = {});

  void upload(const platform::ConfinedPath& file, const std::string& sha256, uint64_t size) override;

 private:
  std::string baseURL_;
  std::function<std::optional<std::string>()> token_;
  URLSession session_;
};

}  // namespace vesk
