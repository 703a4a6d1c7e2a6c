// The extension link's checks: each command and message that is well formed, and the first
// failure of each that is not.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "VeskDrive/Browser/ExtSchema.hpp"

namespace vesk {
namespace {

// One row of a table: a JSON text and the result the schema must give for it. Both the command
// table and the message table use it, so the same row shape serves either direction of the link.
struct SchemaCase {
  const char* json;
  // std::nullopt stands for a well formed text; otherwise the string must equal the schema's error
  // exactly.
  std::optional<std::string> error;
};

// The count is of pieces, not of bytes or scalars. The family emoji below takes 25 bytes, so
// repeated(family, 40) gives 1000 bytes but 40 visible characters.
std::string repeated(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Rows with two faults fix the order of the checks. With the url "about:blank" and an empty job
// the answer is "bad url", so the url is judged before the job; with an empty job and a readOnly
// of "yes" it is "bad job", so readOnly comes last. Reordering the checks in the schema would
// change these answers.
TEST(ExtSchemaCommand, GivesTheFirstFailureOrNothing) {
  // Command ids and tabs run from 1 to 2147483647, the largest signed 32-bit number, and must be
  // whole JSON numbers; 2147483648 and "1" both fail. A wait folds its tab and text into one
  // error, while resume, close and cdp name the tab. The scheme of a url is matched ignoring case,
  // but cmd and method names are not. Params may be left out for DOM.focus, yet Page.navigate
  // needs them for its url, so leaving them out gives "bad url".
  const SchemaCase cases[] = {
      {R"({"cmd":"list","id":1})", std::nullopt},
      {R"({"cmd":"list","id":2147483647})", std::nullopt},
      {R"({"cmd":"list","id":0})", "bad id"},
      {R"({"cmd":"list","id":1.5})", "bad id"},
      {R"({"cmd":"list","id":-3})", "bad id"},
      {R"({"cmd":"list","id":2147483648})", "bad id"},
      {R"({"cmd":"list","id":"1"})", "bad id"},
      {R"({"cmd":"list"})", "bad id"},
      {R"([{"cmd":"list","id":1}])", "not an object"},
      {R"("list")", "not an object"},
      {R"({"cmd":3,"id":1})", "bad cmd"},
      {R"({"cmd":"List","id":1})", "bad cmd"},
      {R"({"id":1})", "bad cmd"},
      // open
      {R"({"cmd":"open","id":1,"url":"https://a.example/x"})", std::nullopt},
      {R"({"cmd":"open","id":1,"url":"HTTP://a.example","job":"Find a lamp","readOnly":true})", std::nullopt},
      {R"({"cmd":"open","id":1,"url":"https://a.example","readOnly":false})", std::nullopt},
      {R"({"cmd":"open","id":1,"url":"https://a.example","job":"del \u007f ok"})", std::nullopt},
      {R"({"cmd":"open","id":1,"url":"about:blank"})", "bad url"},
      {R"({"cmd":"open","id":1,"url":"file:///etc/passwd"})", "bad url"},
      {R"({"cmd":"open","id":1})", "bad url"},
      {R"({"cmd":"open","id":1,"url":"about:blank","job":""})", "bad url"},
      {R"({"cmd":"open","id":1,"url":"https://a.example","job":""})", "bad job"},
      {R"({"cmd":"open","id":1,"url":"https://a.example","job":"tab\there"})", "bad job"},
      {R"({"cmd":"open","id":1,"url":"https://a.example","job":7})", "bad job"},
      {R"({"cmd":"open","id":1,"url":"https://a.example","readOnly":"yes"})", "bad readOnly"},
      {R"({"cmd":"open","id":1,"url":"https://a.example","job":"","readOnly":"yes"})", "bad job"},
      // wait, resume, close
      {R"({"cmd":"wait","id":1,"tab":4,"text":"Sign in, then say done"})", std::nullopt},
      {R"({"cmd":"wait","id":1,"tab":4,"text":""})", "bad wait"},
      {R"({"cmd":"wait","id":1,"tab":0,"text":"x"})", "bad wait"},
      {R"({"cmd":"wait","id":1,"text":"x"})", "bad wait"},
      {R"({"cmd":"resume","id":1,"tab":2147483647})", std::nullopt},
      {R"({"cmd":"resume","id":1,"tab":2147483648})", "bad tab"},
      {R"({"cmd":"close","id":1,"tab":3})", std::nullopt},
      {R"({"cmd":"close","id":1,"tab":"3"})", "bad tab"},
      // cdp
      {R"({"cmd":"cdp","id":1,"tab":3,"method":"DOM.focus","params":{"backendNodeId":5}})", std::nullopt},
      {R"({"cmd":"cdp","id":1,"tab":3,"method":"DOM.focus"})", std::nullopt},
      {R"({"cmd":"cdp","id":1,"tab":3,"method":"Page.handleJavaScriptDialog","params":{"accept":false}})",
       std::nullopt},
      {R"({"cmd":"cdp","id":1,"tab":3,"method":"Page.navigate","params":{"url":"https://b.example"}})", std::nullopt},
      {R"({"cmd":"cdp","id":1,"tab":0,"method":"DOM.focus","params":{}})", "bad tab"},
      {R"({"cmd":"cdp","id":1,"tab":3,"method":"Runtime.evaluate","params":{}})", "method not allowed"},
      {R"({"cmd":"cdp","id":1,"tab":3,"method":"dom.focus","params":{}})", "method not allowed"},
      {R"({"cmd":"cdp","id":1,"tab":3,"params":{}})", "method not allowed"},
      {R"({"cmd":"cdp","id":1,"tab":3,"method":"DOM.focus","params":[]})", "bad params"},
      {R"({"cmd":"cdp","id":1,"tab":3,"method":"Page.navigate","params":{}})", "bad url"},
      {R"({"cmd":"cdp","id":1,"tab":3,"method":"Page.navigate"})", "bad url"},
      {R"({"cmd":"cdp","id":1,"tab":3,"method":"Page.navigate","params":{"url":"javascript:void 0"}})", "bad url"},
  };
  // The JSON text is printed on a mismatch, since the loop alone would not tell which row failed.
  for (const SchemaCase& c : cases) {
    EXPECT_EQ(ExtSchema::commandError(JSONValue::parse(c.json)), c.error) << c.json;
  }
}

// Limits are counted in visible characters: 40 for a job, 160 for a wait's text. Counting bytes or
// scalars would refuse forty family emoji, which are 1000 bytes and 280 scalars. Each limit is
// tried exactly at its end and one past it.
TEST(ExtSchemaCommand, CountsCharactersAsAPersonSeesThem) {
  // One family emoji is seven scalars and one character.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
  // The key names the field that receives the long text, so one loop can test both job and text.
  struct Length {
    std::string cmd;
    std::string key;
    std::string text;
    std::optional<std::string> error;
  };
  const Length cases[] = {
      {"open", "job", repeated("a", 40), std::nullopt},
      {"open", "job", repeated("a", 41), "bad job"},
      {"open", "job", repeated(family, 40), std::nullopt},
      {"open", "job", repeated("e\xCC\x81", 41), "bad job"},
      {"wait", "text", repeated("b", 160), std::nullopt},
      {"wait", "text", repeated("b", 161), "bad wait"},
      {"wait", "text", repeated(family, 160), std::nullopt},
  };
  // Every command carries both a url and a tab, so the same object meets the other needs of open
  // and of wait. The rows that expect no error also show that a field the command does not use is
  // accepted.
  for (const Length& c : cases) {
    JSONObject command;
    command.set("cmd", c.cmd);
    command.set("id", 9);
    command.set("url", "https://a.example");
    command.set("tab", 2);
    command.set(c.key, c.text);
    // On a mismatch the size in bytes is printed instead of the text, which can be 4000 bytes
    // long.
    EXPECT_EQ(ExtSchema::commandError(JSONValue(std::move(command))), c.error) << c.cmd << " " << c.text.size();
  }
}

// Most faults share one error for their message type, but a failed reply lacking a string error
// has its own, "reply without error". An ok that is not a boolean is still "bad reply".
TEST(ExtSchemaMessage, GivesTheFirstFailureOrNothing) {
  // Reply ids are looser than command ids: 0 and 1e300 pass, while -1 and 2.5 fail, so the rule is
  // a whole number that is not negative, with no 32-bit ceiling. The v of a hello may be any
  // number, even 2.5. An event needs a method but may omit params; if present they must be an
  // object. A command sent as a message has no t and fails there.
  const SchemaCase cases[] = {
      {R"({"t":"hello","v":1})", std::nullopt},
      {R"({"t":"hello","v":2.5})", std::nullopt},
      {R"({"t":"hello"})", "bad hello"},
      {R"({"t":"hello","v":"1"})", "bad hello"},
      {R"({"t":"download","tab":8})", std::nullopt},
      {R"({"t":"download","tab":-8})", "bad download"},
      {R"({"t":"done","tab":1})", std::nullopt},
      {R"({"t":"done","tab":0})", "bad done"},
      {R"({"t":"detached","tab":1,"reason":"canceled_by_user"})", std::nullopt},
      {R"({"t":"detached","tab":1})", "bad detached"},
      {R"({"t":"detached","tab":1.25,"reason":"x"})", "bad detached"},
      {R"({"t":"event","tab":4,"method":"Page.javascriptDialogOpening","params":{"type":"alert"}})", std::nullopt},
      {R"({"t":"event","tab":4,"method":"Page.javascriptDialogClosed"})", std::nullopt},
      {R"({"t":"event","tab":4,"method":"Page.javascriptDialogOpening","params":[]})", "bad event"},
      {R"({"t":"event","tab":4})", "bad event"},
      {R"({"t":"event","tab":0,"method":"Page.javascriptDialogClosed"})", "bad event"},
      {R"({"t":"reply","id":0,"ok":true})", std::nullopt},
      {R"({"t":"reply","id":3,"ok":true,"result":null})", std::nullopt},
      {R"({"t":"reply","id":1e300,"ok":true})", std::nullopt},
      {R"({"t":"reply","id":3,"ok":false,"error":"No tab with id: 3"})", std::nullopt},
      {R"({"t":"reply","id":3,"ok":false})", "reply without error"},
      {R"({"t":"reply","id":3,"ok":false,"error":5})", "reply without error"},
      {R"({"t":"reply","id":3,"ok":"yes"})", "bad reply"},
      {R"({"t":"reply","id":-1,"ok":true})", "bad reply"},
      {R"({"t":"reply","id":2.5,"ok":true})", "bad reply"},
      {R"({"t":"reply","ok":true})", "bad reply"},
      {R"({"t":"ping"})", "bad t"},
      {R"({"t":7})", "bad t"},
      {R"({"cmd":"list","id":1})", "bad t"},
      {R"([1,2])", "not an object"},
      {R"(null)", "not an object"},
  };
  // A top-level null parses to a value like any other, so it reaches messageError and gets "not an
  // object".
  for (const SchemaCase& c : cases) {
    EXPECT_EQ(ExtSchema::messageError(JSONValue::parse(c.json)), c.error) << c.json;
  }
}

}  // namespace
}  // namespace vesk
