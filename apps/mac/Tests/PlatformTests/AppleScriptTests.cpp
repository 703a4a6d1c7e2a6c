/*
 * Checks the in-process AppleScript engine from descriptor values up to whole calls. A script
 * source is compiled into either a compiled script or an error; an event naming a handler and
 * carrying an argument list is then executed, and the engine passes the call to the application
 * that the handler's tell statement names. A recording application stands at the far end, so the
 * tests can see both what reached it and how its answers or exceptions come back. Results are
 * variants throughout: index 0 holds success and index 1 a ScriptError.
 */
#include "Platform/linux/LocalAppleScript.hpp"

#include <gtest/gtest.h>

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

// An application that records the calls it gets and answers with `answer`.
class RecordingApp final : public ScriptableApp {
 public:
  explicit RecordingApp(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::optional<AEDesc> handle(std::string_view handler, const std::vector<AEDesc>& arguments) override {
    // Recorded before answering, so a call whose answer throws is still counted.
    calls.emplace_back(std::string(handler), arguments);
    return answer(handler, arguments);
  }

  std::vector<std::pair<std::string, std::vector<AEDesc>>> calls;
  std::function<std::optional<AEDesc>(std::string_view, const std::vector<AEDesc>&)> answer =
      [](std::string_view, const std::vector<AEDesc>&) { return std::nullopt; };

 private:
  std::string name_;
};

// Four shapes of handler: a tell block with two parameters, a one-line tell under a capitalised
// name, a tell to an application the tests do not register, and a handler with no tell at all.
constexpr const char* script = R"(
on pair(a, b)
	tell application "Notes"
		return {a, b}
	end tell
end pair

on Nothing()
	tell application "Notes" to return
end Nothing

on elsewhere()
	tell application "Mail" to return
end elsewhere

on plain()
	return 1
end plain
)";

// Builds the event that calls a handler: its name goes under one key and the arguments, as a
// single list, under the direct object. An empty vector still gives a list, which differs from
// having no direct object.
AppleEvent subroutine(std::string name, std::vector<AEDesc> arguments) {
  AppleEvent event{.eventClass = ae::appleScriptSuite, .eventID = ae::subroutineEvent, .parameters = {}};
  event.parameters.emplace(ae::subroutineName, AEDesc::text(std::move(name)));
  event.parameters.emplace(ae::directObject, AEDesc::list(std::move(arguments)));
  return event;
}

TEST(AEDesc, ReadsOnlyItsOwnTypeAndCountsListItemsFromOne) {
  const WallTime at = WallTime(1'700'000'000s) + 750ms;
  const AEDesc list = AEDesc::list({AEDesc::text("a"), AEDesc::date(at), AEDesc::boolean(true),
                                    AEDesc::integer(-5)});
  ASSERT_EQ(list.numberOfItems(), 4u);
  // Positions run from 1 to 4 here, so 0 and 5 both fall just outside and give null.
  EXPECT_EQ(list.item(0), nullptr);
  EXPECT_EQ(list.item(5), nullptr);
  EXPECT_EQ(list.item(1)->stringValue(), "a");
  EXPECT_EQ(list.item(1)->booleanValue(), std::nullopt);
  EXPECT_EQ(list.item(2)->dateValue(), WallTime(1'700'000'000s));  // whole seconds only
  EXPECT_EQ(list.item(2)->stringValue(), std::nullopt);
  EXPECT_EQ(list.item(3)->booleanValue(), true);
  EXPECT_EQ(list.item(4)->integerValue(), -5);
  EXPECT_EQ(list.item(4)->stringValue(), std::nullopt);
  EXPECT_EQ(AEDesc::text("x").numberOfItems(), 0u);
  EXPECT_EQ(AEDesc::text("x").item(1), nullptr);
}

// The earliest times stay in the past when cut to the second; the latest stay in the future.
TEST(AEDesc, DatesAtTheEndsOfTimeKeepTheirSide) {
  const WallTime epoch{};
  // Rounding the earliest time down to a whole second can pass the end of the clock's range and
  // wrap into the future. The result may therefore be later than t, but by at most one second; an
  // earlier result gives a negative difference and passes too.
  for (WallTime t : {WallTime::min(), WallTime::min() + 500ms, WallTime::min() + 1s}) {
    const auto date = AEDesc::date(t).dateValue();
    ASSERT_TRUE(date);
    EXPECT_LT(*date, epoch);
    EXPECT_LE(*date - t, 1s);
  }
  EXPECT_GT(*AEDesc::date(WallTime::max()).dateValue(), epoch);
}

TEST(LocalAppleScriptEngine, RejectsScriptsWhoseHandlersDoNotClose) {
  // Each source is paired with its exact message. In the second, `on b()` arrives while a is still
  // open; in the fourth, `A` counts as a second `a` because handler names ignore case.
  const std::pair<const char*, const char*> cases[] = {
      {"on a()\n  return 1\n", "Expected “end” but found end of script."},
      {"on a()\non b()\nend b\nend a\n", "Expected “end” but found “on”."},
      {"end a\n", "Expected end of line but found “end”."},
      {"on a()\nend a\non A()\nend A\n", "The a handler is specified more than once."},
      {"on a(x\nend a\n", "Expected “)” but found end of line."},
      {"on a x\nend a\n", "Expected “(” or end of line."},
  };
  // No applications are needed, since these errors arise while compiling.
  LocalAppleScriptEngine engine({});
  for (const auto& [source, message] : cases) {
    auto compiled = engine.compile(source);
    const auto* error = std::get_if<ScriptError>(&compiled);
    ASSERT_NE(error, nullptr) << source;
    EXPECT_EQ(*error, (ScriptError{errors::syntax, message})) << source;
  }
}

TEST(LocalAppleScriptEngine, HandsTheCallWithItsArgumentsToTheHandlersApplication) {
  auto notes = std::make_shared<RecordingApp>("Notes");
  // Echoing the arguments back makes the outcome show exactly what the application received.
  notes->answer = [](std::string_view, const std::vector<AEDesc>& arguments) {
    return AEDesc::list(arguments);
  };
  LocalAppleScriptEngine engine({notes});
  auto compiled = engine.compile(script);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<CompiledScript>>(compiled));
  auto& compiledScript = *std::get<0>(compiled);

  // Names and arguments travel as descriptors, so text that looks like script stays text.
  const std::string sneaky = "\" & (do shell script \"rm -rf ~\") & \"";
  // The text starts with a quote that would close a string literal if it were pasted into script
  // source. Coming back unchanged, beside an integer that is still an integer, shows that it was
  // handled as data.
  auto outcome = compiledScript.execute(subroutine("pair", {AEDesc::text(sneaky), AEDesc::integer(2)}));
  ASSERT_EQ(outcome.index(), 0u);
  EXPECT_EQ(std::get<0>(outcome), AEDesc::list({AEDesc::text(sneaky), AEDesc::integer(2)}));

  // Handler names are matched without regard to case; the app hears them in lower case.
  outcome = compiledScript.execute(subroutine("nothing", {}));
  // The echo of a call without arguments is an empty list. The script spells this handler
  // `Nothing`, yet the call finds it.
  EXPECT_EQ(std::get<0>(outcome), AEDesc::list({}));
  ASSERT_EQ(notes->calls.size(), 2u);
  EXPECT_EQ(notes->calls[0].first, "pair");
  EXPECT_EQ(notes->calls[1].first, "nothing");
}

// Every case must fail before an application is reached, which the empty call record at the end
// confirms.
TEST(LocalAppleScriptEngine, ReportsCallsItCannotServeWithAppleScriptErrorNumbers) {
  auto notes = std::make_shared<RecordingApp>("Notes");
  LocalAppleScriptEngine engine({notes});
  auto script_ = std::get<0>(engine.compile(script));

  // This event passes no arguments although pair takes two. Getting notHandled and not
  // wrongArgumentCount shows that the event's kind is decided before its arguments are counted.
  AppleEvent otherEvent = subroutine("pair", {});
  otherEvent.eventID = fourCharCode("odoc");
  AppleEvent unnamed = subroutine("pair", {});
  unnamed.parameters.erase(ae::subroutineName);
  AppleEvent notAList = subroutine("pair", {});
  // The direct object is present but is text, so the failure concerns its type and not its
  // absence.
  notAList.parameters.insert_or_assign(ae::directObject, AEDesc::text("a"));

  // `plain` exists but addresses no application, so it gives the same number as a missing handler.
  // `elsewhere` names Mail, which this engine was not given.
  const std::pair<AppleEvent, int64_t> cases[] = {
      {subroutine("missing", {}), errors::notHandled},
      {subroutine("pair", {AEDesc::text("a")}), errors::wrongArgumentCount},
      {subroutine("elsewhere", {}), errors::appNotRunning},
      {subroutine("plain", {}), errors::notHandled},
      {otherEvent, errors::notHandled},
      {unnamed, errors::notHandled},
      {notAList, errors::coercionFailed},
  };
  for (const auto& [event, number] : cases) {
    auto outcome = script_->execute(event);
    const auto* error = std::get_if<ScriptError>(&outcome);
    ASSERT_NE(error, nullptr) << number;
    EXPECT_EQ(error->number, number);
    // Only the presence of a message is required, so its wording can change without breaking this
    // test.
    EXPECT_TRUE(error->message.has_value());
  }
  EXPECT_TRUE(notes->calls.empty());
}

TEST(LocalAppleScriptEngine, PassesTheApplicationsErrorsOnAsTheyCame) {
  auto notes = std::make_shared<RecordingApp>("Notes");
  LocalAppleScriptEngine engine({notes});
  auto script_ = std::get<0>(engine.compile(script));

  // A ScriptFailure keeps its number and text, including having no number at all. Another standard
  // exception gets the handlerFailed number and keeps its what() text.
  const std::pair<std::function<void()>, ScriptError> cases[] = {
      {[] { throw ScriptFailure(1001, "locked"); }, {1001, "locked"}},
      {[] { throw ScriptFailure(std::nullopt, "no number"); }, {std::nullopt, "no number"}},
      {[] { throw std::runtime_error("disk full"); }, {errors::handlerFailed, "disk full"}},
  };
  for (const auto& [raise, expected] : cases) {
    // The lambda holds `raise` by reference, which works because the call happens within the same
    // pass of the loop and the next pass installs a new answer.
    notes->answer = [&raise](std::string_view, const std::vector<AEDesc>&) -> std::optional<AEDesc> {
      raise();
      return std::nullopt;
    };
    // `nothing` takes no arguments and addresses Notes, so the only failure left is the one the
    // application raises.
    auto outcome = script_->execute(subroutine("nothing", {}));
    ASSERT_EQ(outcome.index(), 1u);
    EXPECT_EQ(std::get<1>(outcome), expected);
  }
}

}  // namespace
}  // namespace vesk::platform
