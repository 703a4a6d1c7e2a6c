// The Mac's identity: the small secrets it keeps (tokens and the stored device key) and the P-256
// key with which it proves itself to the service.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/Enclave.hpp"

namespace vesk {

// A map from short text keys to secret bytes.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The bytes under `key`; absent when there are none or the store cannot be read. Never throws.
  virtual std::optional<std::string> get(const std::string& key) const = 0;
  // Stores `bytes` under `key`; throws when the store refuses. A failed write keeps the old value.
  virtual void set(std::string_view bytes, const std::string& key) = 0;
  // Deletes the entry; a missing entry is no failure. Never throws.
  virtual void remove(const std::string& key) = 0;
};

// Secrets as items of the user's keychain, one per (service, key).
class KeychainStore final : public SecretStore {
 public:
  explicit KeychainStore(std::string service) : service_(std::move(service)) {}
  const std::string& service() const { return service_; }

  std::optional<std::string> get(const std::string& key) const override;
  void set(std::string_view bytes, const std::string& key) override;
  void remove(const std::string& key) override;

 private:
  const std::string service_;
};

// Secrets in memory, for a host that must not touch the keychain. `set` never fails.
class MemoryStore final : public SecretStore {
 public:
  std::optional<std::string> get(const std::string& key) const override;
  void set(std::string_view bytes, const std::string& key) override;
  void remove(const std::string& key) override;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> items_;
};

// What proves this device to the service.
class Signer {
 public:
  virtual ~Signer() = default;
  // The public key: the 65-byte uncompressed point as standard base64 (88 characters).
  virtual std::string publicKeyBase64() const = 0;
  // ECDSA P-256 over the SHA-256 of `bytes`, as the 64 bytes r || s. May throw.
  virtual std::string sign(std::string_view bytes) const = 0;
  // The hello's signature: base64 of `sign` over the signing-context prefix followed by the nonce.
  std::string signHello(std::string_view nonce) const;
};

// The device's P-256 signing key, in the hardware key store when there is one, else in software.
// Immutable; usable from any thread.
class DeviceKey final : public Signer {
 public:
  // A key held in process memory.
  class SoftwareKey;
  struct Enclave {
    std::shared_ptr<const platform::EnclaveKey> key;
  };
  struct Software {
    std::shared_ptr<const SoftwareKey> key;
  };
  using Backing = std::variant<Enclave, Software>;

  static constexpr const char* enclaveKeyName = "device-key.enclave";
  static constexpr const char* softwareKeyName = "device-key.software";

  // The stored key (hardware first), else a new one: in the hardware key store when preferred
  // and possible, else in software. Throws the store's error when a new software key cannot
  // be stored.
  static std::shared_ptr<DeviceKey> loadOrCreate(SecretStore& store, bool preferSecureEnclave,
                                                 const platform::EnclaveBackend& enclave =
                                                     platform::EnclaveBackend::system());
  // Removes both stored forms. Never throws.
  static void forget(SecretStore& store);

  explicit DeviceKey(Backing backing);
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;

  bool isSecureEnclave() const { return std::holds_alternative<Enclave>(backing_); }
  std::string publicKeyBase64() const override;
  std::string sign(std::string_view bytes) const override;

 private:
  const Backing backing_;
};

// A P-256 private key in process memory (OpenSSL).
class DeviceKey::SoftwareKey {
 public:
  // The key of a 32-byte big-endian private scalar d with 0 < d < n; nullptr for anything else.
  static std::shared_ptr<const SoftwareKey> fromRaw(std::string_view scalar);
  // A new random key whose public point has a compact form (Y is the smaller of Y and p - Y).
  static std::shared_ptr<const SoftwareKey> generate();

  ~SoftwareKey();
  SoftwareKey(const SoftwareKey&) = delete;
  SoftwareKey& operator=(const SoftwareKey&) = delete;

  // The 32-byte private scalar.
  std::string rawRepresentation() const;
  // The 65-byte uncompressed public point.
  const std::string& publicKeyX963() const { return publicKey_; }
  std::string sign(std::string_view message) const;

 private:
  struct Impl;
  explicit SoftwareKey(std::unique_ptr<Impl> impl, std::string publicKey);
  std::unique_ptr<Impl> impl_;
  std::string publicKey_;
};

}  // namespace vesk
