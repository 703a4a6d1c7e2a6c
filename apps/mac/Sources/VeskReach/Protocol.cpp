#include "VeskReach/Protocol.hpp"

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <utility>

#include "VeskReach/Record.hpp"

namespace vesk {

// ---------------------------------------------------------------------------------------------
// Vocabulary

namespace {

constexpr std::array<std::string_view, 4> sourceTexts{"reminders", "notes", "files", "agents"};
constexpr std::array<std::string_view, 3> sourceStateTexts{"on", "off", "denied"};
constexpr std::array<std::string_view, 8> whyTexts{"off",    "denied",  "paused",       "not_found",
                                                   "locked", "too_big", "unknown_verb", "failed"};
constexpr std::array<std::string_view, 5> closeReasonTexts{"revoked", "plan", "old_app",
                                                           "bad_signature", "bad_hello"};

template <class E, size_t N>
std::optional<E> lookUp(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view toWire(Source value) { return sourceTexts.at(static_cast<size_t>(value)); }
std::string_view toWire(SourceState value) {
  return sourceStateTexts.at(static_cast<size_t>(value));
}
std::string_view toWire(Why value) { return whyTexts.at(static_cast<size_t>(value)); }
std::string_view toWire(CloseReason value) {
  return closeReasonTexts.at(static_cast<size_t>(value));
}

template <>
std::optional<Source> fromWire<Source>(std::string_view text) {
  return lookUp<Source>(sourceTexts, text);
}
template <>
std::optional<SourceState> fromWire<SourceState>(std::string_view text) {
  return lookUp<SourceState>(sourceStateTexts, text);
}
template <>
std::optional<Why> fromWire<Why>(std::string_view text) {
  return lookUp<Why>(whyTexts, text);
}
template <>
std::optional<CloseReason> fromWire<CloseReason>(std::string_view text) {
  return lookUp<CloseReason>(closeReasonTexts, text);
}

VerbError::VerbError(Why why, std::optional<std::string> detail)
    : why_(why), detail_(std::move(detail)), message_(toWire(why)) {
  if (detail_) message_ += ": " + *detail_;
}

// ---------------------------------------------------------------------------------------------
// Dates

namespace Wire {

std::string iso(WallTime date) {
  // The earliest dates' second began before a WallTime's range: they are written as the first
  // whole second it holds, so that every written date reads back.
  namespace chrono = std::chrono;
  constexpr auto firstWhole = chrono::ceil<chrono::seconds>(WallTime::min());
  return iso(std::max(chrono::floor<chrono::seconds>(date), firstWhole));
}

std::string iso(std::chrono::sys_seconds date) {
  namespace chrono = std::chrono;
  // The text has four digits of year: the first and last second it can show.
  constexpr chrono::sys_seconds first = chrono::sys_days(chrono::year(0) / 1 / 1);
  constexpr chrono::sys_seconds last = chrono::sys_days(chrono::year(9999) / 12 / 31) + chrono::seconds(86'399);
  const auto secs = std::clamp(date, first, last);
  const auto day = chrono::floor<chrono::days>(secs);
  const chrono::year_month_day ymd{day};
  const chrono::hh_mm_ss<chrono::seconds> time{secs - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

namespace {

// Reads exactly `count` decimal digits at `pos`, moving past them.
std::optional<int> digits(std::string_view text, size_t& pos, size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool literal(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The WallTime of whole seconds since 1970 and a fraction of nanoseconds (0 to 999,999,999);
// absent outside its range, 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
std::optional<WallTime> wallTime(int64_t seconds, int64_t fraction) {
  namespace chrono = std::chrono;
  constexpr int64_t perSecond = 1'000'000'000;
  constexpr int64_t most = WallTime::duration::max().count();
  const std::pair value{seconds, fraction};
  const std::pair last{most / perSecond, most % perSecond};
  const std::pair first{-(most / perSecond) - 1, perSecond - most % perSecond - 1};
  if (value > last || value < first) return std::nullopt;
  // Counted from the next second below 1970, so the first second does not overflow on the way.
  if (seconds < 0 && fraction > 0) {
    return WallTime{chrono::seconds{seconds + 1} - chrono::nanoseconds{perSecond - fraction}};
  }
  return WallTime{chrono::seconds{seconds} + chrono::nanoseconds{fraction}};
}

}  // namespace

std::optional<WallTime> date(std::string_view text) {
  namespace chrono = std::chrono;
  size_t pos = 0;
  const auto y = digits(text, pos, 4);
  if (!y || !literal(text, pos, '-')) return std::nullopt;
  const auto mo = digits(text, pos, 2);
  if (!mo || !literal(text, pos, '-')) return std::nullopt;
  const auto d = digits(text, pos, 2);
  if (!d || !literal(text, pos, 'T')) return std::nullopt;
  const auto h = digits(text, pos, 2);
  if (!h || !literal(text, pos, ':')) return std::nullopt;
  const auto mi = digits(text, pos, 2);
  if (!mi || !literal(text, pos, ':')) return std::nullopt;
  const auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;

  // A fraction of a second: at least one digit; digits past nanoseconds are dropped.
  int64_t fractionNanos = 0;
  if (literal(text, pos, '.')) {
    const size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fractionNanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  int offsetMinutes = 0;
  if (!literal(text, pos, 'Z')) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = digits(text, pos, 2);
    if (!oh || !literal(text, pos, ':')) return std::nullopt;
    const auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offsetMinutes = sign * (*oh * 60 + *om);
  }
  if (pos != text.size()) return std::nullopt;

  const chrono::year_month_day ymd{chrono::year{*y}, chrono::month{static_cast<unsigned>(*mo)},
                                   chrono::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

  // Whole seconds since 1970 fit 64 bits for any four-digit year; the nanosecond count of a
  // WallTime does not, so dates it cannot hold are absent rather than wrapped.
  const int64_t epochSeconds = int64_t{chrono::sys_days{ymd}.time_since_epoch().count()} * 86'400 +
                               int64_t{*h} * 3600 + int64_t{*mi} * 60 + *s -
                               int64_t{offsetMinutes} * 60;
  return wallTime(epochSeconds, fractionNanos);
}

}  // namespace Wire

// ---------------------------------------------------------------------------------------------
// Members written by several records

namespace {

JSONValue sourceStatesJSON(const std::map<Source, SourceState>& states) {
  JSONObject object;
  for (const auto& [source, state] : states) {
    object.set(std::string(toWire(source)), JSONValue(toWire(state)));
  }
  return JSONValue(std::move(object));
}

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

Ask Ask::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "ask");
  Ask ask{.id = r.text("id"), .verb = r.text("verb")};
  if (const JSONValue* args = r.optional("args")) ask.args = *args;
  ask.deadlineMs = r.optionalInteger("deadline_ms");
  return ask;
}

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

Done::Done(std::string id_, JSONValue result_, std::optional<JournalRef> journal_)
    : id(std::move(id_)), ok(true), result(std::move(result_)), journal(std::move(journal_)) {}

Done::Done(std::string id_, Why why_, std::optional<std::string> detail_)
    : id(std::move(id_)), ok(false), why(why_), detail(std::move(detail_)) {}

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
  done.ok = r.boolean("ok");
  if (const JSONValue* result = r.optional("result")) done.result = *result;
  if (const JSONValue* journal = r.optional("journal"))
    done.journal = JournalRef::fromJSON(*journal);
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

StateMessage StateMessage::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "state");
  return {.sources = r.sourceStates("sources"),
          .pausedUntil = r.optionalText("paused_until"),
          .drive = r.optionalSwitches("drive")};
}

// ---------------------------------------------------------------------------------------------
// Messages

ServerMessage ServerMessage::decode(std::string_view text) {
  JSONValue json;
  try {
    json = JSONValue::parse(text);
  } catch (const JSONError& error) {
    throw RecordError(std::string("frame: ") + error.what());
  }
  const RecordReader r(json, "frame");
  const std::string type = r.text("t");
  if (type == "challenge") return Challenge::fromJSON(json);
  if (type == "ask") return Ask::fromJSON(json);
  if (type == "ping") return Ping{};
  if (type == "pong") return Pong{};
  return Ignored{type};
}

std::string ClientMessage::text() const {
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

std::string PairStartRequest::body() const {
  return toJSON().write(JSONWriteOptions::defaultEncoding());
}

JSONValue PairDoors::toJSON() const {
  return RecordWriter().put("messages", messages).put("whatsapp", whatsapp).build();
}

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

PairConfirmed PairConfirmed::fromJSON(const JSONValue& json) {
  const RecordReader r(json, "pairing confirm answer");
  return {.token = r.text("token"), .window = r.text("window"), .deviceId = r.text("device_id")};
}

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
