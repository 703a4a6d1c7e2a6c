// Checking the device's signatures the way the service does.
#pragma once

#include <string_view>

namespace vesk::testing {

// True when `signature` (the 64 bytes r || s) is a valid ECDSA P-256 signature over the SHA-256
// of `message` by the key whose 65-byte uncompressed public point is `publicKey`.
bool verifiesP256(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace vesk::testing
