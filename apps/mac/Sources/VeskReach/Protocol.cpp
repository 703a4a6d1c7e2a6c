/*
 * Converts the records of the session and of pairing to and from JSON, and wraps session messages
 * in frames. RecordWriter builds the objects and RecordReader takes them apart; a value that does
 * not fit ends in RecordError. ServerMessage::decode picks the record by the frame's "t" and reads
 * it from that same object, and ClientMessage::text does the reverse by adding "t" to the record's
 * own members. The pairing and account records have no frame: Pairing sends and reads them as HTTP
 * bodies. Member names are the wire format, so toJSON and fromJSON must change together.
 */
#include "VeskReach/Protocol.hpp"

#include <utility>

#include "VeskReach/Record.hpp"

namespace vesk {

// ---------------------------------------------------------------------------------------------
// Members written by several records

namespace {

// Source and state both go out as their wire codes. Hello and StateMessage share this form, which
// sourceStates reads back.
JSONValue sourceStatesJSON(const std::map<Source, SourceState>& states) {
  JSONObject object;
  for (const auto& [source, state] : states) {
    object.set(std::string(toWire(source)), JSONValue(toWire(state)));
  }
  return JSONValue(std::move(object));
}

// Keeps "no switches given" apart from "no switches": an absent map gives no value, an empty map
// gives an empty object.
std::optional<JSONValue> switchesJSON(const std::optional<std::map<std::string, bool>>& switches) {
  if (!switches) return std::nullopt;
  JSONObject object;
  for (const auto& [name, on] : *switches) object.set(name, JSONValue(on));
  return JSONValue(std::move(object));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session records

JSONValue Challenge::toJSON() const { return RecordWriter().put("nonce", nonce).build(); }

Challenge Challenge::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "challenge");
  return {.nonce = r.text("nonce")};
}

JSONValue Ask::toJSON() const {
  return RecordWriter()
      .put("id", id)
      .put("verb", verb)
      .put("args", args)
      .put("deadline_ms", deadlineMs)
      .build();
}

// Only "id" and "verb" are needed. Without "args" the field keeps its default, and without
// "deadline_ms" the ask carries no deadline.
Ask Ask::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "ask");
  Ask ask{.id = r.text("id"), .verb = r.text("verb")};
  if (const JSONValue* args = r.optional("args")) ask.args = *args;
  ask.deadlineMs = r.optionalInteger("deadline_ms");
  return ask;
}

// The member is called "protocol" on the wire although the field is protocolVersion.
JSONValue Hello::toJSON() const {
  JSONArray verbNames(verbs.begin(), verbs.end());
  return RecordWriter()
      .put("signature", signature)
      .put("protocol", protocolVersion)
      .put("app", app)
      .put("verbs", JSONValue(std::move(verbNames)))
      .put("sources", sourceStatesJSON(sources))
      .put("drive", switchesJSON(drive))
      .build();
}

Hello Hello::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "hello");
  return {.signature = r.text("signature"),
          .protocolVersion = r.integer("protocol"),
          .app = r.text("app"),
          .verbs = r.texts("verbs"),
          .sources = r.sourceStates("sources"),
          .drive = r.optionalSwitches("drive")};
}

JSONValue JournalRef::toJSON() const {
  return RecordWriter().put("id", id).put("summary", summary).put("undoable", undoable).build();
}

JournalRef JournalRef::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "journal");
  return {.id = r.text("id"), .summary = r.text("summary"), .undoable = r.boolean("undoable")};
}

// The two constructors keep an answer consistent: this one makes a success with a result and
// perhaps a journal entry, and has no reason for failure.
Done::Done(std::string id_, JSONValue result_, std::optional<JournalRef> journal_)
    : id(std::move(id_)), ok(true), result(std::move(result_)), journal(std::move(journal_)) {}

// A failure carries a reason and perhaps a detail, and leaves the journal empty.
Done::Done(std::string id_, Why why_, std::optional<std::string> detail_)
    : id(std::move(id_)), ok(false), why(why_), detail(std::move(detail_)) {}

// Writes what the fields hold without checking them against ok, so an answer read by fromJSON with
// an unusual mix of members keeps that mix.
JSONValue Done::toJSON() const {
  RecordWriter w;
  w.put("id", id).put("ok", ok).put("result", result);
  if (journal) w.put("journal", journal->toJSON());
  if (why) w.put("why", JSONValue(toWire(*why)));
  return w.put("detail", detail).build();
}

Done Done::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "done");
  // Stored answers may hold any mix of members, so every field is read as written.
  Done done(r.text("id"), Why::failed);
  // The reader starts from the failure constructor only to have an object to fill; ok is replaced
  // here and why further down.
  done.ok = r.boolean("ok");
  if (const JSONValue* result = r.optional("result")) done.result = *result;
  if (const JSONValue* journal = r.optional("journal"))
    done.journal = JournalRef::fromJSON(*journal);
  // Assigned even when the member is absent, which removes the placeholder Why::failed. An answer
  // with "ok" true and no "why" therefore ends with no reason.
  done.why = r.optionalCode<Why>("why");
  done.detail = r.optionalText("detail");
  return done;
}

JSONValue ChangeItem::toJSON() const {
  return RecordWriter()
      .put("id", id)
      .put("hash", hash)
      .put("kind", kind)
      .put("title", title)
      .put("body", body)
      .put("meta", meta)
      .put("gone", gone)
      .build();
}

// "meta" has to be present, while "body" and "gone" may be missing. Their fields stay optional, so
// a missing "gone" remains distinct from false.
ChangeItem ChangeItem::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "change item");
  return {.id = r.text("id"),
          .hash = r.text("hash"),
          .kind = r.text("kind"),
          .title = r.text("title"),
          .body = r.optionalText("body"),
          .meta = r.required("meta"),
          .gone = r.optionalBoolean("gone")};
}

// The items keep their order in the array.
JSONValue Changes::toJSON() const {
  JSONArray elements;
  elements.reserve(items.size());
  for (const ChangeItem& item : items) elements.push_back(item.toJSON());
  return RecordWriter()
      .put("source", JSONValue(toWire(source)))
      .put("cursor", cursor)
      .put("full", full)
      .put("pass", pass)
      .put("last", last)
      .put("items", JSONValue(std::move(elements)))
      .build();
}

Changes Changes::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "changes");
  Changes changes{.source = r.code<Source>("source"),
                  .cursor = r.optionalText("cursor"),
                  .full = r.optionalBoolean("full"),
                  .pass = r.optionalText("pass"),
                  .last = r.optionalBoolean("last")};
  // "items" is needed even when there is nothing to list. One item that cannot be read throws out
  // of the loop, so the whole batch fails and no partial list is returned.
  for (const JSONValue& item : r.array("items"))
    changes.items.push_back(ChangeItem::fromJSON(item));
  return changes;
}

JSONValue StateMessage::toJSON() const {
  return RecordWriter()
      .put("sources", sourceStatesJSON(sources))
      .put("paused_until", pausedUntil)
      .put("drive", switchesJSON(drive))
      .build();
}

// "paused_until" stays plain text here; it is not parsed as a time, so a malformed one is not
// noticed at this point.
StateMessage StateMessage::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "state");
  return {.sources = r.sourceStates("sources"),
          .pausedUntil = r.optionalText("paused_until"),
          .drive = r.optionalSwitches("drive")};
}

// ---------------------------------------------------------------------------------------------
// Messages

ServerMessage ServerMessage::decode(std::string_view text) {
  // Bad JSON is rethrown as RecordError, so callers handle one kind of failure whether the text or
  // the record is wrong. The prefix "frame: " tells that the text itself could not be parsed.
  JSONValue json;
  try {
    json = JSONValue::parse(text);
  } catch (const JSONError& error) {
    throw RecordError(std::string("frame: ") + error.what());
  }
  const RecordReader r(json, "frame");
  const std::string type = r.text("t");
  // The whole frame goes to the record's reader, because its members sit beside "t" and not in an
  // object of their own.
  if (type == "challenge") return Challenge::fromJSON(json);
  if (type == "ask") return Ask::fromJSON(json);
  if (type == "ping") return Ping{};
  if (type == "pong") return Pong{};
  // An unknown type is not an error: the message comes back as Ignored with its type, so the
  // service can send a new type without making decode fail. A known type with bad members still
  // throws.
  return Ignored{type};
}

std::string ClientMessage::text() const {
  // The branches differ in their types, hence the explicit return type. The names are literals, so
  // the string_view outlives the visit. A new alternative of the variant needs its own branch,
  // since the lambda would otherwise end without returning a value.
  auto [type, body] = std::visit(
      [](const auto& message) -> std::pair<std::string_view, JSONValue> {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, Hello>) return {"hello", message.toJSON()};
        if constexpr (std::is_same_v<T, Done>) return {"done", message.toJSON()};
        if constexpr (std::is_same_v<T, Changes>) return {"changes", message.toJSON()};
        if constexpr (std::is_same_v<T, StateMessage>) return {"state", message.toJSON()};
        if constexpr (std::is_same_v<T, Ping>) return {"ping", JSONValue::object()};
        if constexpr (std::is_same_v<T, Pong>) return {"pong", JSONValue::object()};
      },
      static_cast<const variant&>(*this));
  // The record's members and "t" side by side in one object.
  JSONValue frame = std::move(body);
  // Dereferencing asObject() relies on each branch above giving a JSON object. No record may have
  // a member "t" of its own, as it would collide with this one. A Ping, which starts as an empty
  // object, becomes just "t" with "ping".
  frame.asObject()->set("t", JSONValue(type));
  return frame.write();
}

// ---------------------------------------------------------------------------------------------
// Pairing and account records

JSONValue PairStartRequest::toJSON() const {
  return RecordWriter()
      .put("public_key", publicKey)
      .put("name", name)
      .put("os", os)
      .put("app", app)
      .build();
}

PairStartRequest PairStartRequest::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "pairing start request");
  return {.publicKey = r.text("public_key"),
          .name = r.text("name"),
          .os = r.text("os"),
          .app = r.text("app")};
}

// Written with the same options that Pairing::call uses for its bodies, whereas session frames use
// the writer's defaults.
std::string PairStartRequest::body() const {
  return toJSON().write(JSONWriteOptions::defaultEncoding());
}

JSONValue PairDoors::toJSON() const {
  return RecordWriter().put("messages", messages).put("whatsapp", whatsapp).build();
}

// Either door may be missing, and an object with neither still reads as doors with both absent.
PairDoors PairDoors::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "doors");
  return {.messages = r.optionalText("messages"), .whatsapp = r.optionalText("whatsapp")};
}

JSONValue PairStarted::toJSON() const {
  RecordWriter w;
  w.put("code", code).put("expires_at", expiresAt).put("poll", poll);
  if (doors) w.put("doors", doors->toJSON());
  return w.build();
}

// An empty "poll" is accepted here as text; Pairing::start is what rejects it. Absent "doors" stay
// absent and do not become an empty PairDoors.
PairStarted PairStarted::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "pairing start answer");
  PairStarted started{
      .code = r.text("code"), .expiresAt = r.text("expires_at"), .poll = r.text("poll")};
  if (const JSONValue* doors = r.optional("doors")) started.doors = PairDoors::fromJSON(*doors);
  return started;
}

JSONValue PairConfirmed::toJSON() const {
  return RecordWriter().put("token", token).put("window", window).put("device_id", deviceId).build();
}

// Needs all three texts, so Pairing::confirm stores nothing from an answer that lacks one of them.
PairConfirmed PairConfirmed::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "pairing confirm answer");
  return {.token = r.text("token"), .window = r.text("window"), .deviceId = r.text("device_id")};
}

// These members are written in camel case, unlike the snake case of records such as PairStarted,
// and fromJSON expects the same spelling.
JSONValue Signup::toJSON() const {
  return RecordWriter()
      .put("done", done)
      .put("missing", missing)
      .put("name", name)
      .put("birthDate", birthDate)
      .put("termsAccepted", termsAccepted)
      .put("aiConsent", aiConsent)
      .put("aiConsentVersion", aiConsentVersion)
      .put("access", access)
      .put("pendingEmail", pendingEmail)
      .build();
}

// No member is required, so an empty object reads as a sign-up that is not done, with terms and
// consent not given and an empty consent version. Missing and false are the same for those three
// flags, while the optional texts keep absence visible.
Signup Signup::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "sign-up");
  return {.done = r.optionalBoolean("done").value_or(false),
          .missing = r.optionalText("missing"),
          .name = r.optionalText("name"),
          .birthDate = r.optionalText("birthDate"),
          .termsAccepted = r.optionalBoolean("termsAccepted").value_or(false),
          .aiConsent = r.optionalBoolean("aiConsent").value_or(false),
          .aiConsentVersion = r.optionalText("aiConsentVersion").value_or(""),
          .access = r.optionalText("access"),
          .pendingEmail = r.optionalText("pendingEmail")};
}

}  // namespace vesk
