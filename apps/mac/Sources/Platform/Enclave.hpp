// A hardware key store that holds P-256 signing keys the process can use but never read, as the
// Secure Enclave does on a Mac. Linux has none: its backend (linux/Enclave.cpp) reports itself
// unavailable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vesk::platform {

// A P-256 signing key inside the hardware key store; the process holds only a handle.
class EnclaveKey {
 public:
  virtual ~EnclaveKey() = default;
  // Opaque bytes from which only this machine's key store can restore the key.
  virtual std::string dataRepresentation() const = 0;
  // The public key as the 65-byte uncompressed point (0x04, X, Y).
  virtual std::string publicKeyX963() const = 0;
  // ECDSA over the SHA-256 of `message`, as the 64 bytes r || s. Throws when the store refuses.
  virtual std::string sign(std::string_view message) const = 0;
};

class EnclaveBackend {
 public:
  virtual ~EnclaveBackend() = default;
  virtual bool isAvailable() const = 0;
  // The key behind a stored data representation; nullptr when the store does not accept it.
  virtual std::shared_ptr<EnclaveKey> restore(std::string_view dataRepresentation) const = 0;
  // A new key, usable after the first unlock since start-up, on this device only, with no
  // user-presence, biometry or passcode constraint. Throws when it cannot be made.
  virtual std::shared_ptr<EnclaveKey> create() const = 0;

  // This machine's key store.
  static const EnclaveBackend& system();
};

}  // namespace vesk::platform
