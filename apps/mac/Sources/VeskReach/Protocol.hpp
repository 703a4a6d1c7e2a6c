// What crosses the wire between the agent and the service: the shared vocabulary (sources,
// failure codes, close reasons, dates, limits: Wire.hpp), the session messages and the pairing
// and account records, each with its JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Base/JSONValue.hpp"
#include "VeskReach/Wire.hpp"

namespace vesk {

// ---------------------------------------------------------------------------------------------
// Session records. Each can be written to and read from its JSON object: `toJSON()` writes
// required members always and optional ones only when they have a value; `fromJSON` throws
// RecordError for a missing or mistyped required member and reads a missing or null optional
// member as absent. Members that a record does not name are ignored.

// The first message of every session.
struct Challenge {
  std::string nonce{};  // "nonce"

  JSONValue toJSON() const;
  static Challenge fromJSON(const JSONValue& json);
  bool operator==(const Challenge&) const = default;
};

// One request to run a verb.
struct Ask {
  std::string id{};                      // "id"
  std::string verb{};                    // "verb"
  JSONValue args = JSONValue::object();  // "args"; missing or null reads as the empty object
  std::optional<int64_t> deadlineMs{};   // "deadline_ms"; carried, not enforced

  JSONValue toJSON() const;
  static Ask fromJSON(const JSONValue& json);
  bool operator==(const Ask&) const = default;
};

// The agent's answer to the challenge.
struct Hello {
  std::string signature{};                             // "signature": base64 of the signature
  int64_t protocolVersion = macProtocolVersion;        // "protocol"
  std::string app{};                                   // "app": the host application's version
  std::vector<std::string> verbs{};                    // "verbs": every registered verb, sorted
  std::map<Source, SourceState> sources{};             // "sources": all four sources
  std::optional<std::map<std::string, bool>> drive{};  // "drive": computer-use switches

  JSONValue toJSON() const;
  static Hello fromJSON(const JSONValue& json);
  bool operator==(const Hello&) const = default;
};

// A reference from an answer to its journal entry.
struct JournalRef {
  std::string id{};       // "id": "j_" and 8 lowercase hex digits
  std::string summary{};  // "summary"
  bool undoable = false;  // "undoable"

  JSONValue toJSON() const;
  static JournalRef fromJSON(const JSONValue& json);
  bool operator==(const JournalRef&) const = default;
};

// The answer to one ask. Built as a success or a failure; the fields may be changed afterwards.
struct Done {
  // Success: ok, the result (present even when it is JSON null, and then written as null).
  Done(std::string id, JSONValue result, std::optional<JournalRef> journal = std::nullopt);
  // Failure: not ok, no result and no journal reference.
  Done(std::string id, Why why, std::optional<std::string> detail = std::nullopt);

  std::string id{};                     // "id"
  bool ok = false;                      // "ok"
  std::optional<JSONValue> result{};    // "result"; reads back absent when it is JSON null
  std::optional<JournalRef> journal{};  // "journal"
  std::optional<Why> why{};             // "why"
  std::optional<std::string> detail{};  // "detail"

  JSONValue toJSON() const;
  static Done fromJSON(const JSONValue& json);
  bool operator==(const Done&) const = default;
};

// One changed (or gone) item of a feed.
struct ChangeItem {
  std::string id{};                      // "id": identity within its source
  std::string hash{};                    // "hash": lowercase hex SHA-256; empty for a gone item
  std::string kind{};                    // "kind": "reminder", "list", "note", "session", "file"
  std::string title{};                   // "title"
  std::optional<std::string> body{};     // "body"
  JSONValue meta = JSONValue::object();  // "meta"
  std::optional<bool> gone{};            // "gone": true when the item no longer exists

  JSONValue toJSON() const;
  static ChangeItem fromJSON(const JSONValue& json);
  bool operator==(const ChangeItem&) const = default;
};

// One batch of a source's change feed.
struct Changes {
  Source source = Source::reminders;    // "source"
  std::optional<std::string> cursor{};  // "cursor": the feed's position marker
  std::optional<bool> full{};           // "full": true on every batch of a full pass
  std::optional<std::string> pass{};    // "pass": "p_" and 8 lowercase hex digits, in a full pass
  std::optional<bool> last{};           // "last": in a full pass, true on its final batch
  std::vector<ChangeItem> items{};      // "items"

  JSONValue toJSON() const;
  static Changes fromJSON(const JSONValue& json);
  bool operator==(const Changes&) const = default;
};

// The agent's current state.
struct StateMessage {
  std::map<Source, SourceState> sources{};             // "sources"
  std::optional<std::string> pausedUntil{};            // "paused_until": Wire::iso text
  std::optional<std::map<std::string, bool>> drive{};  // "drive"

  JSONValue toJSON() const;
  static StateMessage fromJSON(const JSONValue& json);
  bool operator==(const StateMessage&) const = default;
};

// A message of a kind the agent does not know; `type` is its "t".
struct Ignored {
  std::string type{};
  bool operator==(const Ignored&) const = default;
};

// Keepalive messages, in both directions.
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};

// A message from the service. Use std::visit, std::get_if or std::holds_alternative on it.
struct ServerMessage : std::variant<Challenge, Ask, Ignored, Ping, Pong> {
  using variant::variant;

  // Reads one text frame. Throws RecordError when the frame is not a JSON object with a text
  // "t", or is a challenge or ask whose record cannot be read; an unknown "t" gives Ignored.
  static ServerMessage decode(std::string_view text);
};

// A message to the service.
struct ClientMessage : std::variant<Hello, Done, Changes, StateMessage, Ping, Pong> {
  using variant::variant;

  // The text of one frame: compact JSON, "/" not escaped. Throws JSONError when a JSON member
  // holds a number that is not finite.
  std::string text() const;
};

// ---------------------------------------------------------------------------------------------
// Pairing and account records. Request bodies are written with
// JSONWriteOptions::defaultEncoding(), which escapes "/".

// The body of the pairing start call.
struct PairStartRequest {
  std::string publicKey{};  // "public_key": standard base64 of the 65-byte uncompressed key
  std::string name{};       // "name": the device's name
  std::string os{};         // "os"
  std::string app{};        // "app": the host application's version

  JSONValue toJSON() const;
  static PairStartRequest fromJSON(const JSONValue& json);
  // The request body: compact JSON with "/" escaped.
  std::string body() const;
  bool operator==(const PairStartRequest&) const = default;
};

// The service's other ways in, passed on to the host application.
struct PairDoors {
  std::optional<std::string> messages{};  // "messages"
  std::optional<std::string> whatsapp{};  // "whatsapp"

  JSONValue toJSON() const;
  static PairDoors fromJSON(const JSONValue& json);
  bool operator==(const PairDoors&) const = default;
};

// The answer of the pairing start call.
struct PairStarted {
  std::string code{};                // "code": shown to the person
  std::string expiresAt{};           // "expires_at": as the service writes it, not parsed
  std::string poll{};                // "poll": the pairing's identity in later paths
  std::optional<PairDoors> doors{};  // "doors"

  JSONValue toJSON() const;
  static PairStarted fromJSON(const JSONValue& json);
  bool operator==(const PairStarted&) const = default;
};

// The answer of the pairing confirm call.
struct PairConfirmed {
  std::string token{};     // "token": the device token
  std::string window{};    // "window": the window token
  std::string deviceId{};  // "device_id"

  JSONValue toJSON() const;
  static PairConfirmed fromJSON(const JSONValue& json);
  bool operator==(const PairConfirmed&) const = default;
};

// The state of a person's sign-up. Reading never fails for a missing member: the booleans default
// to false and `aiConsentVersion` to the empty text; only a member of the wrong type fails.
struct Signup {
  bool done = false;                          // "done"; always written
  std::optional<std::string> missing{};       // "missing": what the service still needs
  std::optional<std::string> name{};          // "name"
  std::optional<std::string> birthDate{};     // "birthDate"
  bool termsAccepted = false;                 // "termsAccepted"; always written
  bool aiConsent = false;                     // "aiConsent"; always written
  std::string aiConsentVersion{};             // "aiConsentVersion"; always written
  std::optional<std::string> access{};        // "access"
  std::optional<std::string> pendingEmail{};  // "pendingEmail"

  JSONValue toJSON() const;
  static Signup fromJSON(const JSONValue& json);
  bool operator==(const Signup&) const = default;
};

// What a sign-up step leads to: go on with the sign-up, ended by the service, or joined.
struct SignupEnded {
  std::string message{};
  bool operator==(const SignupEnded&) const = default;
};
struct SignupJoined {
  bool operator==(const SignupJoined&) const = default;
};
using SignupResult = std::variant<Signup, SignupEnded, SignupJoined>;

// The state of a started pairing.
struct PairWaiting {  // nobody has entered the code yet
  std::optional<std::string> expiresAt{};
  bool operator==(const PairWaiting&) const = default;
};
struct PairTaken {  // someone entered the code; the last four digits of their number
  std::optional<std::string> last4{};
  bool operator==(const PairTaken&) const = default;
};
struct PairPaired {  // complete, ready to confirm
  bool operator==(const PairPaired&) const = default;
};
struct PairExpired {
  bool operator==(const PairExpired&) const = default;
};
using PairPoll = std::variant<PairWaiting, PairTaken, PairPaired, PairExpired>;

}  // namespace vesk
