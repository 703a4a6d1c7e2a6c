/*
 * Pins the wire texts of the protocol: the vocabulary, the dates, the frames in both directions
 * and the pairing and account records. A frame that arrives goes through ServerMessage::decode,
 * which chooses the record by its member t; a record to be sent is wrapped in a ClientMessage and
 * written by text(). The records also convert themselves with toJSON and fromJSON, which are
 * tested for round trips and for failures. Unknown frame kinds and extra members are tolerated,
 * while a missing or mistyped required member throws RecordError. The tests share no state, just
 * small helpers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "VeskReach/Protocol.hpp"

namespace vesk {
namespace {

namespace chrono = std::chrono;

// nanos counts forward from the second even before 1970, so at(-1, 750'000'000) is a quarter of a
// second before the epoch.
WallTime at(int64_t epochSeconds, int64_t nanos = 0) {
  return WallTime{chrono::seconds{epochSeconds} + chrono::nanoseconds{nanos}};
}

// 2026-03-01T09:05:07Z
constexpr int64_t kMarch1 = 1'772'355'907;

// The members of one written frame, so that comparisons do not depend on key order.
JSONValue members(const std::string& text) { return JSONValue::parse(text); }

// ---------------------------------------------------------------------------------------------
// Vocabulary

template <class E, size_t N>
void expectTexts(const std::array<std::pair<E, std::string_view>, N>& table) {
  // Both directions are checked, so a text mistyped on one side only is caught. N must match the
  // number of rows the caller lists: with too few, the array is filled up with a zero value and an
  // empty text, which is then checked as a row of its own.
  for (const auto& [value, text] : table) {
    EXPECT_EQ(toWire(value), text);
    EXPECT_EQ(fromWire<E>(text), value) << text;
  }
}

TEST(Vocabulary, EachValueHasItsExactText) {
  expectTexts<Source, 4>({{{Source::reminders, "reminders"},
                           {Source::notes, "notes"},
                           {Source::files, "files"},
                           {Source::agents, "agents"}}});
  expectTexts<SourceState, 3>(
      {{{SourceState::on, "on"}, {SourceState::off, "off"}, {SourceState::denied, "denied"}}});
  expectTexts<Why, 8>({{{Why::off, "off"},
                        {Why::denied, "denied"},
                        {Why::paused, "paused"},
                        {Why::notFound, "not_found"},
                        {Why::locked, "locked"},
                        {Why::tooBig, "too_big"},
                        {Why::unknownVerb, "unknown_verb"},
                        {Why::failed, "failed"}}});
  expectTexts<CloseReason, 5>({{{CloseReason::revoked, "revoked"},
                                {CloseReason::plan, "plan"},
                                {CloseReason::oldApp, "old_app"},
                                {CloseReason::badSignature, "bad_signature"},
                                {CloseReason::badHello, "bad_hello"}}});
  EXPECT_EQ(allSources,
            (std::array{Source::reminders, Source::notes, Source::files, Source::agents}));
}

// Matching is exact, with no change of case and no trimming. Texts such as notFound and tooBig are
// the spellings of the enumerators, not of the wire.
TEST(Vocabulary, OtherTextsGiveNothing) {
  for (std::string_view text : {"Reminders", "reminders ", "", "REMINDERS", "reminder"}) {
    EXPECT_EQ(fromWire<Source>(text), std::nullopt) << text;
  }
  for (std::string_view text : {"notFound", "NOT_FOUND", "not-found", "tooBig", ""}) {
    EXPECT_EQ(fromWire<Why>(text), std::nullopt) << text;
  }
  EXPECT_EQ(fromWire<SourceState>("On"), std::nullopt);
  EXPECT_EQ(fromWire<CloseReason>("oldApp"), std::nullopt);
}

TEST(VerbErrorTest, ComparesBothFieldsAndDescribesItself) {
  const VerbError withDetail(Why::notFound, "no such entry");
  EXPECT_EQ(withDetail, VerbError(Why::notFound, "no such entry"));
  EXPECT_FALSE(withDetail == VerbError(Why::notFound));
  EXPECT_FALSE(withDetail == VerbError(Why::failed, "no such entry"));
  // The description is built from the wire text of the reason, with a colon and the detail added
  // only when there is one.
  EXPECT_STREQ(withDetail.what(), "not_found: no such entry");
  EXPECT_STREQ(VerbError(Why::tooBig).what(), "too_big");

  try {
    throw VerbError(Why::denied, "outside the folders you chose");
  } catch (const std::exception& error) {
    // Caught by reference, so the object keeps its real type and the cast can reach why and detail
    // again; the ASSERT stops the test before a null pointer is used.
    const auto* verbError = dynamic_cast<const VerbError*>(&error);
    ASSERT_NE(verbError, nullptr);
    EXPECT_EQ(verbError->why(), Why::denied);
    EXPECT_EQ(verbError->detail(), "outside the folders you chose");
  }
}

// ---------------------------------------------------------------------------------------------
// Dates

TEST(WireDates, ReadsInternetDateTimes) {
  struct Case {
    std::string_view text;
    WallTime date;
  };
  // The offset is subtracted to reach UTC: 08:05:07+23:00 on 2 March is 09:05:07Z on 1 March, and
  // 09:05:07.5+01:00 is one hour before kMarch1 plus half a second. Digits past the ninth do not
  // count, so .123456789123 gives 123,456,789 nanoseconds.
  const Case cases[] = {
      {"2026-03-01T09:05:07Z", at(kMarch1)},
      {"2026-03-01T11:05:07+02:00", at(kMarch1)},
      {"2026-03-01T04:35:07-04:30", at(kMarch1)},
      {"2026-03-02T08:05:07+23:00", at(kMarch1)},
      {"2026-03-01T09:05:07.250Z", at(kMarch1, 250'000'000)},
      {"2026-03-01T09:05:07.5+01:00", at(kMarch1 - 3600, 500'000'000)},
      {"2026-03-01T09:05:07.123456789123Z", at(kMarch1, 123'456'789)},
      {"2024-02-29T00:00:00Z", at(1'709'164'800)},
      {"1970-01-01T00:00:00Z", at(0)},
      {"1969-12-31T23:59:59.750Z", at(-1, 750'000'000)},
  };
  for (const Case& c : cases) EXPECT_EQ(Wire::date(c.text), c.date) << c.text;
}

// The whole text must fit the format, and a date that does not exist is rejected instead of rolled
// over, so 29 February 2026 does not become 1 March. An offset may be +23:00, as in the test
// above, but not +24:00, and second 60 is refused even though leap seconds are written that way.
TEST(WireDates, GivesNothingForOtherTexts) {
  for (std::string_view text : {
           "",
           "not a date",
           "2026-03-01",                       // a date alone
           "2026-03-01T09:05:07",              // no zone
           "2026-03-01T09:05Z",                // no seconds
           "2026-03-01 09:05:07Z",             // space for T
           "2026-03-01T09:05:07.Z",            // a point without digits
           "2026-03-01T09:05:07+0200",         // offset without colon
           "2026-03-01T09:05:07+02",           // offset without minutes
           "2026-03-01T09:05:07+24:00",        // offset out of range
           "2026-03-01T09:05:07Z ",            // trailing text
           "2026-3-01T09:05:07Z",              // one-digit month
           "+2026-03-01T09:05:07Z",            // signed year
           "2026-02-29T00:00:00Z",             // no leap day in 2026
           "2026-04-31T00:00:00Z",             // April has 30 days
           "2026-13-01T00:00:00Z",             // month 13
           "2026-00-01T00:00:00Z",             // month 0
           "2026-03-00T00:00:00Z",             // day 0
           "2026-03-01T24:00:00Z",             // hour 24
           "2026-03-01T09:60:00Z",             // minute 60
           "2026-03-01T09:05:60Z",             // second 60
           "9999-12-31T23:59:59Z",             // beyond what a WallTime holds
           "2026-03-01T09:05:07\xEF\xBC\xBA",  // fullwidth Z
       }) {
    EXPECT_EQ(Wire::date(text), std::nullopt) << text;
  }
}

TEST(WireDates, WritesWholeSecondsInUTC) {
  EXPECT_EQ(Wire::iso(at(kMarch1, 999'999'999)), "2026-03-01T09:05:07Z");
  EXPECT_EQ(Wire::iso(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Wire::iso(at(1'709'251'199)), "2024-02-29T23:59:59Z");
  // Before 1970 the fraction is still dropped toward the earlier second.
  EXPECT_EQ(Wire::iso(at(-1, 500'000'000)), "1969-12-31T23:59:59Z");

  // The second date is one nanosecond after a whole second before 1970. floor takes it back to
  // that second, while duration_cast would go toward zero and land one second later.
  for (const WallTime date : {at(kMarch1, 250'000'000), at(-86'400 * 365, 1), at(4'102'444'799)}) {
    EXPECT_EQ(Wire::date(Wire::iso(date)), chrono::floor<chrono::seconds>(date));
  }
}

// A WallTime counts nanoseconds in 64 bits: the dates at both ends of that range, and what the
// agent writes for them, read back.
TEST(WireDates, TheEndsOfWhatAWallTimeHoldsReadBack) {
  const WallTime first = WallTime::min(), last = WallTime::max();
  struct Case {
    std::string_view text;
    std::optional<WallTime> date;
  };
  // The last fraction that fits in second 16 is .854775807, so .854775808 is one nanosecond too
  // many. At the low end the whole second 43 is already out of range, yet 43.5 is inside it: .5
  // less .145224192 is .354775808. A reader that converted the whole second to nanoseconds first
  // and then added the fraction would overflow there. The two rows with offsets show that the
  // range is checked on the UTC time, not on the local one.
  const Case cases[] = {
      {"2262-04-11T23:47:16Z", chrono::floor<chrono::seconds>(last)},
      {"2262-04-11T23:47:16.854775807Z", last},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2262-04-12T00:47:16+01:00", chrono::floor<chrono::seconds>(last)},
      {"1677-09-21T00:12:44Z", chrono::ceil<chrono::seconds>(first)},
      {"1677-09-21T00:12:43.145224192Z", first},
      {"1677-09-21T00:12:43.5Z", first + chrono::nanoseconds(354'775'808)},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"1677-09-20T23:12:44-01:00", chrono::ceil<chrono::seconds>(first)},
  };
  for (const Case& c : cases) EXPECT_EQ(Wire::date(c.text), c.date) << c.text;

  for (const WallTime date : {first, first + chrono::nanoseconds(1), last, last - chrono::seconds(1)}) {
    SCOPED_TRACE(Wire::iso(date));
    const auto read = Wire::date(Wire::iso(date));
    ASSERT_TRUE(read.has_value());
    // The distance is taken both ways because the written second is earlier than the date near the
    // upper end but later at the lower end.
    EXPECT_LT(chrono::abs(*read - date), chrono::seconds(1));
  }
  EXPECT_EQ(Wire::iso(last), "2262-04-11T23:47:16Z");
  // The floor of this date would be second 43, which cannot be read back, so the writer goes up to
  // 44 here, against its usual rule.
  EXPECT_EQ(Wire::iso(first), "1677-09-21T00:12:44Z");
}

// ---------------------------------------------------------------------------------------------
// Frames from the service

TEST(ServerMessageDecode, ReadsEachKind) {
  struct Case {
    std::string_view frame;
    ServerMessage message;
  };
  // Kinds are matched exactly, so Ping with a capital is Ignored, as is hello, which travels the
  // other way. An ignored frame keeps its t and its other members are not checked, which is why a
  // number as nonce passes there. For ask, null args and null deadline_ms read the same as missing
  // ones, and -3e3 is accepted because its value is whole: -3000.
  const Case cases[] = {
      {R"({"t":"challenge","nonce":"n1"})", Challenge{.nonce = "n1"}},
      {R"({"nonce":"n1","extra":[1,2],"t":"challenge"})", Challenge{.nonce = "n1"}},
      {R"({"t":"ask","id":"a1","verb":"files.search","args":{"q":"x/y"},"deadline_ms":1500})",
       Ask{.id = "a1",
           .verb = "files.search",
           .args = JSONValue::object({{"q", "x/y"}}),
           .deadlineMs = 1500}},
      {R"({"t":"ask","id":"a1","verb":"v"})", Ask{.id = "a1", .verb = "v"}},
      {R"({"t":"ask","id":"a1","verb":"v","args":null,"deadline_ms":null})",
       Ask{.id = "a1", .verb = "v"}},
      {R"({"t":"ask","id":"a1","verb":"v","args":[1,"two"]})",
       Ask{.id = "a1", .verb = "v", .args = JSONValue::array({1, "two"})}},
      {R"({"t":"ask","id":"a1","verb":"v","deadline_ms":-3e3})",
       Ask{.id = "a1", .verb = "v", .deadlineMs = -3000}},
      {R"({"t":"ping"})", Ping{}},
      {R"({"t":"pong","n":1})", Pong{}},
      {R"({"t":"hello"})", Ignored{"hello"}},
      {R"({"t":"Ping"})", Ignored{"Ping"}},
      {R"({"t":""})", Ignored{""}},
      {R"({"t":"future","nonce":5})", Ignored{"future"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerMessage::decode(c.frame), c.message) << c.frame;
  }
}

// An unknown kind is ignored, but a known kind with a bad member throws. Broken JSON must raise
// RecordError as well, so a caller can catch one type for both. A deadline has to be a whole
// number that fits 64 signed bits: 1500.5 is not whole, and 9223372036854775808 is 2^63, one more
// than the largest. A null nonce fails, unlike a null deadline, because nonce is required.
TEST(ServerMessageDecode, FailsOnFramesItCannotRead) {
  for (std::string_view frame : {
           "",
           "not json",
           R"({"t":"ping")",
           R"(["t","ping"])",
           R"("ping")",
           R"({"type":"ping"})",
           R"({"t":null})",
           R"({"t":1})",
           R"({"t":"challenge"})",
           R"({"t":"challenge","nonce":42})",
           R"({"t":"challenge","nonce":null})",
           R"({"t":"ask","verb":"v"})",
           R"({"t":"ask","id":"a1"})",
           R"({"t":"ask","id":7,"verb":"v"})",
           R"({"t":"ask","id":"a1","verb":"v","deadline_ms":1500.5})",
           R"({"t":"ask","id":"a1","verb":"v","deadline_ms":"1500"})",
           R"({"t":"ask","id":"a1","verb":"v","deadline_ms":9223372036854775808})",
           R"({"t":"ask","id":"a1","verb":"v","deadline_ms":1e300})",
       }) {
    EXPECT_THROW(ServerMessage::decode(frame), RecordError) << frame;
  }
}

// ---------------------------------------------------------------------------------------------
// Frames to the service

TEST(ClientMessageText, WritesEachKind) {
  // The second item sets just id, kind and gone. In the expected text below it still has an empty
  // hash, an empty title and an empty meta object, while its unset body is left out, as is gone on
  // the first item.
  const Changes fullPassBatch{.source = Source::files,
                              .cursor = "c9",
                              .full = true,
                              .pass = "p_0123abcd",
                              .last = false,
                              .items = {ChangeItem{.id = "/Users/me/a.txt",
                                                   .hash = "ab12",
                                                   .kind = "file",
                                                   .title = "a.txt",
                                                   .body = "text",
                                                   .meta = JSONValue::object({{"size", 12}})},
                                        ChangeItem{.id = "old", .kind = "file", .gone = true}}};
  struct Case {
    const char* name;
    ClientMessage message;
    std::string_view json;
  };
  // Optional members left unset are omitted, so the incremental batch has no cursor, full, pass or
  // last, but lists are written even when empty, as verbs and items show. drive tells unset from
  // empty: without a map it is missing, with an empty map it is {}. Hello writes protocol 0
  // without being given it here. Done has one form for success, with ok true and a result, and one
  // for failure, with ok false and why.
  const Case cases[] = {
      {"hello without switches",
       Hello{.signature = "c2ln",
             .app = "1.2",
             .verbs = {"device.status", "files.search"},
             .sources = {{Source::reminders, SourceState::on},
                         {Source::notes, SourceState::off},
                         {Source::files, SourceState::denied},
                         {Source::agents, SourceState::off}}},
       R"({"t":"hello","signature":"c2ln","protocol":0,"app":"1.2",
           "verbs":["device.status","files.search"],
           "sources":{"reminders":"on","notes":"off","files":"denied","agents":"off"}})"},
      {"hello with switches",
       Hello{.signature = "s",
             .app = "1.2",
             .sources = {{Source::notes, SourceState::on}},
             .drive = std::map<std::string, bool>{{"browser", true}, {"apps", false}}},
       R"({"t":"hello","signature":"s","protocol":0,"app":"1.2","verbs":[],
           "sources":{"notes":"on"},"drive":{"browser":true,"apps":false}})"},
      {"done with journal reference",
       Done("a1", JSONValue::object({{"id", "n1"}}),
            JournalRef{.id = "j_0000002a", .summary = "Added “Milk”", .undoable = true}),
       R"({"t":"done","id":"a1","ok":true,"result":{"id":"n1"},
           "journal":{"id":"j_0000002a","summary":"Added “Milk”","undoable":true}})"},
      {"done failure with detail", Done("a2", Why::denied, "outside the folders you chose"),
       R"({"t":"done","id":"a2","ok":false,"why":"denied",
           "detail":"outside the folders you chose"})"},
      {"full pass batch", fullPassBatch,
       R"({"t":"changes","source":"files","cursor":"c9","full":true,"pass":"p_0123abcd",
           "last":false,"items":[
             {"id":"/Users/me/a.txt","hash":"ab12","kind":"file","title":"a.txt","body":"text",
              "meta":{"size":12}},
             {"id":"old","hash":"","kind":"file","title":"","meta":{},"gone":true}]})"},
      {"incremental batch without items", Changes{.source = Source::notes},
       R"({"t":"changes","source":"notes","items":[]})"},
      {"state while paused",
       StateMessage{.sources = {{Source::agents, SourceState::on}},
                    .pausedUntil = "2026-03-01T09:05:07Z",
                    .drive = std::map<std::string, bool>{}},
       R"({"t":"state","sources":{"agents":"on"},"paused_until":"2026-03-01T09:05:07Z",
           "drive":{}})"},
      {"state", StateMessage{}, R"({"t":"state","sources":{}})"},
      {"ping", Ping{}, R"({"t":"ping"})"},
      {"pong", Pong{}, R"({"t":"pong"})"},
  };
  for (const Case& c : cases) {
    // Parsing both sides ignores key order and the line breaks in the expected texts, so this test
    // says nothing about the exact bytes; IsCompactUTF8WithSlashesAsTheyAre covers those.
    EXPECT_EQ(members(c.message.text()), members(std::string(c.json))) << c.name;
  }
}

// Here a slash is written plainly, unlike in PairStartRequest::body(). The sample holds no space,
// newline or backslash of its own, so finding one would mean that the writer added padding or an
// escape; ä must stay as UTF-8, and 3.0 is written as 3.
TEST(ClientMessageText, IsCompactUTF8WithSlashesAsTheyAre) {
  const std::string text =
      ClientMessage(Done("a/1", JSONValue::object({{"path", "/tmp/ä"}, {"n", 3.0}}))).text();
  EXPECT_NE(text.find(R"("path":"/tmp/ä")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("id":"a/1")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("n":3)"), std::string::npos) << text;
  EXPECT_EQ(text.find_first_of(" \n\\"), std::string::npos) << text;
}

// JSON has no way to write NaN or infinity, so the frame must fail instead of going out with a
// substitute, even when the number sits inside the meta of an item.
TEST(ClientMessageText, FailsOnNumbersThatAreNotFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(ClientMessage(Done("a1", JSONValue::array({1, nan}))).text(), JSONError);
  EXPECT_THROW(
      ClientMessage(Changes{.source = Source::files,
                            .items = {ChangeItem{.meta = JSONValue::object({{"x", inf}})}}})
          .text(),
      JSONError);
}

// ---------------------------------------------------------------------------------------------
// Answers: a present null result is written, and reads back as no result.

TEST(DoneRecord, KeepsANullResultApartFromNone) {
  // An optional that holds a JSON null is a result; an empty optional is none. An ask can thus
  // succeed with null and the member is still written.
  const Done success("a1", JSONValue(nullptr));
  EXPECT_TRUE(success.ok);
  ASSERT_TRUE(success.result.has_value());
  EXPECT_TRUE(success.result->isNull());
  EXPECT_EQ(members(ClientMessage(success).text()),
            members(R"({"t":"done","id":"a1","ok":true,"result":null})"));

  // On reading, null and missing are the same, so this record does not equal the one that was
  // written. It is therefore checked member by member and would fail in ReadBackWhatTheyWrite.
  const Done readBack = Done::fromJSON(success.toJSON());
  EXPECT_TRUE(readBack.ok);
  EXPECT_EQ(readBack.result, std::nullopt);

  const Done failure("a2", Why::notFound);
  EXPECT_EQ(failure.result, std::nullopt);
  EXPECT_EQ(members(ClientMessage(failure).text()),
            members(R"({"t":"done","id":"a2","ok":false,"why":"not_found"})"));
  EXPECT_EQ(Done::fromJSON(failure.toJSON()), failure);
}

// ---------------------------------------------------------------------------------------------
// Every record reads back what it writes, and fails as a whole on a bad member.

TEST(Records, ReadBackWhatTheyWrite) {
  // Goes through written text and not just through the JSON value, so number formatting and
  // escaping are covered too. decay_t strips the const reference from the parameter type, which
  // leaves the record type whose fromJSON is called.
  const auto roundTrip = [](const auto& record) {
    using Record = std::decay_t<decltype(record)>;
    const std::string text = record.toJSON().write();
    EXPECT_EQ(Record::fromJSON(JSONValue::parse(text)), record) << text;
  };
  roundTrip(Challenge{.nonce = "n"});
  // The deadline is 2^52, below the 2^53 up to which a double holds every whole number exactly, so
  // it must survive whether it is kept as an integer or as a double.
  roundTrip(Ask{.id = "a",
                .verb = "v",
                .args = JSONValue::object({{"k", JSONValue::array({})}}),
                .deadlineMs = int64_t{1} << 52});
  roundTrip(Ask{.id = "a", .verb = "v"});
  roundTrip(Hello{.signature = "s",
                  .app = "1",
                  .verbs = {"a", "b"},
                  .sources = {{Source::files, SourceState::denied}},
                  .drive = std::map<std::string, bool>{{"x", true}}});
  roundTrip(JournalRef{.id = "j_00000001", .summary = "Moved a file", .undoable = false});
  roundTrip(Done("a", JSONValue::array({true, 1.5, "x"}), JournalRef{.id = "j_1", .summary = "s"}));
  roundTrip(Done("a", Why::tooBig, "over 25 MB"));
  roundTrip(ChangeItem{.id = "i",
                       .hash = "h",
                       .kind = "note",
                       .title = "t",
                       .body = "b",
                       .meta = JSONValue::object({{"n", nullptr}}),
                       .gone = false});
  // meta may be null but not missing: FailAsAWholeOnAMissingOrMistypedMember rejects an item
  // without it. The null is also kept, unlike a null result in Done.
  roundTrip(ChangeItem{.id = "i", .kind = "list", .meta = JSONValue(nullptr)});
  roundTrip(Changes{.source = Source::agents,
                    .full = true,
                    .pass = "p_00000000",
                    .last = true,
                    .items = {ChangeItem{.id = "s1", .kind = "session"}}});
  roundTrip(StateMessage{.sources = {{Source::reminders, SourceState::off}},
                         .pausedUntil = "2026-03-01T09:05:07Z"});
  roundTrip(PairStartRequest{.publicKey = "BA/+", .name = "Mac", .os = "macOS 14.5", .app = "1"});
  roundTrip(PairStarted{.code = "123456", .expiresAt = "soon", .poll = "p1"});
  roundTrip(
      PairStarted{.code = "1", .expiresAt = "e", .poll = "p", .doors = PairDoors{.whatsapp = "w"}});
  roundTrip(PairConfirmed{.token = "t", .window = "w", .deviceId = "d"});
  // The members are given values other than their defaults, since a lost member would otherwise
  // come back as its default and still compare equal.
  roundTrip(Signup{.done = true,
                   .missing = "email",
                   .name = "Ann",
                   .birthDate = "2000-01-01",
                   .termsAccepted = true,
                   .aiConsent = true,
                   .aiConsentVersion = "3",
                   .access = "beta",
                   .pendingEmail = "a@b.c"});
}

TEST(Records, FailAsAWholeOnAMissingOrMistypedMember) {
  struct Case {
    const char* name;
    // Gives the fromJSON of each record type one signature, so that a single table can hold them
    // all; the record read is thrown away.
    std::function<void(const JSONValue&)> read;
    std::string_view json;
  };
  const auto challenge = [](const JSONValue& j) { Challenge::fromJSON(j); };
  const auto hello = [](const JSONValue& j) { Hello::fromJSON(j); };
  const auto done = [](const JSONValue& j) { Done::fromJSON(j); };
  const auto changes = [](const JSONValue& j) { Changes::fromJSON(j); };
  const auto item = [](const JSONValue& j) { ChangeItem::fromJSON(j); };
  const auto state = [](const JSONValue& j) { StateMessage::fromJSON(j); };
  const auto started = [](const JSONValue& j) { PairStarted::fromJSON(j); };
  const auto confirmed = [](const JSONValue& j) { PairConfirmed::fromJSON(j); };
  const auto signup = [](const JSONValue& j) { Signup::fromJSON(j); };
  // Optional members may be absent but not of a wrong type: full as the text true and gone as the
  // number 1 both fail. A fault deep down spoils the outer record, so an item without meta fails
  // its whole batch and a journal without undoable fails the answer. Unknown words are errors here
  // too, so photos as a source is rejected, whereas an unknown frame kind is ignored.
  const Case cases[] = {
      {"record that is not an object", challenge, R"(["nonce"])"},
      {"hello protocol as text", hello,
       R"({"signature":"s","protocol":"0","app":"1","verbs":[],"sources":{}})"},
      {"hello verb that is not a text", hello,
       R"({"signature":"s","protocol":0,"app":"1","verbs":["a",2],"sources":{}})"},
      {"hello unknown source", hello,
       R"({"signature":"s","protocol":0,"app":"1","verbs":[],"sources":{"photos":"on"}})"},
      {"hello unknown source state", hello,
       R"({"signature":"s","protocol":0,"app":"1","verbs":[],"sources":{"notes":"maybe"}})"},
      {"hello switch that is not a boolean", hello,
       R"({"signature":"s","protocol":0,"app":"1","verbs":[],"sources":{},"drive":{"x":1}})"},
      {"done without ok", done, R"({"id":"a"})"},
      {"done with ok as number", done, R"({"id":"a","ok":1})"},
      {"done with unknown why", done, R"({"id":"a","ok":false,"why":"notFound"})"},
      {"done with why as number", done, R"({"id":"a","ok":false,"why":3})"},
      {"done with detail as object", done, R"({"id":"a","ok":false,"detail":{}})"},
      {"done with journal lacking undoable", done,
       R"({"id":"a","ok":true,"journal":{"id":"j_1","summary":"s"}})"},
      {"changes with unknown source", changes, R"({"source":"photos","items":[]})"},
      {"changes without items", changes, R"({"source":"notes"})"},
      {"changes with items as object", changes, R"({"source":"notes","items":{}})"},
      {"changes with a bad item", changes,
       R"({"source":"notes","items":[{"id":"i","hash":"","kind":"note","title":""}]})"},
      {"changes with full as text", changes, R"({"source":"notes","items":[],"full":"true"})"},
      {"item without meta", item, R"({"id":"i","hash":"","kind":"note","title":""})"},
      {"item with gone as number", item,
       R"({"id":"i","hash":"","kind":"note","title":"","meta":{},"gone":1})"},
      {"state without sources", state, R"({"paused_until":"x"})"},
      {"pairing start without expires_at", started, R"({"code":"1","poll":"p"})"},
      {"pairing start with doors as text", started,
       R"({"code":"1","expires_at":"e","poll":"p","doors":"none"})"},
      {"pairing start with a door as number", started,
       R"({"code":"1","expires_at":"e","poll":"p","doors":{"messages":5}})"},
      {"confirm without device_id", confirmed, R"({"token":"t","window":"w"})"},
      {"confirm with null token", confirmed, R"({"token":null,"window":"w","device_id":"d"})"},
      {"sign-up with done as text", signup, R"({"done":"yes"})"},
      {"sign-up with name as number", signup, R"({"name":1})"},
      {"sign-up that is not an object", signup, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(c.read(JSONValue::parse(c.json)), RecordError) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Pairing and account records

TEST(PairingRecords, ReadDoorsOnlyWhenGiven) {
  const auto without = PairStarted::fromJSON(
      JSONValue::parse(R"({"code":"123456","expires_at":"2026-03-01T09:15:00Z","poll":"p1"})"));
  EXPECT_EQ(without,
            (PairStarted{.code = "123456", .expiresAt = "2026-03-01T09:15:00Z", .poll = "p1"}));

  const auto empty = PairStarted::fromJSON(
      JSONValue::parse(R"({"code":"1","expires_at":"e","poll":"p","doors":{},"extra":1})"));
  // An empty object counts as given, so doors is present with nothing in it; the member extra is
  // passed over.
  EXPECT_EQ(empty.doors, PairDoors{});

  const auto nullDoors = PairStarted::fromJSON(
      JSONValue::parse(R"({"code":"1","expires_at":"e","poll":"p","doors":null})"));
  EXPECT_EQ(nullDoors.doors, std::nullopt);
}

TEST(PairingRecords, StartRequestBodyEscapesSlashes) {
  const PairStartRequest request{
      .publicKey = "BB/x+y==", .name = "Ann’s Mac", .os = "macOS 14.5", .app = "1.0"};
  const std::string body = request.body();
  // The escape is looked for in the raw text, since parsing turns \/ back into / and the
  // comparison below would pass either way.
  EXPECT_NE(body.find(R"("public_key":"BB\/x+y==")"), std::string::npos) << body;
  EXPECT_NE(body.find("Ann’s Mac"), std::string::npos) << body;
  EXPECT_EQ(JSONValue::parse(body), JSONValue::object({{"public_key", "BB/x+y=="},
                                                       {"name", "Ann’s Mac"},
                                                       {"os", "macOS 14.5"},
                                                       {"app", "1.0"}}));
}

TEST(PairingRecords, SignupDefaultsMissingMembers) {
  for (std::string_view answer : {"{}", R"({"done":null,"aiConsentVersion":null,"name":null})"}) {
    const Signup signup = Signup::fromJSON(JSONValue::parse(answer));
    EXPECT_EQ(signup, Signup{}) << answer;
    // The three flags and the consent version are written even at their defaults; name and the
    // other optional texts are left out when unset.
    EXPECT_EQ(signup.toJSON(), JSONValue::object({{"done", false},
                                                  {"termsAccepted", false},
                                                  {"aiConsent", false},
                                                  {"aiConsentVersion", ""}}));
  }
}

TEST(PairingRecords, ResultValuesCompareByCaseAndPayload) {
  EXPECT_EQ(PairPoll(PairWaiting{}), PairPoll(PairWaiting{}));
  EXPECT_NE(PairPoll(PairWaiting{}), PairPoll(PairWaiting{.expiresAt = "e"}));
  // Both payloads are empty, so the case alone must make the two differ.
  EXPECT_NE(PairPoll(PairTaken{}), PairPoll(PairWaiting{}));
  EXPECT_EQ(PairPoll(PairTaken{.last4 = "1234"}), PairPoll(PairTaken{.last4 = "1234"}));
  EXPECT_NE(SignupResult(SignupEnded{"bye"}), SignupResult(SignupEnded{"later"}));
  EXPECT_EQ(SignupResult(SignupJoined{}), SignupResult(SignupJoined{}));
}

}  // namespace
}  // namespace vesk
