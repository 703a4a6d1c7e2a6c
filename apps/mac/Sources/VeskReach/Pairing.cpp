#include "VeskReach/Pairing.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "Platform/OperatingSystem.hpp"
#include "Base/Text.hpp"

namespace vesk {

// ---------------------------------------------------------------------------------------------
// HTTP over libcurl

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

struct EasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool hasHeader(const HTTPRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(), [name](const auto& header) {
    const std::string& key = header.first;
    return std::equal(key.begin(), key.end(), name.begin(), name.end(),
                      [](char a, char b) { return asciiLower(a) == asciiLower(b); });
  });
}

}  // namespace

HTTPResponse CurlHTTPTransport::send(const HTTPRequest& request) {
  static CurlGlobal global;
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) throw HTTPError("cannot start an HTTP request");
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, ListFree> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw HTTPError("out of memory");
    (void)headers.release();
    headers.reset(next);
  };
  for (const auto& [key, value] : request.headers) {
    // A line break would end the header and start another one of the sender's choosing.
    if ((key + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw HTTPError("the header \"" + key.substr(0, key.find_first_of("\r\n")) + "\" holds a line break");
    }
    addHeader(key + ": " + value);
  }
  addHeader("Expect:");  // send the body at once, without waiting for a 100 Continue

  HTTPResponse response;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      // curl would otherwise label the body as a form.
      if (!hasHeader(request, "Content-Type")) addHeader("Content-Type:");
    }
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK) {
    throw HTTPError(std::string("HTTP request failed: ") + (error[0] ? error : curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

// ---------------------------------------------------------------------------------------------
// Pairing

namespace {

constexpr const char* tryAgain = "That didn't go through. Try again.";

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Reads a record from an answer's body; any failure is a bad answer.
template <class Record>
Record readRecord(const std::string& body) {
  try {
    return Record::fromJSON(JSONValue::parse(body));
  } catch (const JSONError&) {
  } catch (const RecordError&) {
  }
  throw PairingError::badAnswer();
}

Signup readSignup(const JSONValue& value) {
  try {
    return Signup::fromJSON(value);
  } catch (const RecordError&) {
    throw PairingError::badAnswer();
  }
}

SignupResult readSignupResult(const JSONValue& value) {
  if (value["ended"] && value["ended"]->asBool() == true) {
    const std::string* message = value["message"] ? value["message"]->asString() : nullptr;
    return SignupEnded{message ? *message : ""};
  }
  if (value["joined"] && value["joined"]->asBool() == true) return SignupJoined{};
  return readSignup(value);
}

// Percent-encodes everything but letters, digits, "-", "_" and "~", so that the text stays one
// path segment whatever it holds ("/", "?", "#", "..").
std::string pathSegment(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                            ch == '-' || ch == '_' || ch == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else {
      out += {'%', digits[ch >> 4], digits[ch & 15]};
    }
  }
  return out;
}

}  // namespace

PairingError::PairingError(Kind kind, int status, std::string message)
    : kind_(kind), status_(status), message_(std::move(message)) {
  switch (kind_) {
    case Kind::refused:
      what_ = "The service answered with status " + std::to_string(status_);
      break;
    case Kind::said:
      what_ = message_;
      break;
    case Kind::notStarted:
      what_ = "No pairing is in progress";
      break;
    case Kind::badAnswer:
      what_ = "The service's answer could not be read";
      break;
  }
}

Pairing::Pairing(std::string baseURL, std::shared_ptr<const Signer> signer, std::shared_ptr<SecretStore> store,
                 std::string app, std::shared_ptr<HTTPTransport> http)
    : baseURL_(std::move(baseURL)),
      signer_(std::move(signer)),
      store_(std::move(store)),
      http_(std::move(http)),
      app_(std::move(app)) {}

std::string Pairing::pollSegment() const {
  std::lock_guard guard(lock_);
  if (!pollId_) throw PairingError::notStarted();
  return pathSegment(*pollId_);
}

std::string joinURL(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

HTTPResponse Pairing::send(const char* method, const std::string& path, std::string body,
                           const std::optional<std::string>& bearer) {
  HTTPRequest request{.method = method,
                      .url = joinURL(baseURL_, path),
                      .headers = {},
                      .body = std::move(body),
                      .timeout = timeout};
  if (request.method == "POST") request.headers.emplace_back("Content-Type", "application/json");
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  return http_->send(request);
}

JSONValue Pairing::call(const std::string& path, const JSONObject& body, const std::optional<std::string>& bearer) {
  const HTTPResponse response =
      send("POST", path, JSONValue(body).write(JSONWriteOptions::defaultEncoding()), bearer);
  std::optional<JSONValue> answer;
  try {
    answer = JSONValue::parse(response.body);
  } catch (const JSONError&) {
  }
  if (isSuccess(response.status)) {
    if (!answer) throw PairingError::badAnswer();
    return std::move(*answer);
  }
  if (response.status >= 400 && response.status <= 499) {
    const JSONValue* message = answer ? (*answer)["message"] : nullptr;
    throw PairingError::said(message && message->asString() ? *message->asString() : tryAgain);
  }
  throw PairingError::refused(response.status);
}

PairStarted Pairing::start(const std::string& name) {
  const PairStartRequest request{.publicKey = signer_->publicKeyBase64(), .name = name, .os = osName(), .app = app_};
  const HTTPResponse response = send("POST", "v1/mac/pair/start", request.body());
  if (!isSuccess(response.status)) throw PairingError::refused(response.status);
  PairStarted started = readRecord<PairStarted>(response.body);
  // The poll id names the pairing in later paths: an empty one names nothing.
  if (started.poll.empty()) throw PairingError::badAnswer();
  std::lock_guard guard(lock_);
  pollId_ = started.poll;
  return started;
}

PairPoll Pairing::poll() {
  const HTTPResponse response = send("GET", "v1/mac/pair/" + pollSegment(), "");
  if (response.status == 404 || response.status == 410) return PairExpired{};
  if (!isSuccess(response.status)) throw PairingError::refused(response.status);
  JSONValue answer;
  try {
    answer = JSONValue::parse(response.body);
  } catch (const JSONError&) {
    throw PairingError::badAnswer();
  }
  const JSONValue* state = answer["state"];
  const std::string* text = state ? state->asString() : nullptr;
  if (!text) throw PairingError::badAnswer();
  auto optionalText = [&](std::string_view key) -> std::optional<std::string> {
    const JSONValue* member = answer[key];
    if (member && member->asString()) return *member->asString();
    return std::nullopt;
  };
  if (*text == "waiting") return PairWaiting{optionalText("expires_at")};
  if (*text == "taken") return PairTaken{optionalText("last4")};
  if (*text == "paired") return PairPaired{};
  if (*text == "expired") return PairExpired{};
  throw PairingError::badAnswer();
}

PairConfirmed Pairing::confirm() {
  const HTTPResponse response = send("POST", "v1/mac/pair/" + pollSegment() + "/confirm", "{}");
  if (!isSuccess(response.status)) throw PairingError::refused(response.status);
  PairConfirmed confirmed = readRecord<PairConfirmed>(response.body);
  // The device token first: a failure of the second write leaves it and the pairing in progress.
  store_->set(confirmed.token, deviceTokenKey);
  store_->set(confirmed.window, windowTokenKey);
  std::lock_guard guard(lock_);
  pollId_.reset();
  return confirmed;
}

void Pairing::sendNumber(const std::string& phone) {
  JSONObject body;
  body.set("phone", phone);
  call("v1/mac/pair/" + pollSegment() + "/number", body);
}

std::pair<std::string, Signup> Pairing::checkCode(const std::string& phone, const std::string& code) {
  JSONObject body;
  body.set("phone", phone);
  body.set("code", code);
  const JSONValue answer = call("v1/mac/pair/" + pollSegment() + "/code", body);
  const JSONValue* bearer = answer["bearer"];
  const JSONValue* signup = answer["signup"];
  if (!bearer || !bearer->asString() || !signup) throw PairingError::badAnswer();
  return {*bearer->asString(), readSignup(*signup)};
}

SignupResult Pairing::submitSignup(const std::string& bearer, const std::optional<std::string>& name,
                                   const std::optional<std::string>& birthDate, bool acceptTerms) {
  JSONObject body;
  body.set("surface", "app");
  if (name) body.set("name", *name);
  if (birthDate) body.set("birthDate", *birthDate);
  if (acceptTerms) body.set("acceptTerms", true);
  return readSignupResult(call("v1/me/signup", body, bearer));
}

Signup Pairing::agreeToAI(const std::string& bearer, const std::string& version) {
  JSONObject body;
  body.set("version", version);
  return readSignup(call("v1/me/ai-consent", body, bearer));
}

void Pairing::sendEmail(const std::string& bearer, const std::string& email) {
  JSONObject body;
  body.set("email", email);
  call("v1/me/email", body, bearer);
}

SignupResult Pairing::verifyEmail(const std::string& bearer, const std::string& code) {
  JSONObject body;
  body.set("code", code);
  body.set("join", true);
  return readSignupResult(call("v1/me/email/verify", body, bearer));
}

void Pairing::claim(const std::string& bearer, const std::string& pairing) {
  JSONObject body;
  body.set("pairing", pairing);
  call("v1/mac/pair/" + pollSegment() + "/claim", body, bearer);
}

std::optional<std::string> Pairing::token(const char* key) const {
  std::optional<std::string> bytes = store_->get(key);
  if (bytes && !text::isValidUTF8(*bytes)) return std::nullopt;
  return bytes;
}

void Pairing::forget() {
  store_->remove(deviceTokenKey);
  store_->remove(windowTokenKey);
  std::lock_guard guard(lock_);
  pollId_.reset();
}

std::string Pairing::osName() {
  const platform::OperatingSystem system = platform::operatingSystem();
  return system.version.empty() ? system.name : system.name + " " + system.version;
}

}  // namespace vesk
