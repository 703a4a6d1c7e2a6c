// The facade itself: building, starting, the verb table with its switch gates, and what the
// verbs share (tab strings, "since", summaries).
#include "VeskDrive/Drive.hpp"

#include <algorithm>
#include <charconv>

#include "Platform/Paths.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"
#include "VeskDrive/Browser/CDPPage.hpp"
#include "VeskDrive/Browser/ChromeBridge.hpp"
#include "VeskDrive/Messages/MessagesStore.hpp"
#include "VeskDrive/Browser/NativeMessaging.hpp"
#include "VeskDrive/Browser/OwnBrowser.hpp"
#include "VeskDrive/Browser/Uploads.hpp"

namespace vesk {
namespace {

// How far back "since" reaches when the caller gives none: 30 days.
constexpr auto defaultLookBack = std::chrono::seconds(2'592'000);

// A decimal integer: an optional "+" or "-", then ASCII digits only, within 64 bits.
std::optional<int64_t> decimal(std::string_view text) {
  // The sign is noted before it is stripped, because std::from_chars accepts a leading "-" but not
  // a "+".
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Checked before parsing because std::from_chars would stop quietly at the first other
  // character. This turns away "", "-", "12a" and "+-5", whose second sign is still there after
  // one is removed.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // "-5" is parsed with its sign, so the lowest 64-bit value still fits, while "+5" is parsed as
  // "5".
  const std::string_view number = negative ? text : digits;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number such as 9223372036854775808, one past the largest int64_t, ends here with an
  // out-of-range error.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

// Writes the form that `tab` parses back to an equal Tab. The number is written afresh, so a tab
// given as "c:+07" comes out as "c:7".
std::string Drive::Tab::text() const {
  if (const auto* theirs = std::get_if<Theirs>(&value)) return "c:" + std::to_string(theirs->id);
  return "k:" + std::get<Own>(value).target;
}

Drive::Drive(Parts parts) : parts_(std::move(parts)) {}

std::shared_ptr<Drive> Drive::live(std::shared_ptr<DriveSettings> settings) {
  Parts parts;
  parts.chrome = ChromeBridge::make(NativeHost::socketPath(), NativeHost::bundledHostPath(), PeerPolicy::ownTeam());
  parts.own = OwnBrowser::make(paths::veskSupport() / "Chrome");
  parts.apps = AppDriver::live(settings);
  parts.messages = std::make_shared<MessagesStore>(MessagesStore::defaultFolder());
  // Moved last, since AppDriver::live above still needs the pointer; the driver and the Drive are
  // given the same settings object.
  parts.settings = std::move(settings);
  return make(std::move(parts));
}

std::shared_ptr<Drive> Drive::make(Parts parts) {
  if (!parts.settings) throw std::invalid_argument("Drive needs its settings");
  if (!parts.workspace) throw std::invalid_argument("Drive needs a workspace");
  if (!parts.clock) throw std::invalid_argument("Drive needs a clock");
  // The constructor is private, which std::make_shared could not reach. The shared_ptr must exist
  // before `verbs` is called, because `verb` relies on shared_from_this.
  return std::shared_ptr<Drive>(new Drive(std::move(parts)));
}

void Drive::registerIn(VerbRegistry& registry) { registry.registerVerbs(verbs()); }

std::vector<Verb> Drive::verbs() {
  using S = DriveSwitch;
  // Keep this order in step with `verbNames`. power.ask has no gate, since it has to work while
  // the switch it asks about is off.
  return {
      verb("browser.open", S::browser, &Drive::browserOpen),
      verb("browser.show", S::browser, &Drive::browserShow),
      verb("power.ask", std::nullopt, &Drive::powerAsk),
      verb("browser.wait", S::browser, &Drive::browserWait),
      verb("browser.list", S::browser, &Drive::browserList),
      verb("browser.look", S::browser, &Drive::browserLook),
      verb("browser.act", S::browser, &Drive::browserAct),
      verb("browser.close", S::browser, &Drive::browserClose),
      verb("app.look", S::apps, &Drive::appLook),
      verb("app.act", S::apps, &Drive::appAct),
      verb("messages.search", S::messages, &Drive::messagesSearch),
      verb("messages.send", S::messages, &Drive::messagesSend),
      verb("shell.run", S::shell, &Drive::shellRun),
  };
}

// The closure holds a strong reference, so the Drive lives as long as any verb made from it. The
// gate is read at every run rather than here, so a switch changed later counts from the next call
// without registering again.
Verb Drive::verb(std::string_view name, std::optional<DriveSwitch> gate, Body body) {
  auto self = shared_from_this();
  return Verb{.name = std::string(name), .source = std::nullopt, .run = [self, gate, body](const JSONValue& args) {
                if (gate) self->gate(*gate);
                return ((*self).*body)(args);
              }};
}

void Drive::gate(DriveSwitch which) const {
  if (!parts_.settings->isOn(which)) throw VerbError(Why::off);
}

// The reference stays good for the life of the Drive, because `parts_` is const and its pointers
// are never replaced.
OwnBrowser& Drive::ownBrowser() const {
  if (!parts_.own) throw VerbError(Why::failed, "no_private_browser");
  return *parts_.own;
}

AppDriver& Drive::appDriver() const {
  if (!parts_.apps) throw VerbError(Why::failed, "no_app_driver");
  return *parts_.apps;
}

MessagesStore& Drive::messagesStore() const {
  if (!parts_.messages) throw VerbError(Why::failed, "no_messages_store");
  return *parts_.messages;
}

void Drive::setShowPower(std::function<void(DriveSwitch)> callback) {
  std::lock_guard lock(mutex_);
  showPower_ = std::move(callback);
}

// Returns a copy, so powerAsk calls it after the lock is released and the callback may itself call
// setShowPower without a deadlock.
std::function<void(DriveSwitch)> Drive::showPower() const {
  std::lock_guard lock(mutex_);
  return showPower_;
}

void Drive::start() {
  std::lock_guard lock(startMutex_);
  if (listening_) return;
  // Storing the result means a failed attempt leaves the flag false and a later `start` tries
  // again. The lock is held throughout, so two simultaneous calls cannot both listen.
  listening_ = listen();
}

Drive::Tab Drive::tab(std::string_view text) {
  if (text.starts_with("c:")) {
    // When the number is bad, as in "c:12x", control falls out of the branch to the shared throw
    // below.
    if (auto id = decimal(text.substr(2))) return Tab{Tab::Theirs{*id}};
  } else if (text.starts_with("k:") && text.size() > 2) {
    return Tab{Tab::Own{std::string(text.substr(2))}};
  }
  throw VerbError(Why::notFound, "bad tab");
}

std::shared_ptr<CDPPage> Drive::page(const Tab& tab) {
  if (const auto* theirs = std::get_if<Tab::Theirs>(&tab.value)) {
    // Comes first so that a refused call moves no tab in the user's Chrome.
    requireTheirs();
    // Each verb on their tab finds it in front, also after the person went to another tab.
    bridge().bringToFront(theirs->id);
    return bridge().page(theirs->id);
  }
  return ownBrowser().page(std::get<Tab::Own>(tab.value).target);
}

WallTime Drive::since(const JSONValue& args) const {
  const JSONValue* since = args["since"];
  if (since && since->asString()) {
    if (auto date = Wire::date(*since->asString())) return *date;
    throw VerbError(Why::failed, "bad since");
  }
  // Uses the Drive's own clock, so a clock passed in Parts also decides what "now" is.
  return parts_.clock->wallNow() - defaultLookBack;
}

// Tests the action's kind one by one. Typed text is left out of the sentence, and a navigation
// names only the host, not the rest of the address or `name`.
std::string Drive::say(const Action& action, std::string_view name) {
  const std::string on(name);
  if (action.as<Action::Type>()) return "Typed in " + on;
  if (const auto* key = action.as<Action::Key>()) return "Pressed " + key->key + " in " + on;
  if (action.as<Action::Scroll>()) return "Scrolled " + on;
  if (const auto* go = action.as<Action::Navigate>()) {
    return "Went to " + WebURL::host(go->url);
  }
  if (const auto* select = action.as<Action::Select>()) return "Chose " + select->option + " in " + on;
  if (const auto* upload = action.as<Action::Upload>()) {
    // Cleaned by the same function that names the stored file: "../a/b.pdf" loses its slashes,
    // then its leading dots, and reads "ab.pdf".
    return "Gave " + on + " the file " + Uploads::safeName(upload->name);
  }
  if (action.as<Action::Press>()) return "Pressed in " + on;
  // Catches every kind not tested above, so a new kind of action needs its own branch to be
  // described correctly.
  return "Pointed in " + on;
}

}  // namespace vesk
