// Actions and targets: the act verbs' "action" and "target" arguments parsed into the
// two values both drivers act on, the required-argument reader `arg`, the key table `Keys` and the
// web-address test `WebURL`. Parsing checks form and limits only (whether the target is on the
// last look is the drivers' business). Everything here is pure and may run on any thread; the
// tables are made once on first use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Base/JSONValue.hpp"
#include "Base/URLStandard.hpp"
#include "VeskDrive/Screen.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

// What to do. One of eight cases; equal when the case and the payloads are equal.
struct Action {
  struct Type {  // type the text into the target (or the focused element)
    std::string text;
    bool operator==(const Type&) const = default;
  };
  struct Key {  // press a named key or a chord, exactly as the caller wrote it (Keys::split)
    std::string key;
    bool operator==(const Key&) const = default;
  };
  struct Scroll {  // "up", "down", "left" or "right" by px, 1 <= px <= 5000
    std::string direction;
    double px = 400;
    bool operator==(const Scroll&) const = default;
  };
  struct Navigate {  // go to a web address (pages only), written as the URL Standard writes it
    std::string url;
    bool operator==(const Navigate&) const = default;
  };
  struct Select {  // choose the option with this label, as the caller wrote it
    std::string option;
    bool operator==(const Select&) const = default;
  };
  struct Upload {  // put the file fetched from url, named name, into a file input (pages only)
    std::string url;
    std::string name;
    bool operator==(const Upload&) const = default;
  };
  struct Press {  // press (click) the target
    bool operator==(const Press&) const = default;
  };
  struct Hover {  // move the pointer over the target
    bool operator==(const Hover&) const = default;
  };
  using Case = std::variant<Type, Key, Scroll, Navigate, Select, Upload, Press, Hover>;

  Case value;

  bool operator==(const Action&) const = default;

  template <class C>
  const C* as() const {
    return std::get_if<C>(&value);
  }
  // The kind's text: "type", "key", "scroll", "navigate", "select", "upload", "press", "hover".
  std::string_view kind() const;

  // Most grapheme clusters of a typed text, a select option and an upload name.
  static constexpr size_t maxTextCharacters = 10000;
  static constexpr size_t maxOptionCharacters = 80;
  static constexpr size_t maxNameCharacters = 200;

  // Parses the verb's "action" argument (nullptr when the verb got none), in the Part's order of
  // checks. Throws VerbError(failed, d) with d exactly one of "missing action", "bad action",
  // "bad text", "bad key", "bad direction", "bad option", "bad url", "bad upload url", "bad name".
  static Action parse(const JSONValue* argument);
};

// Where: an element id of the last look, or a point in its coordinates.
struct Target {
  struct Id {
    std::string id;
    bool operator==(const Id&) const = default;
  };
  using Case = std::variant<Id, Point>;

  Case value;

  bool operator==(const Target&) const = default;

  template <class C>
  const C* as() const {
    return std::get_if<C>(&value);
  }
  // "id" or "point" (the action log writes "none" for no target).
  std::string_view kind() const;

  // Absent argument (nullptr) or JSON null: no target. A non-empty string: an id. An object whose
  // "x" and "y" are numbers: a point (other keys ignored). Anything else throws
  // VerbError(failed, "bad target").
  static std::optional<Target> parse(const JSONValue* argument);
};

namespace Keys {

// A named key's codes: macOS virtual key code, DOM `key` value, Windows virtual-key code.
struct Named {
  uint16_t code;
  std::string_view web;
  int vk;
  bool operator==(const Named&) const = default;
};

// The fourteen named keys, by exact (case-sensitive) name: "Enter", "Tab", "Escape", "Backspace",
// "Delete" (forward delete), "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "PageUp",
// "PageDown", "Home", "End", "Space" (web value " ").
const std::map<std::string, Named, std::less<>>& named();
// "a" to "z" (one lowercase letter each) to their macOS virtual key codes on the ANSI layout.
const std::map<std::string, uint16_t, std::less<>>& letters();

// The accepted modifier names, exactly: "Control", "Meta", "Shift".
bool isModifier(std::string_view name);

// A key text taken apart: an optional modifier and the key (a name of `named()`, or a lowercase
// letter of `letters()` when there is a modifier).
struct Chord {
  std::optional<std::string> modifier;
  std::string key;
  bool operator==(const Chord&) const = default;
};

// A named key alone gives (none, name); otherwise the text split at "+" with empty pieces dropped
// must be exactly a modifier and one letter, giving (modifier, letter lowercased). "Control+C"
// gives ("Control", "c"); "Control++a" gives ("Control", "a"); "a", "enter", "Shift+Tab",
// "Alt+a", "Control+1" and "Control+Shift+a" give none.
std::optional<Chord> split(std::string_view text);
bool valid(std::string_view text);

}  // namespace Keys

namespace WebURL {
// The address as the URL Standard reads it, which is how the browser will read it, when that is
// an "http" or "https" address (any letter case; such an address always has a host); absent for
// any other scheme and for text the standard cannot read. Every decision and summary about an
// address a browser opens uses this reading, and the browser is handed its `href`.
std::optional<url::Record> read(std::string_view url);
bool allowed(std::string_view url);
// The host of an address that `read` accepts, as the browser shows it; the text itself otherwise.
std::string host(std::string_view url);
// The address without its user name and password ("http://user:pw@host/" gives "http://host/"),
// for what is told of a page; any other text unchanged.
std::string withoutCredentials(std::string_view url);
}  // namespace WebURL

}  // namespace vesk
