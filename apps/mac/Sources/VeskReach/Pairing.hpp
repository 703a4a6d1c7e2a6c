// Pairing this Mac with a person's account over the service's REST calls, and keeping the device
// and window tokens that pairing yields. Every call blocks: run it off the main queue.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/JSONValue.hpp"
#include "Platform/HTTPClient.hpp"
#include "VeskReach/DeviceKey.hpp"
#include "VeskReach/Protocol.hpp"
#include "VeskReach/ServiceAddress.hpp"

namespace vesk {

// A pairing or account call that did not give what was expected.
class PairingError : public std::exception {
 public:
  enum class Kind {
    refused,     // the service answered with `status()` where success was expected
    said,        // the service refused (status 400 to 499) with `message()`
    notStarted,  // the operation needs a pairing in progress and there is none
    badAnswer,   // the answer cannot be read as expected
  };

  static PairingError refused(int status) { return PairingError(Kind::refused, status, ""); }
  static PairingError said(std::string message) { return PairingError(Kind::said, 0, std::move(message)); }
  static PairingError notStarted() { return PairingError(Kind::notStarted, 0, ""); }
  static PairingError badAnswer() { return PairingError(Kind::badAnswer, 0, ""); }

  Kind kind() const { return kind_; }
  int status() const { return status_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const PairingError& other) const {
    return kind_ == other.kind_ && status_ == other.status_ && message_ == other.message_;
  }

 private:
  PairingError(Kind kind, int status, std::string message);
  Kind kind_;
  int status_;
  std::string message_;
  std::string what_;
};

class Pairing final {
 public:
  static constexpr const char* deviceTokenKey = "device-token";
  static constexpr const char* windowTokenKey = "window-token";
  static constexpr std::chrono::seconds timeout{20};

  // `baseURL` is the service's base; each call's path is appended to it.
  Pairing(std::string baseURL, std::shared_ptr<const Signer> signer, std::shared_ptr<SecretStore> store,
          std::string app, std::shared_ptr<HTTPTransport> http);
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // Registers the device key and starts a pairing, which becomes the one in progress.
  PairStarted start(const std::string& name);
  // The state of the pairing in progress.
  PairPoll poll();
  // Completes the pairing in progress: stores the device token, then the window token.
  PairConfirmed confirm();
  void sendNumber(const std::string& phone);
  // The bearer for the account calls, and the sign-up state.
  std::pair<std::string, Signup> checkCode(const std::string& phone, const std::string& code);
  SignupResult submitSignup(const std::string& bearer, const std::optional<std::string>& name,
                            const std::optional<std::string>& birthDate, bool acceptTerms);
  Signup agreeToAI(const std::string& bearer, const std::string& version);
  void sendEmail(const std::string& bearer, const std::string& email);
  SignupResult verifyEmail(const std::string& bearer, const std::string& code);
  void claim(const std::string& bearer, const std::string& pairing);

  bool isPaired() const { return deviceToken().has_value(); }
  std::optional<std::string> deviceToken() const { return token(deviceTokenKey); }
  std::optional<std::string> windowToken() const { return token(windowTokenKey); }
  // Removes both tokens and forgets the pairing in progress.
  void forget();

  // The operating system's name and version ("Debian GNU/Linux 12 (bookworm)"), or its name
  // alone when it gives no version.
  static std::string osName();

 private:
  std::optional<std::string> token(const char* key) const;
  // The poll id of the pairing in progress as one path segment; throws notStarted.
  std::string pollSegment() const;
  HTTPResponse send(const char* method, const std::string& path, std::string body,
                    const std::optional<std::string>& bearer = std::nullopt);
  // A POST with a JSON object body whose answer is read as JSON, with the shared status rules.
  JSONValue call(const std::string& path, const JSONObject& body,
                 const std::optional<std::string>& bearer = std::nullopt);

  const std::string baseURL_;
  const std::shared_ptr<const Signer> signer_;
  const std::shared_ptr<SecretStore> store_;
  const std::shared_ptr<HTTPTransport> http_;
  const std::string app_;
  mutable std::mutex lock_;
  std::optional<std::string> pollId_;
};

}  // namespace vesk
