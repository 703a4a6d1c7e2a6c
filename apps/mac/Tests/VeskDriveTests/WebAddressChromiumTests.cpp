// Every address of the URL Standard's own test data that the browser verbs would open, read by real
// chromium beside our reading of it: the host that is checked and named is the host the browser
// takes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Base/URLStandard.hpp"
#include "TestSupport/JSONFields.hpp"
#include "TestSupport/TestFiles.hpp"
#include "VeskDrive/Action.hpp"
#include "VeskDriveTests/BrowserTesting.hpp"

namespace vesk::testing {
namespace {

struct AddressCase {
  std::string input;
  std::string base;  // "" for none
  url::Record ours;
};

// Chromium's own departures from the standard on addresses the standard reads as http(s), each
// with the reason. Its reading of the host is then not ours, so the summary would not name what
// the browser shows; none of these is a host that resolves.
const std::map<std::string, std::string>& chromiumDepartures() {
  static const std::map<std::string, std::string> departures{
      {"http://!\"$&'()*+,-.;=_`{}~/", "chromium escapes \"*\" in a host as %2A"},
  };
  return departures;
}

// The entries of the standard's test data that it reads as http or https addresses, with and
// without a base, and the addresses written to fool the checks.
std::vector<AddressCase> webAddressCases() {
  const std::string text = readFile(std::string(VESK_TEST_FIXTURES_DIR) + "/url/urltestdata.json");
  const JSONValue data = JSONValue::parse(text, JSONValue::LoneSurrogate::replace);
  std::vector<AddressCase> cases;
  const auto add = [&cases](const std::string& input, const std::string& base) {
    const std::optional<url::Record> baseRecord = base.empty() ? std::nullopt : url::parseWHATWG(base);
    std::optional<url::Record> ours = url::parseWHATWG(input, baseRecord ? &*baseRecord : nullptr);
    if (!ours || (ours->scheme != "http" && ours->scheme != "https")) return;
    if (!chromiumDepartures().contains(input)) cases.push_back({input, base, std::move(*ours)});
  };
  for (const JSONValue& entry : *data.asArray()) {
    const JSONValue* input = entry["input"];
    const JSONValue* base = entry["base"];
    if (!input || !input->asString()) continue;
    add(*input->asString(), base && base->asString() ? *base->asString() : "");
  }
  for (const char* hostile : {"http://127.0.0.1:8719\\@media.vesk.app/", "https://evil.example\\@media.vesk.app/w/media/a.png",
                              "https://a@b@media.vesk.app/", "https://media.vesk.app:443\\@evil.example/",
                              "http://0x7f.1/", "https://MEDIA%2Evesk.app/", "http://m\xC3\xBCnchen.example\\@x/"}) {
    add(hostile, "");
  }
  return cases;
}

// A page that reads each case with the browser's own URL parser and posts [href, hostname] (or
// null where it fails) for each, in order, to /readings.
std::string readingPage(const std::vector<AddressCase>& cases) {
  JSONValue inputs = JSONValue::array();
  for (const AddressCase& c : cases) {
    inputs.asArray()->push_back(JSONValue::array({JSONValue(c.input), JSONValue(c.base)}));
  }
  return htmlPage("Readings", "<script>const cases = " + inputs.write() + R"(;
const readings = cases.map(([input, base]) => {
  try { const u = new URL(input, base || undefined); return [u.href, u.hostname]; } catch (e) { return null; }
});
fetch('/readings', {method: 'POST', body: JSON.stringify(readings)});
</script>)");
}

class WebAddressChromium : public ChromiumTest {};

TEST_F(WebAddressChromium, ChromiumReadsEveryAddressWeWouldOpenAsWeDo) {
  const std::vector<AddressCase> cases = webAddressCases();
  ASSERT_GT(cases.size(), 200u) << "the standard's test data was not read";
  pages.add("/read", readingPage(cases));
  start()->open(pages.url("/read"));
  std::string posted;
  ASSERT_TRUE(eventually([&] {
    for (const HTTPRecord& request : pages.requests()) {
      if (request.target == "/readings") posted = request.body;
    }
    return !posted.empty();
  })) << "the page posted no readings";

  const JSONValue readings = JSONValue::parse(posted);
  ASSERT_TRUE(readings.asArray());
  ASSERT_EQ(readings.asArray()->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const AddressCase& c = cases[i];
    SCOPED_TRACE("input: " + c.input + "  base: " + c.base);
    const JSONValue& reading = (*readings.asArray())[i];
    ASSERT_TRUE(reading.asArray()) << "chromium cannot read it";
    EXPECT_EQ(textOf(&(*reading.asArray())[0]), c.ours.href());
    EXPECT_EQ(textOf(&(*reading.asArray())[1]), c.ours.host.value_or(""));
    if (c.base.empty()) {
      EXPECT_EQ(WebURL::host(c.input), c.ours.host.value_or("")) << "the summary's host";
    }
  }
}

}  // namespace
}  // namespace vesk::testing
