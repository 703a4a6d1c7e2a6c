/*
 * Checks two guards: one strips password values, and sometimes the whole image, from a screen
 * reading, and the other decides which applications are refused. Readings are built by hand from
 * small elements, passed to PasswordGuard::apply together with the ids of fields that were secure
 * earlier, and then inspected, since apply edits the reading in place. The geometric tests use a
 * field at x 100 to 300 and ask whether a click near its right end would reveal the text. The
 * NeverList tests pass an id, a name and the user's own entries, where either the id or the name
 * may be absent.
 */
#include "VeskDrive/PasswordGuard.hpp"

#include <gtest/gtest.h>

#include "Platform/Desktop/NeverDriven.hpp"

namespace vesk {
namespace {

// Leaving out the value gives nullopt, which is different from an empty string: a field with ""
// has been read and holds nothing. The secure flag comes last, so a test that sets it has to pass
// a frame too, often just {}.
Element element(std::string id, std::string role, std::string label, std::optional<std::string> value = std::nullopt,
                Rect frame = {}, bool secure = false) {
  return Element{.id = std::move(id),
                 .role = std::move(role),
                 .label = std::move(label),
                 .value = std::move(value),
                 .frame = frame,
                 .secure = secure};
}

// The image is a fixed marker string, so a test can tell an untouched image from one that was
// removed.
Screen lookWith(std::vector<Element> elements) {
  return Screen{.image = "jpeg bytes", .imageType = "jpeg", .width = 800, .height = 600, .elements = std::move(elements)};
}

// Sizes and end entries are pinned, so adding, removing or reordering entries at either end of the
// word table fails here until the test is updated with it.
TEST(PasswordGuard, TablesHoldTheListedEntries) {
  EXPECT_EQ(PasswordGuard::words.size(), 26u);
  EXPECT_EQ(PasswordGuard::words.front(), "password");
  EXPECT_EQ(PasswordGuard::words.back(), "पासवर्ड");
  EXPECT_EQ(NeverList::builtIn.size(), 14u);
  EXPECT_EQ(NeverList::builtInNames.size(), 9u);
}

TEST(PasswordGuard, NamesPassword) {
  // Case is ignored across scripts, and the short word may be followed by digits, a colon or
  // another word, as in "pin2" and "Your pin:".
  for (const char* label : {"Password", "PIN", "PIN code", "pin2", "Your pin:", "Mot de passe", "Пароль", "Enter PASSWORD:",
                            "パスワード", "Contraseña", "Lösenord", "HASŁO", "Şifre", "Passcode"}) {
    EXPECT_TRUE(PasswordGuard::namesPassword(label)) << label;
  }
  // The short word must not match inside a longer one, so "spin", "pinned" and "Opinion" stay out.
  // A space within the long word also breaks the match.
  for (const char* label : {"Pinterest", "spin", "", "Email", "Name", "pinned", "Opinion", "pass word"}) {
    EXPECT_FALSE(PasswordGuard::namesPassword(label)) << label;
  }
  // Canonically equivalent forms match: "contraseña" with a combining tilde, "lösenord" decomposed.
  EXPECT_TRUE(PasswordGuard::namesPassword("Contrasen\xCC\x83" "a"));
  // The escape ends at 88 because "s" is not a hex digit. The literal above had to be split, or
  // its final "a" would have been read as part of the escape.
  EXPECT_TRUE(PasswordGuard::namesPassword("Lo\xCC\x88senord"));
}

TEST(PasswordGuard, ASecureFieldLosesItsValueOnly) {
  // Only the first element is secure. Its value goes but the image stays, because a secure flag
  // alone does not count as a password showing.
  Screen look = lookWith({element("a1", "AXTextField", "", "hunter2", {}, true), element("a2", "AXStaticText", "Hi", "x")});
  PasswordGuard::apply(look, {});
  EXPECT_EQ(look.elements[0].value, std::nullopt);
  EXPECT_EQ(look.elements[1].value, "x");
  EXPECT_EQ(look.image, "jpeg bytes");
  EXPECT_EQ(look.withheld, std::nullopt);
}

TEST(PasswordGuard, APasswordShowingInPlainTextWithholdsTheImage) {
  Screen look = lookWith({element("a1", "AXTextField", "Password", "hunter2"), element("a2", "AXTextField", "Name", "Ada"),
                          element("a3", "AXTextField", "", "secret", {}, true)});
  // Changed from the helper's default to show that the type survives when the image itself is
  // dropped.
  look.imageType = "png";
  PasswordGuard::apply(look, {});
  EXPECT_EQ(look.elements[0].value, std::nullopt);
  EXPECT_EQ(look.elements[1].value, "Ada");
  EXPECT_EQ(look.elements[2].value, std::nullopt);
  EXPECT_EQ(look.image, std::nullopt);
  EXPECT_EQ(look.imageType, "png");
  EXPECT_EQ(look.withheld, "password_showing");
  EXPECT_EQ(*look.json()["withheld"], JSONValue("password_showing"));
}

TEST(PasswordGuard, AnEmptyPasswordFieldWithholdsNothing) {
  // The label marks this as a password field, but with nothing typed there is nothing to hide: the
  // value stays "" and is not turned into nullopt.
  Screen look = lookWith({element("a1", "AXTextField", "Password", "")});
  PasswordGuard::apply(look, {});
  EXPECT_EQ(look.elements[0].value, "");
  EXPECT_EQ(look.image, "jpeg bytes");
  EXPECT_EQ(look.withheld, std::nullopt);
}

TEST(PasswordGuard, AFieldOnceSecureStaysGuarded) {
  Screen look = lookWith({element("a1", "textbox", "", "hunter2"), element("a2", "textbox", "", "visible")});
  // Neither element is flagged or labelled, so the id alone guards a1. Its text is now readable,
  // so the image is withheld as well.
  PasswordGuard::apply(look, {"a1"});
  EXPECT_EQ(look.elements[0].value, std::nullopt);
  EXPECT_EQ(look.elements[1].value, "visible");
  EXPECT_EQ(look.withheld, "password_showing");
  EXPECT_EQ(look.image, std::nullopt);
}

TEST(PasswordGuard, AStaticTextLabelledPasswordIsNotAField) {
  Screen look = lookWith({element("a1", "AXStaticText", "Password", "hunter2")});
  // Both the label and the earlier id point at this element, yet its role keeps it out of the
  // guard.
  PasswordGuard::apply(look, {"a1"});
  EXPECT_EQ(look.elements[0].value, "hunter2");
  EXPECT_EQ(look.withheld, std::nullopt);
  EXPECT_EQ(look.image, "jpeg bytes");
}

TEST(PasswordGuard, PasswordFieldsAndShowingKeepListOrder) {
  // Each of a1, a2 and a4 qualifies in a different way: by label, by secure flag and by earlier
  // id. Only a3 has none of these.
  const std::vector<Element> elements{element("a1", "AXTextField", "PIN", "1"), element("a2", "AXButton", "x", "", {}, true),
                                      element("a3", "AXTextField", "Name", "Ada"), element("a4", "combobox", "", "v")};
  const auto ids = [](const std::vector<Element>& list) {
    std::vector<std::string> out;
    for (const Element& e : list) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(PasswordGuard::passwordFields(elements, {"a4"})), (std::vector<std::string>{"a1", "a2", "a4"}));
  // The element a2 is a password field but is not showing: it is secure and its value is empty.
  EXPECT_EQ(ids(PasswordGuard::showing(elements, {"a4"})), (std::vector<std::string>{"a1", "a4"}));
}

TEST(PasswordGuard, EyeZone) {
  // The zone runs from 44 units inside the right edge to 48 beyond it. Here the edge is 100 + 200
  // = 300, giving 256 to 348, a width of 92.
  EXPECT_EQ(PasswordGuard::eyeZone({100, 50, 200, 30}), (Rect{256, 50, 92, 30}));
  // The edge is 130, and 130 - 44 = 86 would fall left of the field, so the zone starts at 100
  // instead. It still ends at 178, hence a width of 78.
  EXPECT_EQ(PasswordGuard::eyeZone({100, 50, 30, 30}), (Rect{100, 50, 78, 30}));
}

TEST(PasswordGuard, RevealsWithATarget) {
  const Element field = element("a1", "AXTextField", "", "", {100, 50, 200, 30}, true);
  const std::vector<Element> elements{field};
  // Placed far from the field, so only its label can make it count.
  const Element show = element("b1", "AXButton", "Show password", std::nullopt, {0, 500, 10, 10});
  EXPECT_FALSE(PasswordGuard::reveals(&field, std::nullopt, elements, {}));
  EXPECT_TRUE(PasswordGuard::reveals(&show, std::nullopt, elements, {}));
  const Element farLabel = element("t1", "AXStaticText", "Password", std::nullopt, {0, 500, 80, 20});
  EXPECT_FALSE(PasswordGuard::reveals(&farLabel, std::nullopt, elements, {}));
  // Same role and label as the far one, but its centre (310, 65) lies in the zone of 256 to 348 by
  // 50 to 80, so position decides.
  const Element nearLabel = element("t2", "AXStaticText", "Password", std::nullopt, {300, 55, 20, 20});
  EXPECT_TRUE(PasswordGuard::reveals(&nearLabel, std::nullopt, elements, {}));
  // A plain button whose centre is 10 units right of the field's right edge, within its height.
  const Element eye = element("e1", "AXButton", "", std::nullopt, {305, 60, 10, 10});
  EXPECT_EQ(eye.frame.center(), (Point{310, 65}));
  EXPECT_TRUE(PasswordGuard::reveals(&eye, std::nullopt, elements, {}));
  // A target that is a text field reveals nothing, whatever its label or place.
  const Element otherField = element("f2", "textbox", "Show password", std::nullopt, {305, 60, 10, 10});
  EXPECT_FALSE(PasswordGuard::reveals(&otherField, std::nullopt, elements, {}));
  // The point is not used when a target is given.
  EXPECT_FALSE(PasswordGuard::reveals(&farLabel, Point{310, 65}, elements, {}));
}

TEST(PasswordGuard, RevealsWithAPoint) {
  const std::vector<Element> elements{element("a1", "AXTextField", "", "", {100, 50, 200, 30}, true),
                                      element("a2", "AXTextField", "", "", {100, 150, 30, 30}, true)};
  // Inside the field but 6 units short of the zone, so a click to place the cursor is let through.
  EXPECT_FALSE(PasswordGuard::reveals(nullptr, Point{250, 60}, elements, {}));
  EXPECT_TRUE(PasswordGuard::reveals(nullptr, Point{256, 60}, elements, {}));
  EXPECT_TRUE(PasswordGuard::reveals(nullptr, Point{348, 60}, elements, {}));
  EXPECT_FALSE(PasswordGuard::reveals(nullptr, Point{349, 60}, elements, {}));
  EXPECT_TRUE(PasswordGuard::reveals(nullptr, Point{256, 80}, elements, {}));   // bottom edge inside
  EXPECT_FALSE(PasswordGuard::reveals(nullptr, Point{256, 81}, elements, {}));
  EXPECT_TRUE(PasswordGuard::reveals(nullptr, Point{100, 160}, elements, {}));  // narrow field: x to x + 78
  EXPECT_TRUE(PasswordGuard::reveals(nullptr, Point{178, 160}, elements, {}));
  // Half a unit past the edge is already outside, so coordinates must not be rounded down before
  // the comparison.
  EXPECT_FALSE(PasswordGuard::reveals(nullptr, Point{178.5, 160}, elements, {}));
  EXPECT_FALSE(PasswordGuard::reveals(nullptr, std::nullopt, elements, {}));
  // A plain field counts through wasSecure.
  const std::vector<Element> plain{element("p1", "textbox", "", "", {100, 50, 200, 30})};
  // The point is within 256 to 348, but an unlabelled plain field has no zone until its id is
  // listed as once secure.
  EXPECT_FALSE(PasswordGuard::reveals(nullptr, Point{300, 60}, plain, {}));
  EXPECT_TRUE(PasswordGuard::reveals(nullptr, Point{300, 60}, plain, {"p1"}));
}

TEST(NeverList, Refuses) {
  EXPECT_TRUE(NeverList::refuses("COM.APPLE.SYSTEMPREFERENCES", std::nullopt, {}));
  EXPECT_TRUE(NeverList::refuses("com.apple.keychainaccess", std::nullopt, {}));
  EXPECT_TRUE(NeverList::refuses(std::nullopt, "  1Password 8  ", {}));
  EXPECT_TRUE(NeverList::refuses(std::nullopt, "Bitwarden", {}));
  EXPECT_TRUE(NeverList::refuses(std::nullopt, "\tSystem Settings\xE2\x80\x83", {}));  // tab and em space trimmed
  EXPECT_FALSE(NeverList::refuses(std::nullopt, "Bitwarden\n", {}));                   // line breaks are not
  EXPECT_TRUE(NeverList::refuses("com.example.Secret", std::nullopt, {"COM.EXAMPLE.secret"}));
  EXPECT_TRUE(NeverList::refuses(std::nullopt, "my vault", {"MY VAULT"}));
  EXPECT_TRUE(NeverList::refuses("com.example.vault", "Other", {"other"}));  // a user entry is also a name
  // With neither id nor name there is nothing to compare, so even a user entry refuses nothing.
  EXPECT_FALSE(NeverList::refuses(std::nullopt, std::nullopt, {"anything"}));
  EXPECT_FALSE(NeverList::refuses("com.apple.TextEdit", "TextEdit", {}));
  EXPECT_FALSE(NeverList::refuses(" com.apple.systempreferences", std::nullopt, {}));  // ids are not trimmed
  EXPECT_FALSE(NeverList::refuses(std::nullopt, "my vault", {" my vault"}));          // nor are user entries
  EXPECT_FALSE(NeverList::refuses(std::nullopt, "LastPass Helper", {}));
}

TEST(NeverList, RefusesThisDesktopsPasswordManagersSettingsAndPromptsByProgramAndByWindowClass) {
  // As the Linux desktop names them: the program's file name as the bundle id, the class of its
  // windows as the name.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"gnome-control-center", "Gnome-control-center"},
      {"polkit-gnome-authentication-agent-1", "Polkit-gnome-authentication-agent-1"},
      {"polkit-kde-authentication-agent-1", "polkit-kde-authentication-agent-1"},
      {"polkit-mate-authentication-agent-1", "Polkit-mate-authentication-agent-1"},
      {"lxpolkit", "Lxpolkit"},
      {"gcr-prompter", "Gcr-prompter"},
      {"pinentry-gnome3", "Pinentry-gnome3"},
      {"pinentry-gtk-2", "Pinentry-gtk-2"},
      {"pinentry-qt", "pinentry-qt"},
      {"seahorse", "Seahorse"},
      {"keepassxc", "KeePassXC"},
      {"keepass2", "KeePass2"},
      {"bitwarden", "Bitwarden"},
      {"1password", "1Password"},
      {"systemsettings", "systemsettings"},
      {"xfce4-settings-manager", "Xfce4-settings-manager"},
  };
  for (const auto& [program, windowClass] : expected) {
    SCOPED_TRACE(program);
    // The name matches no entry, so the program id has to cause the refusal by itself.
    EXPECT_TRUE(NeverList::refuses(program, "Something", {}));
    EXPECT_TRUE(NeverList::refuses("python3", windowClass, {}));  // a program run by an interpreter
    // The id is absent and the name is padded on both sides, so this passes only if the name is
    // trimmed before it is compared.
    EXPECT_TRUE(NeverList::refuses(std::nullopt, " " + windowClass + "\t", {}));
  }
  // Walks the platform's own table, so an entry added there is checked by id and by name without
  // editing this test.
  for (const platform::NeverDrivenApp& app : platform::neverDrivenApps()) {
    SCOPED_TRACE(std::string(app.bundleID));
    EXPECT_TRUE(NeverList::refuses(app.bundleID, "Something", {}));
    EXPECT_TRUE(NeverList::refuses("mono-sgen", app.name, {}));
  }
  // Ordinary programs must pass. The last pair extends an id and a name refused above, showing
  // that sharing a beginning with an entry is not enough.
  for (const auto& [program, windowClass] : std::vector<std::pair<std::string, std::string>>{
           {"gedit", "Gedit"}, {"firefox-esr", "firefox-esr"}, {"vesk-gtk-fixture", "Vesk-gtk-fixture"},
           {"seahorse-daemon", "Seahorse Helper"}}) {
    EXPECT_FALSE(NeverList::refuses(program, windowClass, {})) << program;
  }
}

}  // namespace
}  // namespace vesk
