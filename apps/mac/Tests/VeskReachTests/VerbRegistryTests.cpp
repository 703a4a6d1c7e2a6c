/*
 * Exercises a name-to-verb table, its chain of undo handlers, the check for a required string
 * argument and the JSON form of undo actions. Verbs are registered in lists and looked up by exact
 * name, while perform() offers an action to one handler after another until one takes it or
 * throws. Undo actions are built by named factories, compared by value, and carried to JSON and
 * back under one key that names the case. Both expected and unexpected exceptions are checked by
 * value, so a wrong message fails as well as a wrong type.
 */
#include "VeskReach/Verbs/VerbRegistry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vesk {
namespace {

// The number passed in marks the registration: a test reads it back from run() to learn which of
// several verbs with one name is held. It is captured by value because the function outlives this
// call.
VerbFunction answering(JSONValue result) {
  return [result](const JSONValue&) { return VerbOutput{result, "Ran"}; };
}

TEST(VerbRegistryTest, NamesAreSortedAndALaterVerbReplacesAnEarlierOne) {
  VerbRegistry registry;
  EXPECT_TRUE(registry.names().empty());
  // Both entries share a name within one call, so the list order decides: the second wins and
  // run() gives 2.
  registry.registerVerbs({Verb{"sync.full", std::nullopt, answering(1)},
                          Verb{"sync.full", std::nullopt, answering(2)}});
  registry.registerVerbs({Verb{"agents.list", Source::agents, answering(3)}});
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"agents.list", "sync.full"}));
  EXPECT_EQ(registry.verb("sync.full")->run(JSONValue::object()).result, JSONValue(2));
  EXPECT_EQ(registry.verb("agents.list")->source, Source::agents);

  // Replacement swaps the whole verb, not just its function: the result goes from 2 to 4 and the
  // source from none to files.
  registry.registerVerbs({Verb{"sync.full", Source::files, answering(4)}});
  auto replaced = registry.verb("sync.full");
  EXPECT_EQ(replaced->run(JSONValue::object()).result, JSONValue(4));
  EXPECT_EQ(replaced->source, Source::files);
  EXPECT_FALSE(registry.verb("Sync.Full").has_value());
}

TEST(VerbRegistryTest, PerformOffersTheActionToTheHandlersInOrder) {
  const auto action = UndoAction::notesDelete("n1");
  struct Case {
    const char* name;
    std::vector<int> behaviours;  // per handler: 0 declines, 1 takes it, 2 throws
    // Indexes of the handlers in the order they were asked. With behaviours {0, 1, 1} this is {0,
    // 1}: the second takes the action, so the third is never asked.
    std::vector<int> called;
    // Empty means perform() must return normally.
    std::optional<VerbError> error;
  };
  const Case cases[] = {
      {"no handlers", {}, {}, VerbError(Why::failed, "no way to undo that")},
      {"nobody takes it", {0, 0}, {0, 1}, VerbError(Why::failed, "no way to undo that")},
      {"the second takes it", {0, 1, 1}, {0, 1}, std::nullopt},
      {"the first throws", {2, 1}, {0}, VerbError(Why::notFound, "no such note")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VerbRegistry registry;
    std::vector<int> called;
    for (size_t i = 0; i < c.behaviours.size(); ++i) {
      // The index and behaviour are copied because they change with each turn of the loop; the
      // rest is captured by reference and outlives the registry's use of it.
      registry.addUndoer([&, i, behaviour = c.behaviours[i]](const UndoAction& a) {
        EXPECT_EQ(a, action);
        called.push_back(static_cast<int>(i));
        if (behaviour == 2) throw VerbError(Why::notFound, "no such note");
        return behaviour == 1;
      });
    }
    try {
      registry.perform(action);
      // Reached only when perform() returned, so a case that expects an error fails here instead
      // of passing unnoticed.
      EXPECT_FALSE(c.error.has_value());
    } catch (const VerbError& e) {
      // An empty optional never equals a value, so an error in a case that expects none fails too.
      EXPECT_EQ(c.error, e);
    }
    EXPECT_EQ(called, c.called);
  }
}

TEST(VerbRegistryTest, HandlersMayUseTheRegistry) {
  VerbRegistry registry;
  registry.addUndoer([&](const UndoAction&) {
    // Changes the registry while perform() is still running this handler. A plain mutex held
    // across the handler call would deadlock here.
    registry.registerVerbs({Verb{"notes.create", std::nullopt, answering(1)}});
    return true;
  });
  registry.perform(UndoAction::notesDelete("n"));
  EXPECT_TRUE(registry.verb("notes.create").has_value());
}

TEST(RequireTest, GivesOnlyANonEmptyString) {
  EXPECT_EQ(require(JSONValue::object({{"id", "x/y"}}), "id"), "x/y");
  // An empty string, a number, null, an absent member, an array that merely contains the name, and
  // a default value all end in the same "missing id" error.
  const JSONValue refused[] = {JSONValue::object({{"id", ""}}), JSONValue::object({{"id", 5}}),
                               JSONValue::object({{"id", nullptr}}), JSONValue::object(),
                               JSONValue::array({"id"}), JSONValue()};
  for (const auto& args : refused) {
    SCOPED_TRACE(args.write());
    try {
      require(args, "id");
      ADD_FAILURE() << "accepted";
    } catch (const VerbError& e) {
      EXPECT_EQ(e, VerbError(Why::failed, "missing id"));
    }
  }
}

// --- Undo actions ---

TEST(UndoActionTest, EveryCaseRoundTripsThroughItsJSONForm) {
  // Empty ids and empty field sets are legal, and a null inside the fields must survive as null
  // rather than be dropped.
  const std::pair<UndoAction, const char*> cases[] = {
      {UndoAction::remindersDelete(""), R"({"remindersDelete":{"id":""}})"},
      {UndoAction::remindersRestore("r", JSONValue::object()),
       R"({"remindersRestore":{"id":"r","fields":{}}})"},
      {UndoAction::remindersRestore("r", JSONValue::object({{"title", "Milk"}, {"due", nullptr}})),
       R"({"remindersRestore":{"id":"r","fields":{"title":"Milk","due":null}}})"},
      {UndoAction::remindersComplete("r", false), R"({"remindersComplete":{"id":"r","done":false}})"},
      {UndoAction::notesDelete("n"), R"({"notesDelete":{"id":"n"}})"},
      {UndoAction::notesSetBody("n", "<p>a/b</p>"), R"({"notesSetBody":{"id":"n","body":"<p>a/b</p>"}})"},
      {UndoAction::filesMove("/a", "/b"), R"({"filesMove":{"from":"/a","to":"/b"}})"},
      {UndoAction::filesUntrash("/t/a", "/a"), R"({"filesUntrash":{"trashed":"/t/a","original":"/a"}})"},
  };
  for (const auto& [action, json] : cases) {
    SCOPED_TRACE(json);
    // Comparing parsed values instead of text keeps whitespace out of the result.
    EXPECT_EQ(action.toJSON(), JSONValue::parse(json));
    EXPECT_EQ(UndoAction::fromJSON(JSONValue::parse(json)), action);
  }
}

TEST(UndoActionTest, DecodingIgnoresUnknownMembers) {
  // Extra members are ignored at both levels: "why" inside the case and "note" beside it. Since
  // "note" names no case, it does not count towards the limit of one key.
  EXPECT_EQ(UndoAction::fromJSON(JSONValue::parse(
                R"({"filesMove":{"from":"/a","to":"/b","why":1},"note":{"id":"x"}})")),
            UndoAction::filesMove("/a", "/b"));
  // The body must be present but may be empty, unlike an argument read through require().
  EXPECT_EQ(UndoAction::fromJSON(JSONValue::parse(R"({"notesSetBody":{"id":"n","body":"","title":"t"}})")),
            UndoAction::notesSetBody("n", ""));
}

TEST(UndoActionTest, DecodingRefusesWhatIsNotExactlyOneWellFormedCase) {
  // The second value is the exact message, or null where only the error type matters. Case names
  // are matched with their capitals, so "FilesMove" counts as no key at all, and neither "true"
  // nor 1 passes for a boolean.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "Invalid number of keys found, expected one."},
      {R"({"notesDelete":{"id":"a"},"remindersDelete":{"id":"a"}})",
       "Invalid number of keys found, expected one."},
      {R"({"FilesMove":{"from":"/a","to":"/b"}})", "Invalid number of keys found, expected one."},
      {R"([{"notesDelete":{"id":"a"}}])", nullptr},
      {R"({"remindersComplete":{"id":"r","done":"true"}})", nullptr},
      {R"({"remindersComplete":{"id":"r","done":1}})", nullptr},
      {R"({"notesSetBody":{"id":"n"}})", nullptr},
      {R"({"remindersRestore":{"id":"r"}})", nullptr},
      {R"({"filesMove":{"from":"/a","to":null}})", nullptr},
      {R"({"notesDelete":"n"})", nullptr},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    try {
      UndoAction::fromJSON(JSONValue::parse(json));
      ADD_FAILURE() << "decoded";
    } catch (const RecordError& e) {
      if (message) {
        EXPECT_STREQ(e.what(), message);
      }
    }
  }
}

TEST(UndoActionTest, EqualityComparesCaseAndEveryField) {
  const auto fields = JSONValue::object({{"title", "a"}});
  EXPECT_EQ(UndoAction::remindersRestore("r", fields), UndoAction::remindersRestore("r", fields));
  EXPECT_NE(UndoAction::remindersRestore("r", fields),
            UndoAction::remindersRestore("r", JSONValue::object({{"title", "b"}})));
  // Same two paths in swapped roles: the move and its reverse must differ.
  EXPECT_NE(UndoAction::filesMove("/a", "/b"), UndoAction::filesMove("/b", "/a"));
  EXPECT_NE(UndoAction::remindersDelete("x"), UndoAction::notesDelete("x"));
  EXPECT_NE(UndoAction::remindersComplete("x", true), UndoAction::remindersComplete("x", false));
}

}  // namespace
}  // namespace vesk
