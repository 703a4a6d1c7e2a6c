// The browser verbs and power.ask: web pages in the user's Chrome ("c:" tabs) or in the private
// browser ("k:" tabs), named to the service by tab strings, and asking the person to turn on a
// switch. Each gated verb has passed its switch before it gets here.
#include <algorithm>
#include <cmath>

#include "VeskDrive/Browser/CDPPage.hpp"
#include "VeskDrive/Drive.hpp"
#include "VeskDrive/Browser/ChromeBridge.hpp"
#include "VeskDrive/Browser/OwnBrowser.hpp"

namespace vesk {
namespace {

// How long a new tab has to load before its first look.
constexpr Duration loadWait = std::chrono::seconds(1);
// The bounds of browser.wait's "seconds".
constexpr double defaultWaitSeconds = 300;
constexpr double leastWaitSeconds = 5;
constexpr double mostWaitSeconds = 540;

// A required web address: present, a string, not empty, http or https as the browser reads it.
url::Record webAddress(const JSONValue& args) {
  std::optional<url::Record> address = WebURL::read(require(args, "url"));
  if (!address) throw VerbError(Why::failed, "bad url");
  return std::move(*address);
}

// A copy of a list entry when it is an object, else an empty object.
JSONObject entry(const JSONValue& element) {
  const JSONObject* object = element.asObject();
  return object ? *object : JSONObject();
}

// The array under "tabs" of a list reply; empty when there is none.
const JSONArray& tabsOf(const JSONValue& reply) {
  static const JSONArray none;
  const JSONValue* tabs = reply["tabs"];
  return tabs && tabs->asArray() ? *tabs->asArray() : none;
}

}  // namespace

VerbOutput Drive::browserOpen(const JSONValue& args) {
  const url::Record url = webAddress(args);
  // The browser gets the address as read here, so that it goes where the summary says.
  const std::string address = url.href();
  const std::string profile = optionalText(args, "profile").value_or("theirs");
  std::string tabText;
  if (profile == "theirs" && theirsAllowed() && theirsConnected()) {
    tabText = "c:" + std::to_string(bridge().open(address, optionalText(args, "job"),
                                                   optionalBool(args, "read_only").value_or(false)));
  } else {
    tabText = "k:" + ownBrowser().open(address);
  }
  sleepFor(loadWait, CancelToken(), *parts_.clock);
  const auto opened = page(tab(tabText));
  Screen look = opened->look(false);
  opened->tellDialogs(look);
  look.tab = tabText;
  return {look.json(), "Opened " + url.host.value_or("")};
}

VerbOutput Drive::browserShow(const JSONValue& args) {
  const url::Record url = webAddress(args);
  const std::string address = url.href();
  if (parts_.workspace->hasChrome()) {
    parts_.workspace->openInChrome(address);
  } else if (!parts_.workspace->openWithDefault(address)) {
    throw VerbError(Why::failed, "no browser");
  }
  return {JSONValue::object({{"shown", true}}), "Opened " + url.host.value_or("") + " in your browser"};
}

VerbOutput Drive::powerAsk(const JSONValue& args) {
  const auto which = fromWire<DriveSwitch>(require(args, "power"));
  if (!which || *which == DriveSwitch::browser) throw VerbError(Why::failed, "bad power");
  if (parts_.settings->isOn(*which)) {
    return {JSONValue::object({{"asked", false}, {"already", true}}), "That was already on"};
  }
  if (auto show = showPower()) show(*which);
  return {JSONValue::object({{"asked", true}}), "Showed where to switch it on"};
}

VerbOutput Drive::browserWait(const JSONValue& args) {
  const Tab which = tab(require(args, "tab"));
  const auto* theirs = std::get_if<Tab::Theirs>(&which.value);
  if (!theirs) throw VerbError(Why::failed, "only their Chrome");
  requireTheirs();
  const double seconds =
      std::clamp(optionalNumber(args, "seconds").value_or(defaultWaitSeconds), leastWaitSeconds, mostWaitSeconds);
  const bool done = bridge().waitForPerson(theirs->id, require(args, "text"), seconds);
  return {JSONValue::object({{"done", done}}), done ? "They said it was done" : "Waited for them"};
}

VerbOutput Drive::browserList(const JSONValue&) {
  JSONArray tabs;
  if (theirsAllowed() && theirsConnected()) {
    try {
      JSONObject command;
      command.set("cmd", JSONValue("list"));
      const JSONValue reply = bridge().request(std::move(command));
      for (const JSONValue& element : tabsOf(reply)) {
        JSONObject tab = entry(element);
        const JSONValue* id = tab.find("tab");
        const int64_t number = id ? id->asInt().value_or(0) : 0;
        tab.set("tab", JSONValue("c:" + std::to_string(number)));
        tab.set("profile", JSONValue("theirs"));
        // Their Chrome shows an address as it was typed; a user name and password in it stay here.
        if (const JSONValue* url = tab.find("url"); url && url->asString()) {
          tab.set("url", JSONValue(WebURL::withoutCredentials(*url->asString())));
        }
        tabs.emplace_back(std::move(tab));
      }
    } catch (const VerbError&) {
      // Their Chrome did not list its tabs: the private ones are still worth listing.
    }
  }
  try {
    const JSONValue reply = ownBrowser().list();
    for (const JSONValue& element : tabsOf(reply)) {
      JSONObject tab = entry(element);
      tab.set("profile", JSONValue("vesk"));
      tabs.emplace_back(std::move(tab));
    }
  } catch (const VerbError&) {
    // No private browser, or it did not answer: the list shows what there is.
  } catch (const std::runtime_error&) {
    // The private browser could not start: the same.
  }
  const bool connected = theirsAllowed() && theirsConnected();
  return {JSONValue::object({{"tabs", std::move(tabs)}, {"theirs_connected", connected}}), "Listed Vesk's tabs"};
}

VerbOutput Drive::browserLook(const JSONValue& args) {
  const std::string tabText = require(args, "tab");
  const auto shown = page(tab(tabText));
  Screen look = shown->look(optionalBool(args, "png").value_or(false));
  shown->tellDialogs(look);
  look.tab = tabText;
  return {look.json(), "Looked at a tab"};
}

VerbOutput Drive::browserAct(const JSONValue& args) {
  const std::string tabText = require(args, "tab");
  const Action action = Action::parse(args["action"]);
  const auto acted = page(tab(tabText));
  if (const auto look = optionalText(args, "look"); look && acted->look(false).lookID() != *look) {
    throw VerbError(Why::locked, "stale_look");
  }
  const auto target = Target::parse(args["target"]);
  Screen after = acted->act(target, action);
  after.tab = tabText;
  const std::string name = after.title && !after.title->empty() ? *after.title : "a tab";
  return {after.json(), say(action, name)};
}

VerbOutput Drive::browserClose(const JSONValue& args) {
  const Tab which = tab(require(args, "tab"));
  if (const auto* theirs = std::get_if<Tab::Theirs>(&which.value)) {
    requireTheirs();
    bridge().close(theirs->id);
  } else {
    ownBrowser().close(std::get<Tab::Own>(which.value).target);
  }
  return {JSONValue::object({{"closed", true}}), "Closed a tab"};
}

}  // namespace vesk
