/*
 * Hashes text in one call and files in chunks with OpenSSL's SHA-256, both ending in hex(). The
 * path overload opens the file and hands it to the overload for an open file, whose loop reads,
 * counts and only then digests. A failure of OpenSSL to supply the algorithm is thrown as
 * runtime_error.
 */
#include "VeskReach/Files/Hashing.hpp"

#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <vector>

#include "Platform/Encoding.hpp"

namespace vesk::Hashing {

namespace {

constexpr size_t chunkBytes = 1 << 20;

// Fetched once: looking the algorithm up by name on every call costs more than hashing a path.
const EVP_MD* sha256Algorithm() {
  // A failed fetch is kept too: the static stays null and each later call throws again.
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!algorithm) throw std::runtime_error("SHA-256 is not available");
  return algorithm;
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string hex(std::span<const unsigned char> digest) {
  return encoding::hexLower({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, sha256Algorithm(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return hex({digest, length});
}

std::string sha256File(const std::filesystem::path& file) {
  platform::RegularFile input(file);
  // No 64-bit byte count exceeds this limit, so the result holds a value and may be dereferenced.
  return *sha256File(input, UINT64_MAX);
}

std::optional<std::string> sha256File(platform::RegularFile& input, uint64_t limit) {
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), sha256Algorithm(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  std::vector<char> chunk(chunkBytes);
  uint64_t total = 0;
  while (size_t n = input.read(chunk.data(), chunk.size())) {
    total += n;
    // Exactly `limit` bytes still pass; one more gives none.
    if (total > limit) return std::nullopt;
    EVP_DigestUpdate(context.get(), chunk.data(), n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return hex({digest, length});
}

}  // namespace vesk::Hashing
