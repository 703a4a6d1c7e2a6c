/*
 * Pairs over blocking HTTP calls that share one piece of state, the poll id. start() sets it, and
 * poll, confirm, sendNumber, checkCode and claim build their paths from it, throwing notStarted
 * when there is none. checkCode hands its caller the bearer that claim and the account calls under
 * v1/me take; it is not kept here. confirm writes both tokens to the secret store and then clears
 * the id, while forget drops the tokens and the id. The lock guards the poll id alone and is not
 * held during a request.
 */
#include "VeskReach/Pairing.hpp"

#include "Base/Text.hpp"
#include "Platform/Encoding.hpp"
#include "Platform/OperatingSystem.hpp"

namespace vesk {

namespace {

// Shown as the message of a 4xx answer that brings no text of its own; see call().
constexpr const char* tryAgain = "That didn't go through. Try again.";

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Reads a record from an answer's body; any failure is a bad answer.
template <class Record>
Record readRecord(const std::string& body) {
  // Text that is not JSON and JSON that does not fit the record both fall through their empty
  // handlers to the throw below. Other exceptions pass through.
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

// The ending is tested first, so it wins over "joined" when both are true. A flag that is present
// but false does not count, and the value is then read as an ordinary sign-up state.
SignupResult readSignupResult(const JSONValue& value) {
  if (value["ended"] && value["ended"]->asBool() == true) {
    const std::string* message = value.stringAt("message");
    return SignupEnded{message ? *message : ""};
  }
  if (value["joined"] && value["joined"]->asBool() == true) return SignupJoined{};
  return readSignup(value);
}

}  // namespace

// The text is built once here because what() is noexcept and returns a pointer into what_, which
// must live as long as the exception. refused(503) reads "The service answered with status 503". A
// new Kind needs a case here, or its what() is empty.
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
  // Returns a copy made under the lock, so the request that follows runs unlocked and a concurrent
  // start() or forget() does not change its path.
  std::lock_guard guard(lock_);
  if (!pollId_) throw PairingError::notStarted();
  return encoding::percentEncode(*pollId_, "-_~");  // one path segment whatever it holds
}

HTTPResponse Pairing::send(const char* method, const std::string& path, std::string body,
                           const std::optional<std::string>& bearer) {
  // What the transport throws is not caught here, so callers can meet errors other than
  // PairingError.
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
  // An unreadable body is not yet an error, since the status decides first: with a 4xx it only
  // costs the message. With a success it is a bad answer, even for callers such as sendNumber that
  // ignore the value returned.
  std::optional<JSONValue> answer;
  try {
    answer = JSONValue::parse(response.body);
  } catch (const JSONError&) {
  }
  if (isSuccess(response.status)) {
    if (!answer) throw PairingError::badAnswer();
    return std::move(*answer);
  }
  // A 422 with a "message" text gives said with that text, and without one the fallback. A 302 or
  // a 500 goes on to refused with its status.
  if (response.status >= 400 && response.status <= 499) {
    const JSONValue* message = answer ? (*answer)["message"] : nullptr;
    throw PairingError::said(message && message->asString() ? *message->asString() : tryAgain);
  }
  throw PairingError::refused(response.status);
}

// Uses send() and not call(), so a 4xx here is refused with its status and not said with a
// message. The earlier pairing, if there is one, stays in progress until a new answer has been
// accepted.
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
  // A pairing the service no longer finds is a normal outcome for a polling caller, not an error.
  // The poll id stays set, so later polls still ask about it until start, confirm or forget
  // changes it.
  if (response.status == 404 || response.status == 410) return PairExpired{};
  if (!isSuccess(response.status)) throw PairingError::refused(response.status);
  JSONValue answer;
  try {
    answer = JSONValue::parse(response.body);
  } catch (const JSONError&) {
    throw PairingError::badAnswer();
  }
  const std::string* text = answer.stringAt("state");
  // A missing state and one not listed below are both bad answers, so a new state of the service
  // needs a branch here.
  if (!text) throw PairingError::badAnswer();
  if (*text == "waiting") return PairWaiting{optionalText(answer, "expires_at")};
  if (*text == "taken") return PairTaken{optionalText(answer, "last4")};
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
  // Cleared only after both writes, so that confirm() can be called again when one of them throws.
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
  // Both members must be there before either is used: the bearer is needed for the account calls,
  // and the sign-up state tells the caller what is still missing.
  if (!bearer || !bearer->asString() || !signup) throw PairingError::badAnswer();
  return {*bearer->asString(), readSignup(*signup)};
}

// Sends only what the caller has: an absent name or birth date is left out, and so is acceptTerms
// when it is false. With a name alone the body holds "surface" and "name".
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

// Needs a pairing in progress as well as the bearer, unlike the v1/me calls, which work without a
// poll id.
void Pairing::claim(const std::string& bearer, const std::string& pairing) {
  JSONObject body;
  body.set("pairing", pairing);
  call("v1/mac/pair/" + pollSegment() + "/claim", body, bearer);
}

// Stored bytes that are not valid UTF-8 count as no token, so isPaired() is false for a damaged
// device token.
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
