// Passwords in the forms of a live GTK app: whatever names a field a password, wherever the field
// lies in the window and however its position changes, its text never leaves in a look, neither
// as a value nor in the picture. The fixture draws its secret large in one colour; a look that
// shows it must have withheld its picture.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "Platform/Defaults.hpp"
#include "Platform/Desktop/linux/LinuxDesktop.hpp"
#include "Platform/Queues.hpp"
#include "TestSupport/PrivateDesktop.hpp"
#include "TestSupport/ScreenPicture.hpp"
#include "TestSupport/TempHome.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"

namespace vesk {
namespace {

using testing::eventually;

constexpr const char* secret = "open-sesame-42";
constexpr const char* fixtureName = "vesk-gtk-fixture";

// The fixture's secrets window of one kind, driven by a driver of its own.
class Secrets {
 public:
  // `program` and `name`: another fixture (the GTK 4 one) and the name it runs under.
  explicit Secrets(const std::string& kind, const std::string& program = {}, std::string name = fixtureName)
      : Secrets(std::vector<std::string>{"--secrets", kind}, program, std::move(name)) {}
  // The fixture started with `args`.
  Secrets(std::vector<std::string> args, const std::string& program, std::string name)
      : fixture_(std::move(args), program), name_(std::move(name)) {
    desktop_->apps().activate(fixture_.pid());
  }
  ~Secrets() {
    driver_->letGo(std::nullopt);
    MainQueue::shared().runSync([] {});
  }

  Screen look() { return driver_->look(name_); }
  // A look taken once the window's title says `title`.
  Screen lookTitled(const std::string& title) {
    Screen s;
    EXPECT_TRUE(eventually([&] {
      s = look();
      return s.title == title;
    })) << "the window's title stayed " << s.title.value_or("");
    return s;
  }
  void signal(int number) { ::kill(fixture_.pid(), number); }
  platform::Desktop& desktop() { return *desktop_; }
  pid_t pid() const { return fixture_.pid(); }

 private:
  testing::TempHome home_;
  testing::FixtureApp fixture_;
  std::string name_;
  std::shared_ptr<platform::Desktop> desktop_ = platform::makeLinuxDesktop();
  std::shared_ptr<AppDriver> driver_ = AppDriver::make(
      {std::make_shared<DriveSettings>(std::make_shared<platform::MemoryDefaultsStore>()), desktop_,
       platform::OverlayBackend::live(), Clock::system()});
};

// The text field with the label.
const Element* fieldNamed(const Screen& s, std::string_view label) {
  for (const Element& e : s.elements)
    if (e.label == label && e.role == "AXTextField") return &e;
  return nullptr;
}

const Element* withValue(const Screen& s, std::string_view value) {
  for (const Element& e : s.elements)
    if (e.value == value) return &e;
  return nullptr;
}

// The look shows nothing of the secret: no picture, "password_showing", and not a character of
// it in its text.
void expectWithheld(const Screen& s) {
  EXPECT_FALSE(s.image);
  EXPECT_EQ(s.withheld, "password_showing");
  EXPECT_EQ(s.json().write().find(secret), std::string::npos);
}

// How many pixels of the look's picture are the secret's green.
int greenPixels(const Screen& s) {
  if (!s.image) return 0;
  const platform::RGBImage image = testing::decodedJPEG(*s.image);
  int count = 0;
  for (size_t at = 0; at + 2 < image.pixels.size(); at += 3) {
    const auto r = static_cast<unsigned char>(image.pixels[at]);
    const auto g = static_cast<unsigned char>(image.pixels[at + 1]);
    const auto b = static_cast<unsigned char>(image.pixels[at + 2]);
    count += r < 80 && g > 140 && b < 80;
  }
  return count;
}

// The fixture window's frame on screen.
Rect windowFrame(Secrets& secrets) {
  for (const platform::WindowInfo& w : secrets.desktop().windows().onScreenWindows())
    if (w.pid == secrets.pid()) return {w.frame.x, w.frame.y, w.frame.w, w.frame.h};
  ADD_FAILURE() << "the window is not on screen";
  return {};
}

// How many pixels of the window, captured as it is on screen, are the secret's green.
int greenOnScreen(Secrets& secrets) {
  Screen raw;
  for (const platform::WindowInfo& w : secrets.desktop().windows().onScreenWindows())
    if (w.pid == secrets.pid())
      raw.image = secrets.desktop().windows().captureJPEG(w.id, static_cast<int64_t>(w.frame.w),
                                                          static_cast<int64_t>(w.frame.h), 0.9)->bytes;
  return greenPixels(raw);
}

TEST(AppPasswordsLive, AFieldALabelNamesAPasswordNeverShowsItsText) {
  testing::PrivateDesktop::shared();
  // Named by its label's mnemonic, by an accessibility relation only, far past a long list, and
  // in a dialog over the window.
  for (const std::string kind : {"labelled", "related", "long", "dialog"}) {
    SCOPED_TRACE(kind);
    Secrets secrets(kind);
    const Screen s = secrets.look();
    expectWithheld(s);
    if (kind == "labelled" || kind == "related") {
      const Element* field = fieldNamed(s, "Password");
      EXPECT_TRUE(field);
      EXPECT_FALSE(field && field->value);
    }
  }
}

// The other forms a shown password takes: a label in another language, an accessible description
// only, a text view, a PIN in a spin button.
TEST(AppPasswordsLive, OtherFormsOfAShownPasswordNeverShowTheirText) {
  testing::PrivateDesktop::shared();
  for (const std::string kind : {"german", "described", "textview", "pin"}) {
    SCOPED_TRACE(kind);
    Secrets secrets(kind);
    const Screen s = secrets.look();
    expectWithheld(s);
    EXPECT_EQ(s.json().write().find("4242424"), std::string::npos);
  }
}

// The text field of a tree read, and its name.
const platform::AXTreeNode* textField(const platform::AXTreeNode& node) {
  const auto& role = node.values[0];
  if (role.ok() && std::get<std::string>(*role.value) == "AXTextField") return &node;
  for (const platform::AXTreeNode& child : node.children)
    if (const platform::AXTreeNode* found = textField(child)) return found;
  return nullptr;
}

// Read at once or one request after another, the field is named by its label and known by the
// same identity.
TEST(AppPasswordsLive, BothTreeReadersNameAFieldByItsLabel) {
  testing::PrivateDesktop::shared();
  Secrets secrets("labelled");
  const platform::AXElementRef window = AppDriver::frontWindow(secrets.desktop().accessibility(), secrets.pid());
  ASSERT_TRUE(window);
  platform::AXTreeQuery query;
  query.attributes = {"AXRole"};
  query.firstOf = {"AXTitle"};
  query.budget = 100;
  query.maxDepth = 40;
  const std::optional<platform::AXTreeNode> fast = window->readSubtree(query);
  ASSERT_TRUE(fast);
  const platform::AXTreeNode slow = platform::readTreeOneByOne(window, query);
  std::vector<std::optional<std::string>> identities;
  for (const platform::AXTreeNode* tree : {&*fast, &slow}) {
    const platform::AXTreeNode* field = textField(*tree);
    ASSERT_TRUE(field && field->first);
    EXPECT_EQ(std::get<std::string>(*field->first), "Password");
    identities.push_back(field->element->identity());
  }
  EXPECT_TRUE(identities[0]);
  EXPECT_EQ(identities[0], identities[1]);
}

// Begins editing the table's password cell, again and again, until the platform tells that the
// app's focused element has `attribute` `value`; false when it never does.
bool editUntilFocused(Secrets& secrets, std::string_view attribute, std::string_view value) {
  const auto editorFocused = [&] {
    auto focused = secrets.desktop().accessibility().application(secrets.pid())->attribute("AXFocusedUIElement");
    if (!focused.ok()) return false;
    auto element = std::get<platform::AXElementRef>(*focused.value);
    return AppDriver::string(element, attribute) == std::string(value);
  };
  // Each try begins editing anew and gives the app a while to tell its focus: begun again too
  // soon, a slow app (under the sanitizers) never gets to tell it.
  for (int tries = 0; tries < 10; ++tries) {
    secrets.signal(SIGUSR1);
    if (eventually(editorFocused, std::chrono::seconds(2))) return true;
  }
  return false;
}

TEST(AppPasswordsLive, APasswordCellEditedInPlaceNeverShowsItsText) {
  testing::PrivateDesktop::shared();
  Secrets secrets("cell");
  // Editing begins before the driver ever looked at the app (the desktop follows every app's focus
  // from the first app asked for). Once the platform knows the hidden editor has the focus (each
  // try begins editing anew, in case the app had not yet heard that its focus is followed), the
  // first look finds it.
  ASSERT_TRUE(editUntilFocused(secrets, "AXSubrole", platform::secureSubrole));
  const Screen editing = secrets.look();
  EXPECT_TRUE(editing.image);  // dots show nothing
  EXPECT_EQ(editing.json().write().find(secret), std::string::npos);

  secrets.signal(SIGUSR2);
  expectWithheld(secrets.lookTitled("Vesk Secrets shown"));
}

// A cell editor that was editing before the driver first asked for the app, unseen by the tree
// and by the app's focus: it lies in the column headed "Password", whose cells the picture
// covers, so its password never shows, hidden or shown.
TEST(AppPasswordsLive, APasswordCellEditorOpenBeforeTheFirstLookNeverShowsIt) {
  testing::PrivateDesktop::shared();
  Secrets secrets("cell");
  // Asks the app nothing until the editor shows the password on screen.
  ASSERT_TRUE(eventually([&] {
    secrets.signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    secrets.signal(SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return greenOnScreen(secrets) > 200;
  })) << "the editor does not show the password";
  for (int i = 0; i < 5; ++i) {
    const Screen s = secrets.look();
    EXPECT_EQ(s.title, "Vesk Secrets shown");
    EXPECT_EQ(s.json().write().find(secret), std::string::npos);
    EXPECT_LT(greenPixels(s), 50) << "look " << i;
  }
}

// An editor that shows the password it edits from the start is known by its column's header.
TEST(AppPasswordsLive, APasswordCellEditorShowingItsTextFromTheStartNeverShowsIt) {
  testing::PrivateDesktop::shared();
  Secrets secrets("cellshown");
  ASSERT_TRUE(editUntilFocused(secrets, "AXRole", "AXTextField"));
  const Screen s = secrets.lookTitled("Vesk Secrets editing");
  expectWithheld(s);
  EXPECT_EQ(greenPixels(s), 0);
}

// A hidden entry the look does not list, shown afterwards, never shows: past a 900-row list, below
// the depth the tree is read to (also among thousands of labels there), or in an open popover.
TEST(AppPasswordsLive, AnUnlistedSecureEntryKeepsItsGuardOnceShown) {
  testing::PrivateDesktop::shared();
  for (const std::string kind : {"far", "deep", "crowd", "popover"}) {
    SCOPED_TRACE(kind);
    Secrets secrets(kind);
    // While nothing secret shows the look keeps its picture; a search past the tree that a loaded
    // machine cuts short withholds it and goes on at the next look, so a few looks are allowed for
    // one that keeps it (more on two busy cores, where the crowd's search takes several).
    Screen before = secrets.look();
    for (int tries = 1; !before.image && tries < 8; ++tries) before = secrets.look();
    EXPECT_TRUE(before.image);
    EXPECT_EQ(before.json().write().find(secret), std::string::npos);
    secrets.signal(SIGUSR2);
    expectWithheld(secrets.lookTitled("Vesk Secrets shown"));
  }
}

TEST(AppPasswordsLive, ASecureEntryKeepsItsGuardWhenASiblingBeforeItGoesAway) {
  testing::PrivateDesktop::shared();
  Secrets secrets("shift");
  const Screen before = secrets.look();
  const Element* note = withValue(before, "a plain note");
  const Element* codeWord = fieldNamed(before, "Code word");
  ASSERT_TRUE(note && codeWord);
  EXPECT_TRUE(codeWord->secure);

  secrets.signal(SIGUSR2);
  const Screen after = secrets.lookTitled("Vesk Secrets shown");
  const Element* shifted = fieldNamed(after, "Code word");
  ASSERT_TRUE(shifted);
  EXPECT_FALSE(shifted->secure);
  EXPECT_EQ(shifted->id, note->id);  // it took the note's place, and its id
  EXPECT_FALSE(shifted->value);
  expectWithheld(after);
}

// A secure entry shown and hidden again every 30 ms: the picture, taken after the tree is read,
// never shows it, whatever the tree said of the field.
TEST(AppPasswordsLive, AnEntryFlippingBetweenHiddenAndShownNeverShowsInThePicture) {
  testing::PrivateDesktop::shared();
  Secrets secrets("flip");
  const Screen before = secrets.look();
  ASSERT_TRUE(before.image);
  EXPECT_EQ(greenPixels(before), 0);
  secrets.signal(SIGUSR2);
  (void)secrets.lookTitled("Vesk Secrets shown");
  int pictures = 0;
  for (int i = 0; i < 40; ++i) {
    const Screen s = secrets.look();
    EXPECT_EQ(s.json().write().find(secret), std::string::npos);
    EXPECT_LT(greenPixels(s), 50) << "look " << i;
    pictures += s.image.has_value();
  }
  std::printf("%d of 40 looks kept their picture\n", pictures);
}

// Reading the tree again after the picture costs a still window nothing: looks at a window with a
// hidden password, also once the app's changes are followed, keep their picture.
TEST(AppPasswordsLive, AStillWindowWithAHiddenPasswordKeepsItsPicture) {
  testing::PrivateDesktop::shared();
  for (const std::string kind : {"flip", "far"}) {
    SCOPED_TRACE(kind);
    Secrets secrets(kind);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
      const Screen s = secrets.look();
      EXPECT_TRUE(s.image);
      EXPECT_FALSE(s.withheld);
    }
  }
}

// A hidden password beside a clock, a pulsing progress bar and a growing log: what changes holds
// no secret, so every look keeps its picture, and the password's field is covered in it.
TEST(AppPasswordsLive, AHiddenPasswordAmongChangingElementsKeepsThePicture) {
  testing::PrivateDesktop::shared();
  Secrets secrets("busy");
  (void)secrets.look();  // the first look at an app waits for it to hear of the change notices
  for (int i = 0; i < 5; ++i) {
    const Screen s = secrets.look();
    EXPECT_TRUE(s.image) << "look " << i;
    EXPECT_FALSE(s.withheld) << "look " << i;
    EXPECT_EQ(s.json().write().find(secret), std::string::npos);
  }
}

// A window of many rows and no secret keeps its picture from the first look on, and answers
// every look: the search for fields past the tree does not ask a table for its thousands of cells.
TEST(AppPasswordsLive, AListOfManyRowsKeepsItsPictureInEveryLook) {
  testing::PrivateDesktop::shared();
  for (const char* rows : {"5000", "20000"}) {
    SCOPED_TRACE(rows);
    Secrets list(std::vector<std::string>{"--rows", rows}, std::string(), fixtureName);
    for (int i = 0; i < 5; ++i) {
      const Screen s = list.look();
      EXPECT_TRUE(s.image) << "look " << i;
      EXPECT_FALSE(s.withheld) << "look " << i;
    }
  }
}

// A password's value is looked for wherever the look carries or draws text: in a table's column
// headed "Password" (its cells carry no text and are covered in the picture), and in a label that
// takes the place of the entry that showed it.
TEST(AppPasswordsLive, APasswordsCopiesNeverShow) {
  testing::PrivateDesktop::shared();
  {
    Secrets column("column");
    for (int i = 0; i < 5; ++i) {
      const Screen s = column.look();
      EXPECT_TRUE(s.image);
      EXPECT_EQ(s.json().write().find(secret), std::string::npos);
      EXPECT_NE(s.json().write().find("mail"), std::string::npos);
      EXPECT_LT(greenPixels(s), 50) << "look " << i;
    }
  }
  // In a label, in a notebook's tab and a combo box's chosen item.
  for (const std::string kind : {"swap", "swaptabs"}) {
    SCOPED_TRACE(kind);
    Secrets swap(kind);
    expectWithheld(swap.look());
    swap.signal(SIGUSR2);
    const Screen shown = swap.lookTitled("Vesk Secrets shown");
    expectWithheld(shown);
    EXPECT_EQ(greenPixels(shown), 0);
  }
}

// The first look at an app that may not yet have told the accessibility bus of its window (GTK 4
// tells it a while after the window shows, later on a loaded machine).
Screen firstLook(Secrets& secrets) {
  Screen s;
  EXPECT_TRUE(eventually([&] {
    try {
      s = secrets.look();
      return true;
    } catch (const VerbError&) {
      return false;
    }
  })) << "the app never showed a window to accessibility";
  return s;
}

// GTK 4's own password entry: secure, and its text never in a look once shown, whether the app
// shows it or a person clicks its peek icon (at the field's right end); an entry with its
// visibility off never shows its text while hidden.
TEST(AppPasswordsLive, Gtk4PasswordEntriesNeverShowTheirText) {
  testing::PrivateDesktop::shared();
  for (const bool click : {false, true}) {
    SCOPED_TRACE(click ? "a person's click on the peek icon" : "shown by the app");
    Secrets secrets("peek", VESK_GTK4_FIXTURE_PATH, "vesk-gtk4-fixture");
    const Screen hidden = firstLook(secrets);
    ASSERT_TRUE(hidden.image);
    const Element* field = nullptr;
    for (const Element& e : hidden.elements)
      if (e.role == "AXTextField") field = &e;
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->secure);
    EXPECT_EQ(greenOnScreen(secrets), 0);
    if (click) {
      const Rect frame = windowFrame(secrets);
      const double scale = frame.w / static_cast<double>(hidden.width);
      testing::personClick(frame.x + (field->frame.x + field->frame.w - 14) * scale,
                           frame.y + field->frame.center().y * scale);
    } else {
      secrets.signal(SIGUSR2);
    }
    ASSERT_TRUE(eventually([&] { return greenOnScreen(secrets) > 200; })) << "the password never showed";
    for (int i = 0; i < 5; ++i) {
      const Screen s = secrets.look();
      EXPECT_EQ(s.json().write().find(secret), std::string::npos);
      EXPECT_LT(greenPixels(s), 50) << "look " << i;
    }
  }
  Secrets entry("entry", VESK_GTK4_FIXTURE_PATH, "vesk-gtk4-fixture");
  const Screen s = firstLook(entry);
  EXPECT_EQ(s.json().write().find(secret), std::string::npos);
  EXPECT_LT(greenPixels(s), 50);
}

// The screen box of the secret's green as drawn in the app's window, and the element that the
// app's accessibility finds at its centre holds it within its own box (a press there lands on
// the field).
void expectFieldWhereDrawn(Secrets& secrets) {
  const Rect frame = windowFrame(secrets);
  Screen raw;
  for (const platform::WindowInfo& w : secrets.desktop().windows().onScreenWindows())
    if (w.pid == secrets.pid())
      raw.image = secrets.desktop().windows().captureJPEG(w.id, static_cast<int64_t>(w.frame.w),
                                                          static_cast<int64_t>(w.frame.h), 0.9)->bytes;
  ASSERT_TRUE(raw.image);
  const platform::RGBImage image = testing::decodedJPEG(*raw.image);
  int left = image.width, top = image.height, right = -1, bottom = -1;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 3;
      const auto r = static_cast<unsigned char>(image.pixels[at]);
      const auto g = static_cast<unsigned char>(image.pixels[at + 1]);
      const auto b = static_cast<unsigned char>(image.pixels[at + 2]);
      if (r < 80 && g > 140 && b < 80) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
  ASSERT_GE(right, 0) << "no green drawn";
  const double cx = frame.x + (left + right) / 2.0, cy = frame.y + (top + bottom) / 2.0;
  auto hit = secrets.desktop().accessibility().application(secrets.pid())->elementAtPosition(
      static_cast<float>(cx), static_cast<float>(cy));
  ASSERT_TRUE(hit.ok());
  auto position = (*hit.value)->attribute("AXPosition");
  auto size = (*hit.value)->attribute("AXSize");
  ASSERT_TRUE(position.ok() && size.ok());
  const auto p = std::get<platform::ScreenPoint>(*position.value);
  const auto z = std::get<platform::ScreenSize>(*size.value);
  EXPECT_LE(p.x, frame.x + left + 2);
  EXPECT_LE(p.y, frame.y + top + 2);
  EXPECT_GE(p.x + z.width, frame.x + right - 2);
  EXPECT_GE(p.y + z.height, frame.y + bottom - 2);
}

// GTK 4 tells positions relative to its window: a window away from the screen's corner, with and
// without a window manager framing it, still has its shown password covered in the picture, and
// the field's box lies where the field is drawn.
TEST(AppPasswordsLive, Gtk4PasswordEntryAwayFromTheCornerIsCovered) {
  testing::PrivateDesktop::shared();
  for (const bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "framed by a window manager" : "no window manager");
    std::optional<testing::WindowManager> manager;
    if (managed) manager.emplace();
    Secrets secrets({"--secrets", "peek", "--at", "310", "170"}, VESK_GTK4_FIXTURE_PATH, "vesk-gtk4-fixture");
    ASSERT_TRUE(eventually([&] { return windowFrame(secrets).x >= 300; })) << "the window never moved";
    const Screen hidden = firstLook(secrets);
    const Element* field = nullptr;
    for (const Element& e : hidden.elements)
      if (e.role == "AXTextField") field = &e;
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->secure);
    // The field spans most of the window's width, from near its left edge.
    EXPECT_GE(field->frame.x, 0);
    EXPECT_LT(field->frame.x, 40);
    EXPECT_GT(field->frame.y, 20);
    EXPECT_GT(field->frame.w, hidden.width / 2.0);
    secrets.signal(SIGUSR2);
    ASSERT_TRUE(eventually([&] { return greenOnScreen(secrets) > 200; })) << "the password never showed";
    expectFieldWhereDrawn(secrets);
    for (int i = 0; i < 3; ++i) {
      const Screen s = secrets.look();
      EXPECT_EQ(s.json().write().find(secret), std::string::npos);
      // Under a window manager the app's own title bar makes its window too unlike the content's
      // frame for the picture to be taken: nothing shows then either.
      if (!managed) {
        EXPECT_TRUE(s.image) << "look " << i << " withheld: " << s.withheld.value_or("");
      }
      EXPECT_LT(greenPixels(s), 50) << "look " << i;
    }
  }
}

}  // namespace
}  // namespace vesk
