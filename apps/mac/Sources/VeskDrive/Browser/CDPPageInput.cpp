// The page's keyboard (typing and keys) and its wait for the page to settle after an action.
#include <cctype>

#include "Base/Text.hpp"
#include "VeskDrive/Action.hpp"
#include "VeskDrive/Browser/CDPPage.hpp"
#include "VeskDrive/Browser/DevToolsResults.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;

// DevTools modifier bits; there is no Alt here.
int modifierBit(const std::optional<std::string>& modifier) {
  // An absent modifier and an unlisted one both give 0, so the chord is sent as a plain key.
  if (!modifier) return 0;
  if (*modifier == "Control") return 2;
  if (*modifier == "Meta") return 4;
  if (*modifier == "Shift") return 8;
  return 0;
}

// The fields shared by the key-down and key-up events of a chord.
JSONObject keyFields(const Keys::Chord& chord) {
  JSONObject fields;
  fields.set("modifiers", modifierBit(chord.modifier));
  const auto& named = Keys::named();
  if (auto it = named.find(chord.key); it != named.end()) {
    fields.set("key", it->second.web);
    fields.set("code", chord.key == "Space" ? std::string_view("Space") : it->second.web);
    fields.set("windowsVirtualKeyCode", it->second.vk);
    // The text entry also decides the event type: `key` sends a chord that has one as "keyDown"
    // and the others as "rawKeyDown".
    if (chord.key == "Enter") fields.set("text", "\r");
    if (chord.key == "Space") fields.set("text", " ");
  } else {
    std::string upper = chord.key;
    // The cast to unsigned char keeps `toupper` defined for bytes above 127, which may be negative
    // as plain char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fields.set("key", chord.key);
    fields.set("code", "Key" + upper);
    // A letter's key code is its uppercase ASCII value: "a" gives code "KeyA" and 65.
    fields.set("windowsVirtualKeyCode", static_cast<unsigned char>(upper.front()));
  }
  return fields;
}

// The settle fingerprint: a 64-bit FNV-1a hash of the (name, role) pairs of all nodes, in order,
// where an absent value differs from an empty one.
class Fingerprint {
 public:
  void add(const std::string* text) {
    // The leading byte keeps an absent text (0) apart from an empty one (1, then eight zero length
    // bytes).
    byte(text ? 1 : 0);
    if (!text) return;
    for (unsigned char c : *text) byte(c);
    // The length follows the text, lowest byte first, and marks where it ends: three bytes of text
    // add 3, then seven zeros.
    for (size_t n = text->size(), k = 0; k < 8; ++k, n >>= 8) byte(static_cast<unsigned char>(n));
  }
  uint64_t value() const { return hash_; }

 private:
  void byte(unsigned char b) { hash_ = (hash_ ^ b) * 0x100000001b3ULL; }
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

uint64_t fingerprint(const JSONValue& tree) {
  Fingerprint print;
  const JSONValue* nodes = tree["nodes"];
  // A result without a node array leaves the starting hash, so two such results in a row count as
  // settled.
  if (const JSONArray* array = nodes ? nodes->asArray() : nullptr) {
    for (const JSONValue& node : *array) {
      print.add(devtools::innerString(node, "name"));
      print.add(devtools::innerString(node, "role"));
    }
  }
  return print.value();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Typing and keys

void CDPPage::typeText(const std::string& text, const CancelToken& token) {
  const std::vector<std::string_view> characters = text::graphemes(text);
  // Text over the limit goes in with one call: no key events, no pauses, and `lastTypedAt_` stays
  // as it was.
  if (characters.size() > maxKeyedCharacters) {
    call("Input.insertText", JSONValue::object({{"text", text}}));
    return;
  }
  for (std::string_view c : characters) {
    if (c == "\n") {
      key("Enter");
    } else {
      call("Input.dispatchKeyEvent", JSONValue::object({{"type", "keyDown"}, {"key", c}, {"text", c}}));
      call("Input.dispatchKeyEvent", JSONValue::object({{"type", "keyUp"}, {"key", c}}));
      // `selectOption` reads this time to wait out the type-ahead. The lock ends with this block,
      // before `typingPause` takes the same mutex.
      std::lock_guard lock(mutex_);
      lastTypedAt_ = clock_->now();
    }
    // Cancelling throws from here, and the characters already sent stay in the page.
    pause(typingPause(), token);
  }
}

void CDPPage::key(const std::string& name) {
  const std::optional<Keys::Chord> chord = Keys::split(name);
  if (!chord) throw VerbError(Why::failed, "bad key");
  JSONObject down = keyFields(*chord);
  // Copied before the type is set, so both events carry the same key, code and modifiers.
  JSONObject up = down;
  down.set("type", down.contains("text") ? "keyDown" : "rawKeyDown");
  up.erase("text");
  up.set("type", "keyUp");
  call("Input.dispatchKeyEvent", JSONValue(std::move(down)));
  call("Input.dispatchKeyEvent", JSONValue(std::move(up)));
}

Duration CDPPage::typingPause() {
  std::uniform_int_distribution<int64_t> extra(0, 45'000'000);
  // The mutex guards `random_`, whose state changes with each draw.
  std::lock_guard lock(mutex_);
  return Duration(25'000'000 + extra(random_));
}

VerbError CDPPage::cancelled() { return VerbError(Why::failed, "cancelled"); }

void CDPPage::pause(Duration d, const CancelToken& token) const {
  // Checked before sleeping too, so a token already cancelled throws whatever the duration.
  if (token.isCancelled() || !sleepFor(d, token, *clock_)) throw cancelled();
}

// ---------------------------------------------------------------------------------------------
// Settling and the effect

void CDPPage::settle(const CancelToken& token) {
  const MonoTime start = clock_->now();
  // Gives the action time to show; otherwise two equal readings could both predate its result.
  pause(milliseconds(300), token);
  std::optional<uint64_t> previous;
  for (int poll = 0; poll < 12; ++poll) {
    // Running out of time or polls is no error: the caller goes on with the page as it is.
    if (clock_->now() - start >= std::chrono::seconds(3)) return;
    const uint64_t print = fingerprint(call("Accessibility.getFullAXTree", JSONValue::object()));
    // `previous` starts empty and equals no hash, so it takes at least two polls: a still page
    // returns after about 300 + 250 ms plus the calls.
    if (previous == print) return;
    previous = print;
    pause(milliseconds(250), token);
  }
}

std::string CDPPage::effect(const Screen& before, const Screen& after, bool navigated) {
  if (navigated) return "navigated";
  // The first difference found decides, so a new URL outranks changed content; without an earlier
  // URL this test is skipped.
  if (before.url && after.url != before.url) return "navigated";
  if (after.lookID() != before.lookID()) return "changed";
  if (after.text() != before.text()) return "changed";
  if (after.states != before.states) return "changed";
  return "unchanged";
}

}  // namespace vesk
