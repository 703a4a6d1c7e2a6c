// The user's keychain: one secret per (service, account). Values are bytes. On Linux
// (linux/Keychain.cpp) the items live in the default collection of the desktop's Secret Service,
// reached through libsecret.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::platform {

// A keychain write that did not go through. The text names the service and account and the
// keyring's reason; it never holds the secret.
class KeychainError : public std::runtime_error {
 public:
  KeychainError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }  // the keyring's own error code

 private:
  int code_;
};

namespace keychain {

// The stored bytes; absent when there is no item or the keychain cannot be reached or read.
std::optional<std::string> get(const std::string& service, const std::string& account);
// Stores the bytes, replacing an existing item in one step: a failed write keeps the old value.
// Throws KeychainError.
void set(const std::string& service, const std::string& account, std::string_view bytes);
// Deletes the item; a missing item or an unreachable keychain is no failure.
void remove(const std::string& service, const std::string& account);

}  // namespace keychain
}  // namespace vesk::platform
