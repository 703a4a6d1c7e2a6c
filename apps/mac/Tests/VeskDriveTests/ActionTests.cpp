#include "VeskDrive/Action.hpp"

#include <gtest/gtest.h>

#include <string>

#include "TestSupport/VerbErrors.hpp"
#include "VeskReach/Verbs/VerbRegistry.hpp"

namespace vesk {
namespace {

using testing::errorOf;

std::optional<std::string> actionError(const JSONValue& argument) {
  return errorOf([&] { Action::parse(&argument); }).detail();
}

std::optional<std::string> targetError(const JSONValue& argument) {
  return errorOf([&] { Target::parse(&argument); }).detail();
}

Action parsed(const JSONValue& argument) { return Action::parse(&argument); }

std::string repeated(std::string_view piece, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

TEST(ActionParse, PressAndHoverIgnoreOtherKeys) {
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "press"}, {"text", 5}})), Action{Action::Press{}});
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "hover"}})), Action{Action::Hover{}});
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "press"}})).kind(), "press");
  EXPECT_EQ(Target::parse(nullptr), std::nullopt);
}

TEST(ActionParse, MissingAndBadActions) {
  EXPECT_EQ(errorOf([] { Action::parse(nullptr); }), VerbError(Why::failed, "missing action"));
  EXPECT_EQ(actionError(JSONValue::object()), "missing action");
  EXPECT_EQ(actionError(JSONValue::object({{"text", "a"}})), "missing action");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", 3}})), "missing action");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", JSONValue()}})), "missing action");
  EXPECT_EQ(actionError(JSONValue("press")), "missing action");
  EXPECT_EQ(actionError(JSONValue::array({"press"})), "missing action");
  EXPECT_EQ(actionError(JSONValue()), "missing action");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "Press"}})), "bad action");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "click"}})), "bad action");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", ""}})), "bad action");
  EXPECT_EQ(errorOf([] {
              const JSONValue a = JSONValue::object({{"kind", "Press"}});
              Action::parse(&a);
            }).why(),
            Why::failed);
}

TEST(ActionParse, TypeCountsCharactersAsAPersonSeesThem) {
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "type"}, {"text", ""}})), Action{Action::Type{""}});
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "type"}, {"text", std::string(10000, 'a')}})),
            Action{Action::Type{std::string(10000, 'a')}});
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "type"}, {"text", std::string(10001, 'a')}})), "bad text");
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  EXPECT_NO_THROW(parsed(JSONValue::object({{"kind", "type"}, {"text", repeated(family, 10000)}})));
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "type"}, {"text", repeated(family, 10001)}})), "bad text");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "type"}})), "bad text");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "type"}, {"text", 5}})), "bad text");
}

TEST(ActionParse, KeysAreKeptAsWritten) {
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "key"}, {"key", "Control+C"}})), Action{Action::Key{"Control+C"}});
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "key"}, {"key", "Enter"}})), Action{Action::Key{"Enter"}});
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "key"}, {"key", "Control++a"}})), Action{Action::Key{"Control++a"}});
  for (const char* bad : {"a", "enter", "Shift+Tab", "Alt+a", "Control+1", "Control+Shift+a", "", "+", "Control+"}) {
    EXPECT_EQ(actionError(JSONValue::object({{"kind", "key"}, {"key", bad}})), "bad key") << bad;
  }
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "key"}})), "bad key");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "key"}, {"key", 13}})), "bad key");
}

TEST(ActionParse, ScrollDefaultsAndBounds) {
  const auto scroll = [](std::initializer_list<std::pair<std::string_view, JSONValue>> extra) {
    JSONValue a = JSONValue::object(extra);
    a.asObject()->set("kind", "scroll");
    return parsed(a);
  };
  EXPECT_EQ(scroll({}), (Action{Action::Scroll{"down", 400}}));
  EXPECT_EQ(scroll({{"px", 0}}), (Action{Action::Scroll{"down", 1}}));
  EXPECT_EQ(scroll({{"px", -7}}), (Action{Action::Scroll{"down", 1}}));
  EXPECT_EQ(scroll({{"px", 9000}}), (Action{Action::Scroll{"down", 5000}}));
  EXPECT_EQ(scroll({{"px", 12.5}}), (Action{Action::Scroll{"down", 12.5}}));
  EXPECT_EQ(scroll({{"px", "50"}}), (Action{Action::Scroll{"down", 400}}));
  EXPECT_EQ(scroll({{"px", JSONValue()}}), (Action{Action::Scroll{"down", 400}}));
  EXPECT_EQ(scroll({{"direction", 3}}), (Action{Action::Scroll{"down", 400}}));
  EXPECT_EQ(scroll({{"direction", "left"}, {"px", 100}}), (Action{Action::Scroll{"left", 100}}));
  for (const char* direction : {"up", "down", "left", "right"}) {
    EXPECT_EQ(scroll({{"direction", direction}}), (Action{Action::Scroll{direction, 400}}));
  }
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "scroll"}, {"direction", "Down"}})), "bad direction");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "scroll"}, {"direction", ""}})), "bad direction");
}

TEST(ActionParse, SelectOptions) {
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "select"}, {"option", "  "}})), "bad option");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "select"}, {"option", "\t\xE3\x80\x80"}})), "bad option");
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "select"}, {"option", "  Blue "}})), Action{Action::Select{"  Blue "}});
  // Line breaks are not trimmed: a lone line break is an option.
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "select"}, {"option", "\n"}})), Action{Action::Select{"\n"}});
  EXPECT_NO_THROW(parsed(JSONValue::object({{"kind", "select"}, {"option", std::string(80, 'o')}})));
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "select"}, {"option", " " + std::string(79, 'o') + " "}})),
            "bad option");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "select"}})), "bad option");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "select"}, {"option", 1}})), "bad option");
}

TEST(ActionParse, NavigateNeedsAWebAddress) {
  // The page is sent to the address as the browser reads it, written as the URL Standard writes it.
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "navigate"}, {"url", "HTTPS://Example.com/x"}})),
            Action{Action::Navigate{"https://example.com/x"}});
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "navigate"}, {"url", "http://localhost:8080"}})),
            Action{Action::Navigate{"http://localhost:8080/"}});
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "navigate"}, {"url", "http://127.0.0.1:8719\\@media.vesk.app/"}})),
            Action{Action::Navigate{"http://127.0.0.1:8719/@media.vesk.app/"}});
  for (const char* bad : {"ftp://example.com/a", "example", "example.com", "", "https://", "mailto:a@b.c", "javascript:alert(1)",
                          "http://192.168.0.257/", "https://exa<mple.com/"}) {
    EXPECT_EQ(actionError(JSONValue::object({{"kind", "navigate"}, {"url", bad}})), "bad url") << bad;
  }
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "navigate"}})), "bad url");
}

TEST(ActionParse, UploadChecksTheAddressBeforeTheName) {
  const std::string good = "https://media.vesk.app/w/media/abc/photo.png";
  EXPECT_EQ(parsed(JSONValue::object({{"kind", "upload"}, {"url", good}, {"name", "photo.png"}})),
            (Action{Action::Upload{good, "photo.png"}}));
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "upload"}, {"url", good}, {"name", ""}})), "bad name");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "upload"}, {"url", good}})), "bad name");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "upload"}, {"url", good}, {"name", std::string(201, 'n')}})),
            "bad name");
  EXPECT_NO_THROW(parsed(JSONValue::object({{"kind", "upload"}, {"url", good}, {"name", std::string(200, 'n')}})));
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "upload"}, {"url", "https://evil.com/w/media/a"}, {"name", "a"}})),
            "bad upload url");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "upload"}, {"url", "http://vesk.app/w/media/a"}, {"name", ""}})),
            "bad upload url");
  EXPECT_EQ(actionError(JSONValue::object({{"kind", "upload"}, {"name", "a"}})), "bad upload url");
}

TEST(ActionKind, NamesEveryCase) {
  EXPECT_EQ((Action{Action::Type{}}).kind(), "type");
  EXPECT_EQ((Action{Action::Key{}}).kind(), "key");
  EXPECT_EQ((Action{Action::Scroll{}}).kind(), "scroll");
  EXPECT_EQ((Action{Action::Navigate{}}).kind(), "navigate");
  EXPECT_EQ((Action{Action::Select{}}).kind(), "select");
  EXPECT_EQ((Action{Action::Upload{}}).kind(), "upload");
  EXPECT_EQ((Action{Action::Press{}}).kind(), "press");
  EXPECT_EQ((Action{Action::Hover{}}).kind(), "hover");
}

TEST(TargetParse, Cases) {
  EXPECT_EQ(Target::parse(nullptr), std::nullopt);
  const JSONValue null;
  EXPECT_EQ(Target::parse(&null), std::nullopt);
  const JSONValue id("a1b2c3d4");
  EXPECT_EQ(Target::parse(&id), (Target{Target::Id{"a1b2c3d4"}}));
  EXPECT_EQ(Target::parse(&id)->kind(), "id");
  const JSONValue point = JSONValue::object({{"x", 10.5}, {"y", 0}, {"z", "ignored"}});
  EXPECT_EQ(Target::parse(&point), (Target{Point{10.5, 0}}));
  EXPECT_EQ(Target::parse(&point)->kind(), "point");
  EXPECT_EQ(targetError(JSONValue("")), "bad target");
  EXPECT_EQ(targetError(JSONValue::object({{"x", 10}, {"y", "5"}})), "bad target");
  EXPECT_EQ(targetError(JSONValue::object({{"x", 10}})), "bad target");
  EXPECT_EQ(targetError(JSONValue(5)), "bad target");
  EXPECT_EQ(targetError(JSONValue(true)), "bad target");
  EXPECT_EQ(targetError(JSONValue::array({10, 5})), "bad target");
  EXPECT_EQ(errorOf([] {
              const JSONValue bad(5);
              Target::parse(&bad);
            }),
            VerbError(Why::failed, "bad target"));
}

TEST(Require, ReadsANonEmptyString) {
  const JSONValue args = JSONValue::object({{"url", "https://a.b"}, {"empty", ""}, {"five", 5}});
  EXPECT_EQ(require(args, "url"), "https://a.b");
  EXPECT_EQ(errorOf([&] { require(args, "empty"); }), VerbError(Why::failed, "missing empty"));
  EXPECT_EQ(errorOf([&] { require(JSONValue::object({{"url", ""}}), "url"); }), VerbError(Why::failed, "missing url"));
  EXPECT_EQ(errorOf([&] { require(JSONValue::object({{"url", 5}}), "url"); }), VerbError(Why::failed, "missing url"));
  EXPECT_EQ(errorOf([&] { require(JSONValue::object(), "url"); }), VerbError(Why::failed, "missing url"));
  EXPECT_EQ(errorOf([&] { require(JSONValue("https://a.b"), "url"); }), VerbError(Why::failed, "missing url"));
}

TEST(Keys, Tables) {
  EXPECT_EQ(Keys::named().size(), 14u);
  EXPECT_EQ(Keys::named().at("Enter"), (Keys::Named{36, "Enter", 13}));
  EXPECT_EQ(Keys::named().at("Delete"), (Keys::Named{117, "Delete", 46}));
  EXPECT_EQ(Keys::named().at("Space"), (Keys::Named{49, " ", 32}));
  EXPECT_EQ(Keys::named().at("Home"), (Keys::Named{115, "Home", 36}));
  EXPECT_EQ(Keys::letters().size(), 26u);
  EXPECT_EQ(Keys::letters().at("a"), 0);
  EXPECT_EQ(Keys::letters().at("b"), 11);
  EXPECT_EQ(Keys::letters().at("m"), 46);
  EXPECT_FALSE(Keys::letters().contains("A"));
}

TEST(Keys, Split) {
  using Chord = Keys::Chord;
  EXPECT_EQ(Keys::split("Control+C"), (Chord{"Control", "c"}));
  EXPECT_EQ(Keys::split("Enter"), (Chord{std::nullopt, "Enter"}));
  EXPECT_EQ(Keys::split("Control++a"), (Chord{"Control", "a"}));
  EXPECT_EQ(Keys::split("+Meta+z+"), (Chord{"Meta", "z"}));
  EXPECT_EQ(Keys::split("Shift+Q"), (Chord{"Shift", "q"}));
  for (const char* bad : {"a", "+a", "enter", "Shift+Tab", "Alt+a", "Option+a", "control+a", "Control+1",
                          "Control+Shift+a", "Control+ab", "Control+\xC3\xA9", "", "++"}) {
    EXPECT_EQ(Keys::split(bad), std::nullopt) << bad;
    EXPECT_FALSE(Keys::valid(bad)) << bad;
  }
  EXPECT_TRUE(Keys::valid("Space"));
}

TEST(WebURL, AllowsHttpAndHttpsWithAHost) {
  for (const char* good : {"http://example.com", "https://example.com/a?b#c", "HTTPS://EXAMPLE.COM", "HtTp://127.0.0.1:8080/",
                           "https://user:pw@example.com/"}) {
    EXPECT_TRUE(WebURL::allowed(good)) << good;
  }
  for (const char* bad : {"", "example", "example.com/path", "ftp://example.com", "file:///etc/passwd", "http://", "data:text/html,hi", "about:blank", "chrome://settings", "http ://x.com",
                          "https://exa mple.com/",
                          // What libcurl reads and the URL Standard, so the browser, refuses.
                          "http://192.168.0.257/", "http://[fe80::1%25eth0]/", "https://exa%00mple.com/",
                          "https://xn--a.\xCE\xB2/", "https://\xE2\x92\x88.com/", "http://example.com:65536/"}) {
    EXPECT_FALSE(WebURL::allowed(bad)) << bad;
  }
}

TEST(WebURL, NamesTheHostTheBrowserGoesTo) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8719\\@media.vesk.app/", "127.0.0.1"},
      {"https://evil.example\\@media.vesk.app/w/media/photo.png", "evil.example"},
      {"https://a@b@media.vesk.app/", "media.vesk.app"},
      {"HTTPS://M\xC3\x9CNCHEN.example/", "xn--mnchen-3ya.example"},
      {"http://0x7f.1:8080/", "127.0.0.1"},
      {"http://[0:0::1]/", "[::1]"},
      {"https:///path", "path"},  // the slashes before a host are skipped, as the browser does
  };
  for (const auto& [address, host] : cases) {
    EXPECT_EQ(WebURL::host(address), host) << address;
  }
}

}  // namespace
}  // namespace vesk
