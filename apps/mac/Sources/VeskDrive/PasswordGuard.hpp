// The password guard and the never-list. `PasswordGuard` blanks password fields in
// every look, withholds the screenshot and the field's text when a password shows as plain text,
// and tells the drivers when a press would reveal one. `NeverList` names the apps never driven.
// Pure functions over plain values; they keep nothing and may run on any thread (callers guard
// the `wasSecure` sets they share with their own lock).
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VeskDrive/Screen.hpp"

namespace vesk {

// The ids of one app's or page's elements that were secure in any earlier look; kept and grown by
// the drivers.
using ElementIDs = std::set<std::string, std::less<>>;

namespace PasswordGuard {

// The password words, lowercase, in the Part's order (26).
inline constexpr std::array<std::string_view, 26> words{
    "password", "passwort", "kennwort", "contraseña", "contrasena", "mot de passe", "senha",
    "wachtwoord", "parola d'ordine", "password:", "пароль", "密码", "密碼", "パスワード", "비밀번호",
    "passcode", "lösenord", "adgangskode", "passord", "hasło", "haslo", "şifre", "sifre",
    "كلمة المرور", "סיסמה", "पासवर्ड"};

// Eye zone of a password field (x, y, w, h): from x' = x + max(w - 44, 0) to x' + min(w, 44) + 48
// across, y to y + h down; edges inside. Where the control that shows the password sits.
Rect eyeZone(const Rect& field);

// The label lowercased contains one of `words` (canonically equivalent forms match), or one of
// its words (cut at every non-letter) is exactly "pin". "PIN code", "pin2": true; "Pinterest",
// "spin": false.
bool namesPassword(std::string_view label);

// In list order: each element that is secure, or a text field (role in Element::fieldRoles())
// whose id is in `wasSecure` or whose label names a password.
std::vector<Element> passwordFields(const std::vector<Element>& elements, const ElementIDs& wasSecure);

// In list order: each element that is not secure, is a text field, has a present non-empty value,
// and whose id is in `wasSecure` or whose label names a password.
std::vector<Element> showing(const std::vector<Element>& elements, const ElementIDs& wasSecure);

// Removes the value of every secure element; when some password shows as plain text, also drops
// the image (imageType stays), sets `withheld` to "password_showing" and removes those values.
void apply(Screen& screen, const ElementIDs& wasSecure);

// Drops the image (imageType stays) and sets `withheld` to "password_showing": what `apply` does
// when a password shows, and what the page look does when one shows anywhere on the page.
void withhold(Screen& screen);

// True when pressing `target` (or, without a target, `point`) would reveal a password: a target
// that is not secure, not a text field, and either names a password (role not a static text) or
// has its centre in a password field's eye zone; a point in an eye zone. Neither given: false.
bool reveals(const Element* target, std::optional<Point> point, const std::vector<Element>& elements,
             const ElementIDs& wasSecure);

}  // namespace PasswordGuard

namespace NeverList {

// Bundle identifiers of apps never driven (14).
inline constexpr std::array<std::string_view, 14> builtIn{
    "com.1password.1password", "com.agilebits.onepassword7", "com.agilebits.onepassword-osx",
    "com.apple.Passwords", "com.apple.keychainaccess", "com.apple.systempreferences", "com.apple.Settings",
    "com.apple.SecurityAgent", "com.apple.LocalAuthentication.UIAgent", "com.apple.coreautha",
    "com.bitwarden.desktop", "com.dashlane.dashlanephonefinal", "com.lastpass.LastPass",
    "com.apple.Terminal.authorization"};

// App names never driven, lowercase (9).
inline constexpr std::array<std::string_view, 9> builtInNames{
    "1password", "passwords", "keychain access", "system settings", "system preferences",
    "securityagent", "bitwarden", "dashlane", "lastpass"};

// True when the app must not be driven: the bundle id (not trimmed) matches a built-in id or a
// user entry, case-insensitively; or the name, lowercased and trimmed of spaces and tabs (not line
// breaks), matches a built-in name or a user entry, or begins with "1password". `added` is the
// user's "orbly.mac.drive.never" list; each entry is tried as an id and as a name. The desktop's
// own equivalents of the built-in entries (platform::neverDrivenApps) are refused the same way.
bool refuses(std::optional<std::string_view> bundleID, std::optional<std::string_view> name,
             const std::vector<std::string>& added);

}  // namespace NeverList

}  // namespace vesk
