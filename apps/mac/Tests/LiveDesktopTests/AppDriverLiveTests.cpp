// The app driver on the live desktop: looks at and acts on the GTK fixture on a private display.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "Platform/Defaults.hpp"
#include "Platform/Desktop/linux/LinuxDesktop.hpp"
#include "Platform/Queues.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/FixtureAppSuite.hpp"
#include "TestSupport/LookPicture.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"

namespace vesk {
namespace {

using testing::decodedLook;
using testing::eventually;

const Element* byLabel(const Screen& s, std::string_view role, std::string_view label) {
  for (const Element& e : s.elements)
    if (e.role == role && e.label == label) return &e;
  return nullptr;
}

// The look's picture shows the window where its elements are: the fixture's block of one colour
// lies, in the picture, where the look's frame of "Swatch" says, and its edges show the window's
// light background, never black.
void expectPictureMatchesTheWindow(const Screen& s) {
  const platform::RGBImage image = decodedLook(s);
  ASSERT_EQ(image.width, s.width);
  ASSERT_EQ(image.height, s.height);
  const Element* swatch = byLabel(s, "AXGroup", "Swatch");
  ASSERT_TRUE(swatch);
  auto pixel = [&](double x, double y) {
    const size_t at = (static_cast<size_t>(y) * image.width + static_cast<size_t>(x)) * 3;
    return std::array<int, 3>{static_cast<unsigned char>(image.pixels[at]),
                              static_cast<unsigned char>(image.pixels[at + 1]),
                              static_cast<unsigned char>(image.pixels[at + 2])};
  };
  const Rect f = swatch->frame;
  // Its centre and points near its corners are the swatch's red, (204, 26, 26).
  for (auto [u, v] : {std::pair{0.5, 0.5}, {0.15, 0.2}, {0.85, 0.8}}) {
    const auto p = pixel(f.x + f.w * u, f.y + f.h * v);
    EXPECT_NEAR(p[0], 204, 30) << u << "," << v;
    EXPECT_NEAR(p[1], 26, 30) << u << "," << v;
    EXPECT_NEAR(p[2], 26, 30) << u << "," << v;
  }
  // Beside it, left and right, the window's background: light grey, not red, not black.
  for (double x : {f.x - f.w * 0.3, f.x + f.w * 1.3}) {
    const auto p = pixel(x, f.y + f.h * 0.5);
    EXPECT_GT(p[1], 180) << x;
    EXPECT_NEAR(p[0], p[2], 20) << x;
  }
}

// The everyday tasks, run on the fixture both without a window manager and under one.
struct DriveRig {
  AppDriver& driver;
  platform::Desktop& desktop;
  pid_t fixture;
  std::filesystem::path home;  // a folder of the test's own
};

// Seconds that `f` takes.
template <class F>
double secondsOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Presses as a person's click would and shows what is selected.
void pressesAsAPersonWould(DriveRig rig) {
  const std::string app = "vesk-gtk-fixture";
  Screen s = rig.driver.look(app);
  auto press = [&](std::string_view role, std::string_view label) {
    const Element* e = byLabel(s, role, label);
    if (!e) throw std::runtime_error("no " + std::string(label) + " on the look");
    s = rig.driver.act(app, Target{Target::Id{e->id}}, Action{Action::Press{}});
  };
  // A spin button is pressed into its text: it takes the focus and its value stays.
  press("AXTextField", "Amount");
  const Element* amount = byLabel(s, "AXTextField", "Amount");
  ASSERT_TRUE(amount);
  EXPECT_EQ(amount->value, "50");
  EXPECT_TRUE(amount->focused);
  // A row is selected, as a click selects it.
  press("AXCell", "Row 3");
  EXPECT_TRUE(eventually([&] { return byLabel(rig.driver.look(app), "AXStaticText", "Selected: Row 3") != nullptr; }));
  // A page tab shows whether it is the chosen one.
  s = rig.driver.look(app);
  EXPECT_EQ(byLabel(s, "AXRadioButton", "First")->value, "1");
  EXPECT_EQ(byLabel(s, "AXRadioButton", "Second")->value, "0");
  press("AXRadioButton", "Second");
  EXPECT_EQ(byLabel(s, "AXRadioButton", "First")->value, "0");
  EXPECT_EQ(byLabel(s, "AXRadioButton", "Second")->value, "1");
  EXPECT_TRUE(byLabel(s, "AXStaticText", "Second page"));
}

// An app that stops answering delays only itself, and only for the request's time-out.
void aStalledAppDelaysOnlyItself(DriveRig rig) {
  // Another app: the fixture under another program name.
  const std::filesystem::path copy = rig.home / "vesk-stalled-app";
  std::filesystem::copy_file(VESK_GTK_FIXTURE_PATH, copy);
  testing::FixtureApp stalled({}, copy.string());
  ASSERT_TRUE(eventually([&] {
    try {
      return rig.driver.look("vesk-stalled-app").title == "Vesk Fixture";
    } catch (const VerbError&) {
      return false;  // not framed and shown yet, under a window manager
    }
  }));
  // What a look at the fixture costs on this machine now (a loaded machine or a sanitizer slows it).
  const double usual = secondsOf([&] { rig.driver.look("vesk-gtk-fixture"); });
  ::kill(stalled.pid(), SIGSTOP);
  // Two looks at once: the stopped app answers nothing; the fixture answers as ever.
  auto atStalled = std::async(std::launch::async, [&] {
    return secondsOf([&] { EXPECT_THROW(rig.driver.look("vesk-stalled-app"), VerbError); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double atFixture = secondsOf([&] { EXPECT_EQ(rig.driver.look("vesk-gtk-fixture").title, "Vesk Fixture"); });
  const double stalledLook = atStalled.get();
  EXPECT_LT(atFixture, std::max(4.0, 3 * usual));
  EXPECT_LT(stalledLook, 5.0);
  // Looked at again, it costs no more than the first time.
  EXPECT_LT(secondsOf([&] { EXPECT_THROW(rig.driver.look("vesk-stalled-app"), VerbError); }), 5.0);
  // Once it answers again, it is looked at as before.
  ::kill(stalled.pid(), SIGCONT);
  EXPECT_TRUE(eventually([&] {
    try {
      return rig.driver.look("vesk-stalled-app").title == "Vesk Fixture";
    } catch (const VerbError&) {
      return false;
    }
  }));
}

// A menu item that opens a modal dialog answers at once; the dialog is looked at and its button
// pressed, by the driver or (`byThePerson`) by the person.
void aModalDialogIsLookedAtAndPressed(DriveRig rig, bool byThePerson = false) {
  Screen s = rig.driver.look("vesk-gtk-fixture");
  const Element* settings = byLabel(s, "AXMenuItem", "Settings…");
  ASSERT_TRUE(settings);
  const double pressing = secondsOf([&] {
    s = rig.driver.act("vesk-gtk-fixture", Target{Target::Id{settings->id}}, Action{Action::Press{}});
  });
  EXPECT_LT(pressing, 4.0);
  // The dialog is there and looks at the app keep answering while it is open.
  platform::AXElementRef app = rig.desktop.accessibility().application(rig.fixture);
  platform::AXElementRef close;
  EXPECT_TRUE(eventually([&] {
    auto windows = app->attribute("AXWindows");
    if (!windows.ok()) return false;
    for (const auto& w : std::get<std::vector<platform::AXElementRef>>(*windows.value)) {
      if (AppDriver::string(w, "AXTitle") != "Vesk Settings") continue;
      int budget = 50;
      const AXNode tree = AppDriver::read(w, budget, 0);
      std::function<void(const AXNode&)> visit = [&](const AXNode& n) {
        if (n.role == "AXButton" && n.label == "Close") close = n.handle;
        for (const AXNode& c : n.children) visit(c);
      };
      visit(tree);
    }
    return close != nullptr;
  }));
  // The look shows the dialog, which is stacked over the document window (without a window
  // manager, though none made it the active one).
  EXPECT_LT(secondsOf([&] { s = rig.driver.look("vesk-gtk-fixture"); }), 3.0);
  EXPECT_EQ(s.title, "Vesk Settings");
  ASSERT_TRUE(close);
  // Close is pressed in the dialog just opened, and it closes.
  const Element* closing = byLabel(s, "AXButton", "Close");
  ASSERT_TRUE(closing);
  if (byThePerson) {
    rig.driver.letGo(std::nullopt);  // the banner out of the way
    MainQueue::shared().runSync([] {});
    const Rect f = AppDriver::frame(close);
    testing::personClick(f.x + f.w / 2, f.y + f.h / 2);
  } else {
    s = rig.driver.act("vesk-gtk-fixture", Target{Target::Id{closing->id}}, Action{Action::Press{}});
  }
  EXPECT_TRUE(eventually([&] {
    auto windows = app->attribute("AXWindows");
    return windows.ok() && std::get<std::vector<platform::AXElementRef>>(*windows.value).size() == 1;
  }));
}

// Typing 39 distinct characters that no key of the layout carries, and a key typed twice.
void typesCharactersOffTheKeyboard(DriveRig rig) {
  const std::string text = "αβγδεζηθικλμνξοπρστυφχψωБГДЖЗИЙЛПФЦЧШЩЫ 99";
  Screen s = rig.driver.look("vesk-gtk-fixture");
  const Element* name = byLabel(s, "AXTextField", "Your name");
  ASSERT_TRUE(name);
  s = rig.driver.act("vesk-gtk-fixture", Target{Target::Id{name->id}}, Action{Action::Type{text}});
  name = byLabel(s, "AXTextField", "Your name");
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->value && name->value->ends_with(text)) << name->value.value_or("?");
}

// On a small window the banner fits inside, lets the driver's clicks through to the app and takes
// the app over when the person presses its button.
void onASmallWindow(DriveRig rig) {
  const std::filesystem::path copy = rig.home / "vesk-small-app";
  std::filesystem::copy_file(VESK_GTK_FIXTURE_PATH, copy);
  testing::FixtureApp small({"--small"}, copy.string());
  Screen s;
  ASSERT_TRUE(eventually([&] {
    try {
      s = rig.driver.look("vesk-small-app");
      return s.title == "Vesk Small";
    } catch (const VerbError&) {
      return false;  // not framed and shown yet, under a window manager
    }
  }));
  ASSERT_TRUE(byLabel(s, "AXStaticText", "Clicks: 0"));
  platform::ScreenRect window;
  for (const auto& w : rig.desktop.windows().onScreenWindows())
    if (w.pid == small.pid()) window = w.frame;
  ASSERT_LT(window.w, 300);
  // The banner is no wider than the window and lies inside it, over the pad's bottom. A window
  // manager's list leaves out the windows it does not manage, the overlay's among them: the
  // banner is then taken to be where the overlay puts it, across the window 16 points above its
  // bottom edge.
  platform::ScreenRect banner;
  const bool listed = eventually([&] {
    for (const platform::ScreenRect& f : testing::ownWindows(rig.desktop))
      if (f.h < 60) banner = f;
    return banner.h > 0;
  }, std::chrono::seconds(2));
  if (!listed) banner = {window.x, window.y + window.h - 16 - 36, window.w, 36};
  EXPECT_LE(banner.w, window.w);
  EXPECT_GE(banner.x, window.x);
  EXPECT_LE(banner.x + banner.w, window.x + window.w);
  EXPECT_GT(banner.y, window.y + window.h / 2);

  // The driver presses the pad where the banner covers it: the app gets the click.
  const Point under{(banner.x + banner.w / 2 - window.x) * 2, (banner.y + banner.h / 2 - window.y) * 2};
  s = rig.driver.act("vesk-small-app", Target{under}, Action{Action::Press{}});
  EXPECT_TRUE(eventually([&] { return byLabel(rig.driver.look("vesk-small-app"), "AXStaticText", "Clicks: 1"); }));
  EXPECT_EQ(rig.driver.driving(), small.pid());

  // The person's click on Take Over, right of the middle and left of Stop, ends the drive; the
  // app never gets it.
  if (listed) {
    ASSERT_TRUE(eventually([&] { return testing::ownWindows(rig.desktop).size() == 2; }));
  }
  // A person whose click did not take clicks again.
  bool tookOver = false;
  for (int tries = 0; tries < 5 && !tookOver; ++tries) {
    testing::personClick(banner.x + banner.w - 130, banner.y + banner.h / 2);
    tookOver = eventually([&] { return !rig.driver.driving(); }, std::chrono::seconds(2));
  }
  EXPECT_TRUE(tookOver);
  EXPECT_TRUE(eventually([&] { return testing::ownWindows(rig.desktop).empty(); }));
  EXPECT_TRUE(byLabel(rig.driver.look("vesk-small-app"), "AXStaticText", "Clicks: 1"));
}

// The person's Escape takes the app over as the banner's button does; undriven, the app gets it.
void aPersonsEscapeTakesOver(DriveRig rig) {
  Screen s = rig.driver.look("vesk-gtk-fixture");
  ASSERT_TRUE(byLabel(s, "AXStaticText", "Escapes: 0"));
  // The driver's own Escape goes to the app, and the drive goes on.
  s = rig.driver.act("vesk-gtk-fixture", std::nullopt, Action{Action::Key{"Escape"}});
  EXPECT_TRUE(eventually([&] { return byLabel(rig.driver.look("vesk-gtk-fixture"), "AXStaticText", "Escapes: 1"); }));
  EXPECT_TRUE(rig.driver.driving());
  std::atomic<int> toldLetGo = 0;
  rig.driver.setOnLetGo([&](const std::string&) { ++toldLetGo; });
  ASSERT_TRUE(rig.desktop.apps().activate(rig.fixture));  // the person's keys go to it
  ASSERT_TRUE(eventually([&] {
    const auto front = rig.desktop.apps().frontmost();
    return front && front->pid == rig.fixture;
  }));
  testing::personKey(/*escape=*/true);
  // It presses Take Over: the drive ends, and the host is not told, as with the button.
  ASSERT_TRUE(eventually([&] { return !rig.driver.driving(); }));
  EXPECT_TRUE(eventually([&] { return testing::ownWindows(rig.desktop).empty(); }));
  EXPECT_EQ(toldLetGo, 0);
  try {
    rig.driver.act("vesk-gtk-fixture", std::nullopt, Action{Action::Key{"Enter"}});
    FAIL() << "acted on an app the person took over";
  } catch (const VerbError& e) {
    EXPECT_EQ(e.detail(), "taken_over");
  }
  // Undriven, the app gets the person's Escape; it never got the one that took over.
  testing::personKey(/*escape=*/true);
  EXPECT_TRUE(eventually([&] { return byLabel(rig.driver.look("vesk-gtk-fixture"), "AXStaticText", "Escapes: 2"); }));
  EXPECT_FALSE(byLabel(rig.driver.look("vesk-gtk-fixture"), "AXStaticText", "Escapes: 3"));
}

// A file chooser on a folder of 150 files: a file far down its list is brought into view, pressed
// and opened, by what the looks show, and the app gets that file.
void opensAFileFarDownAChooser(DriveRig rig) {
  const std::filesystem::path folder = rig.home / "files";
  std::filesystem::create_directory(folder);
  for (int i = 1; i <= 150; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%03d.txt", i);
    testing::writeFile(folder / name, name);
  }
  const std::filesystem::path copy = rig.home / "vesk-chooser-app";
  std::filesystem::copy_file(VESK_GTK_FIXTURE_PATH, copy);
  testing::FixtureApp chooser({"--chooser", folder.string()}, copy.string());
  const std::string app = "vesk-chooser-app";
  Screen s;
  ASSERT_TRUE(eventually([&] {
    try {
      s = rig.driver.look(app);
      return byLabel(s, "AXCell", "file-001.txt") != nullptr;
    } catch (const VerbError&) {
      return false;  // not shown (or framed) yet, or the folder not read yet
    }
  }));
  EXPECT_EQ(s.title, "Vesk Open");
  ASSERT_TRUE(byLabel(s, "AXButton", "Open"));
  // The list is scrolled, as a person would, until the file shows on it.
  const Rect first = byLabel(s, "AXCell", "file-001.txt")->frame;
  const Point overList{first.x + first.w / 2, first.y + first.h * 4};
  auto onScreen = [&](const Element* e) { return e && e->frame.y >= first.y && e->frame.y + e->frame.h <= s.height; };
  for (int scrolls = 0; scrolls < 40 && !onScreen(byLabel(s, "AXCell", "file-140.txt")); ++scrolls)
    s = rig.driver.act(app, Target{overList}, Action{Action::Scroll{"down", 1000}});
  const Element* file = byLabel(s, "AXCell", "file-140.txt");
  ASSERT_TRUE(onScreen(file));
  // Pressed as a person's click would, then opened.
  s = rig.driver.act(app, Target{Target::Id{file->id}}, Action{Action::Press{}});
  s = rig.driver.act(app, Target{Target::Id{byLabel(s, "AXButton", "Open")->id}}, Action{Action::Press{}});
  EXPECT_TRUE(eventually([&] {
    try {
      return byLabel(rig.driver.look(app), "AXStaticText", "Chose: file-140.txt") != nullptr;
    } catch (const VerbError&) {
      return false;
    }
  }));
}

// A copy of the fixture under another program name, started with `args`, once the driver can look
// at it (not framed and shown yet under a window manager: looked at again).
std::filesystem::path fixtureCopy(const std::filesystem::path& copy) {
  std::filesystem::copy_file(VESK_GTK_FIXTURE_PATH, copy);
  return copy;
}

struct OtherApp {
  OtherApp(DriveRig rig, const std::string& name, std::vector<std::string> args)
      : copy(fixtureCopy(rig.home / name)), app(std::move(args), copy.string()) {
    const bool shown = eventually([&] {
      try {
        look = rig.driver.look(name);
        return byLabel(look, "AXStaticText", "Clicks: 0") != nullptr;
      } catch (const VerbError&) {
        return false;
      }
    });
    if (!shown) throw std::runtime_error(name + " never showed");
  }
  std::filesystem::path copy;
  testing::FixtureApp app;
  Screen look;
};

// The label of the fixture's window that starts with `prefix`, read without the driver (a look
// would move the drive to it).
std::string fixtureLabel(DriveRig rig, std::string_view prefix) {
  const platform::AXElementRef window = AppDriver::frontWindow(rig.desktop.accessibility(), rig.fixture);
  if (!window) return {};
  int budget = AppDriver::treeBudget;
  const AXNode tree = AppDriver::read(window, budget, 0);
  std::string found;
  std::function<void(const AXNode&)> visit = [&](const AXNode& n) {
    if (n.label.starts_with(prefix)) found = n.label;
    for (const AXNode& c : n.children) visit(c);
  };
  visit(tree);
  return found;
}

// The person's Escape goes to the app in front; it takes the drive over only when that is the
// driven app, a dialog of it included.
void aPersonsEscapeIntoAnotherAppReachesIt(DriveRig rig) {
  OtherApp driven(rig, "vesk-escape-app", {"--small"});
  ASSERT_EQ(rig.driver.driving(), driven.app.pid());
  ASSERT_TRUE(rig.desktop.apps().activate(rig.fixture));
  ASSERT_TRUE(eventually([&] {
    const auto front = rig.desktop.apps().frontmost();
    return front && front->pid == rig.fixture;
  }));
  const std::string before = fixtureLabel(rig, "Escapes: ");
  ASSERT_FALSE(before.empty());
  const long count = std::stol(before.substr(9));
  testing::personKey(/*escape=*/true);
  EXPECT_TRUE(eventually([&] { return fixtureLabel(rig, "Escapes: ") == "Escapes: " + std::to_string(count + 1); }));
  // The drive goes on: the driven app is acted on.
  EXPECT_EQ(rig.driver.driving(), driven.app.pid());
  const Element* pad = byLabel(driven.look, "AXGroup", "Pad");
  ASSERT_TRUE(pad);
  rig.driver.act("vesk-escape-app", Target{Target::Id{pad->id}}, Action{Action::Press{}});
  EXPECT_TRUE(eventually([&] { return byLabel(rig.driver.look("vesk-escape-app"), "AXStaticText", "Clicks: 1"); }));
  EXPECT_EQ(rig.driver.driving(), driven.app.pid());
}

// How many Escape presses an app started with --escapes-to FILE has got (read from the file, not
// from the app).
long escapesIn(const std::filesystem::path& file) {
  const std::string text = std::filesystem::exists(file) ? testing::readFile(file) : std::string();
  return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

// Without a window manager the keyboard focus falls back to the root window when the focused app
// ends; keys then go to the window under the pointer. Once the pointer is over the driven app it
// is the app in front, and the person's Escape into it takes the drive over.
void aPersonsEscapeWithTheFocusOnTheRootTakesOver(DriveRig rig, bool overBanner = false) {
  OtherApp driven(rig, "vesk-rootfocus-app", {"--small"});
  ASSERT_EQ(rig.driver.driving(), driven.app.pid());
  {
    OtherApp focused(rig, "vesk-ending-app", {"--small", "--at", "100", "300"});
    ASSERT_TRUE(rig.desktop.apps().activate(focused.app.pid()));
    ASSERT_TRUE(eventually([&] {
      const auto front = rig.desktop.apps().frontmost();
      return front && front->pid == focused.app.pid();
    }));
    rig.driver.look("vesk-rootfocus-app");  // driven again (looking at the other app moved the drive)
  }
  platform::ScreenRect window;
  for (const auto& w : rig.desktop.windows().onScreenWindows())
    if (w.pid == driven.app.pid() && w.layer == 0) window = w.frame;
  ASSERT_GT(window.w, 0);
  testing::personMove(window.x + window.w / 2, window.y + 20);
  EXPECT_TRUE(eventually([&] {
    const auto front = rig.desktop.apps().frontmost();
    return front && front->pid == driven.app.pid();
  }));
  if (overBanner) {
    // Our banner over the driven window is where the keys go now.
    platform::ScreenRect banner;
    ASSERT_TRUE(eventually([&] {
      for (const auto& w : rig.desktop.windows().onScreenWindows())
        if (w.pid == ::getpid() && w.frame.h > 0 && w.frame.h < 80) banner = w.frame;
      return banner.w > 0;
    }));
    testing::personMove(banner.x + 4, banner.y + banner.h / 2);
  }
  ASSERT_EQ(rig.driver.driving(), driven.app.pid());
  testing::personKey(/*escape=*/true);
  EXPECT_TRUE(eventually([&] { return !rig.driver.driving(); }));
}

// While a look at the driven app waits on that app, which stopped answering, the person's Escape
// into another app reaches it at once, each time: the key is never held up by a look.
void aPersonsEscapeIsNotHeldUpByALookAtAStalledApp(DriveRig rig) {
  const std::filesystem::path escapes = rig.home / "front-escapes";
  OtherApp front(rig, "vesk-front-app", {"--small", "--at", "100", "300", "--escapes-to", escapes.string()});
  OtherApp driven(rig, "vesk-stalling-app", {"--small"});
  ASSERT_EQ(rig.driver.driving(), driven.app.pid());
  ASSERT_TRUE(rig.desktop.apps().activate(front.app.pid()));
  ASSERT_TRUE(eventually([&] {
    const auto app = rig.desktop.apps().frontmost();
    return app && app->pid == front.app.pid();
  }));
  ::kill(driven.app.pid(), SIGSTOP);
  for (long n = 1; n <= 2; ++n) {
    auto look = std::async(std::launch::async, [&] {
      try {
        (void)rig.driver.look("vesk-stalling-app");
      } catch (const VerbError&) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the look waits on the app now
    testing::personKey(/*escape=*/true);
    // The helper has handed its key to the server when it ends.
    const double took = secondsOf([&] { (void)eventually([&] { return escapesIn(escapes) >= n; }, std::chrono::seconds(5)); });
    EXPECT_EQ(escapesIn(escapes), n);
    EXPECT_LT(took, 0.6) << "Escape " << n << " reached the app in front after " << took << " s";
    look.get();
  }
  ::kill(driven.app.pid(), SIGCONT);
  EXPECT_EQ(rig.driver.driving(), driven.app.pid());
}

// The person's Escape into a dialog of the driven app is the driven app's: it takes the drive over
// and the dialog never gets it; undriven, the dialog does.
void aPersonsEscapeIntoADialogOfTheDrivenAppTakesOver(DriveRig rig) {
  Screen s = rig.driver.look("vesk-gtk-fixture");
  const Element* settings = byLabel(s, "AXMenuItem", "Settings…");
  ASSERT_TRUE(settings);
  rig.driver.act("vesk-gtk-fixture", Target{Target::Id{settings->id}}, Action{Action::Press{}});
  platform::AXElementRef app = rig.desktop.accessibility().application(rig.fixture);
  auto windows = [&] {
    auto list = app->attribute("AXWindows");
    return list.ok() ? std::get<std::vector<platform::AXElementRef>>(*list.value).size() : size_t{0};
  };
  ASSERT_TRUE(eventually([&] { return windows() == 2; }));
  ASSERT_TRUE(rig.desktop.apps().activate(rig.fixture));  // the dialog, on top, takes the keys
  const platform::AXElementRef dialog = AppDriver::frontWindow(rig.desktop.accessibility(), rig.fixture);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(AppDriver::string(dialog, "AXTitle"), "Vesk Settings");
  ASSERT_TRUE(rig.driver.driving());
  testing::personKey(/*escape=*/true);
  EXPECT_TRUE(eventually([&] { return !rig.driver.driving(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(windows(), 2u);
  // Closed by the person, for the tests after.
  int budget = 50;
  std::function<void(const AXNode&)> close = [&](const AXNode& n) {
    if (n.role == "AXButton" && n.label == "Close") testing::personClick(n.frame.x + n.frame.w / 2, n.frame.y + n.frame.h / 2);
    for (const AXNode& c : n.children) close(c);
  };
  close(AppDriver::read(dialog, budget, 0));
  EXPECT_TRUE(eventually([&] { return windows() == 1; }));
}

// The person's Escape into a menu of the driven app, which holds the keyboard while it is open,
// is the person's input to the driven app: the menu closes and the drive is taken over.
void aPersonsEscapeIntoAnOpenMenuOfTheDrivenAppTakesOver(DriveRig rig) {
  const Screen s = rig.driver.look("vesk-gtk-fixture");
  const auto file = std::find_if(s.elements.begin(), s.elements.end(), [](const Element& e) { return e.label == "File"; });
  ASSERT_NE(file, s.elements.end());
  auto popups = [&] {
    size_t n = 0;
    for (const auto& w : rig.desktop.windows().onScreenWindows()) n += w.pid == rig.fixture && w.layer > 0;
    return n;
  };
  rig.driver.act("vesk-gtk-fixture", Target{Target::Id{file->id}}, Action{Action::Press{}});
  ASSERT_TRUE(eventually([&] { return popups() > 0; }));
  ASSERT_TRUE(rig.driver.driving());
  testing::personKey(/*escape=*/true);
  EXPECT_TRUE(eventually([&] { return popups() == 0; }));
  EXPECT_TRUE(eventually([&] { return !rig.driver.driving(); }));
}

// A press that cannot be made fails: where another window covers the app, also while the app
// stopped answering, and the app never gets a click; where the app shows, it does.
void aCoveredPressFailsAlsoToAStalledApp(DriveRig rig) {
  // Its left two thirds, the pad's centre among them, under the fixture's window (to x = 580).
  OtherApp covered(rig, "vesk-covered-app", {"--small", "--at", "400", "300"});
  const Element* pad = byLabel(covered.look, "AXGroup", "Pad");
  ASSERT_TRUE(pad);
  ASSERT_TRUE(rig.desktop.apps().activate(rig.fixture));  // raised over it
  const double y = (pad->frame.y + pad->frame.h / 2);       // in the look's pixels
  rig.driver.act("vesk-covered-app", Target{Point{(615 - 400) * 2, y}}, Action{Action::Press{}});
  EXPECT_TRUE(eventually([&] { return byLabel(rig.driver.look("vesk-covered-app"), "AXStaticText", "Clicks: 1"); }));
  try {
    rig.driver.act("vesk-covered-app", Target{Point{(450 - 400) * 2, y}}, Action{Action::Press{}});
    ADD_FAILURE() << "a press on a covered point answered ok";
  } catch (const VerbError& e) {
    EXPECT_EQ(e, VerbError(Why::failed, "covered"));
  }
  ::kill(covered.app.pid(), SIGSTOP);
  try {
    rig.driver.act("vesk-covered-app", Target{Target::Id{pad->id}}, Action{Action::Press{}});
    ADD_FAILURE() << "a press that was not made answered ok";
  } catch (const VerbError& e) {
    EXPECT_EQ(e, VerbError(Why::failed, "covered"));
  }
  ::kill(covered.app.pid(), SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what it was sent, it has read by now
  EXPECT_TRUE(byLabel(rig.driver.look("vesk-covered-app"), "AXStaticText", "Clicks: 1"));
}

// A press at a point of the look lands where the look showed it, also when the window has moved
// since: a point at the pad's top edge, which the window's move puts over the label above it.
void aPressAfterTheWindowMovedLandsWhereTheLookShowedIt(DriveRig rig) {
  OtherApp moving(rig, "vesk-moving-app", {"--small"});
  const Element* pad = byLabel(moving.look, "AXGroup", "Pad");
  ASSERT_TRUE(pad);
  auto top = [&] {
    for (const auto& w : rig.desktop.windows().onScreenWindows())
      if (w.pid == moving.app.pid() && w.layer == 0) return w.frame.y;
    return -1.0;
  };
  const double before = top();
  ::kill(moving.app.pid(), SIGWINCH);
  ASSERT_TRUE(eventually([&] { return top() > before; }));
  rig.driver.act("vesk-moving-app", Target{Point{pad->frame.x + pad->frame.w / 2, pad->frame.y + 6}}, Action{Action::Press{}});
  EXPECT_TRUE(eventually([&] { return byLabel(rig.driver.look("vesk-moving-app"), "AXStaticText", "Clicks: 1"); }));
}

// On a window 120 points wide the banner is as wide as its buttons need and shows Stop, which the
// person presses; at the screen's right edge (`atRightEdge`) it stays on screen.
void aNarrowWindowsBannerShowsStop(DriveRig rig, bool atRightEdge = false) {
  std::atomic<int> stopped = 0;
  MainQueue::shared().runSync([&] { rig.driver.overlay().onStop = [&] { ++stopped; }; });
  const double screens = platform::OverlayBackend::live()->screensWidth().value_or(0);
  std::vector<std::string> args{"--small", "--narrow"};
  if (atRightEdge) args.insert(args.end(), {"--at", std::to_string(static_cast<int>(screens) - 125), "300"});
  OtherApp narrow(rig, "vesk-narrow-app", args);
  platform::WindowInfo window, banner;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : rig.desktop.windows().onScreenWindows()) {
      if (w.pid == narrow.app.pid()) window = w;
      if (w.pid == static_cast<int32_t>(::getpid()) && w.frame.h < 60) banner = w;
    }
    return window.id && banner.id;
  }));
  EXPECT_LE(window.frame.w, 130);
  EXPECT_GT(banner.frame.w, window.frame.w);
  EXPECT_GE(banner.frame.x, 0);
  EXPECT_LE(banner.frame.x + banner.frame.w, screens);
  // Its picture holds the stop symbol's red, in its trailing half. The overlay may be taking the
  // banner off screen a moment to put it in place again as the picture is taken: then it is
  // taken once more.
  Screen picture;
  ASSERT_TRUE(eventually([&] {
    try {
      picture.image = rig.desktop.windows()
                          .captureJPEG(banner.id, static_cast<int64_t>(banner.frame.w),
                                       static_cast<int64_t>(banner.frame.h), 0.9)
                          .value_or(platform::JPEGImage{})
                          .bytes;
      return true;
    } catch (const platform::WindowCaptureError&) {
      return false;
    }
  }));
  const platform::RGBImage image = decodedLook(picture);
  ASSERT_GT(image.width, 0);
  int red = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = image.width / 2; x < image.width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(&image.pixels[(static_cast<size_t>(y) * image.width + x) * 3]);
      if (p[0] > 170 && p[0] - p[1] > 50 && p[0] - p[2] > 50) ++red;
    }
  }
  EXPECT_GT(red, 4);
  // A press on Stop, near the banner's trailing end, stops.
  bool pressed = false;
  for (int tries = 0; tries < 5 && !pressed; ++tries) {
    testing::personClick(banner.frame.x + banner.frame.w - 40, banner.frame.y + banner.frame.h / 2);
    pressed = eventually([&] { return stopped > 0; }, std::chrono::seconds(2));
  }
  EXPECT_TRUE(pressed);
  MainQueue::shared().runSync([&] { rig.driver.overlay().onStop = nullptr; });
}

// Typing a long expression into a calculator that handles each key slowly, some of which leave its
// display as it was, while it is busy a moment: the answer's look, and the one after it, show the
// result, every time.
void typingIsWholeInTheLookAfterTheAnswer(DriveRig rig, bool inIdle = false) {
  std::vector<std::string> args{"--small", "--slow-keys", "50"};
  if (inIdle) args.emplace_back("--idle-keys");
  OtherApp busy(rig, "vesk-busy-app", args);
  int whole = 0;
  for (int run = 0; run < 20; ++run) {
    ::kill(busy.app.pid(), SIGSTOP);  // busy elsewhere when the keys come
    auto typing = std::async(std::launch::async, [&] {
      return rig.driver.act("vesk-busy-app", std::nullopt, Action{Action::Type{"9*1*1*1*1*1*1*1*1*9="}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(busy.app.pid(), SIGCONT);
    const Screen answer = typing.get();
    whole += byLabel(answer, "AXStaticText", "Display: 81") != nullptr &&
             byLabel(rig.driver.look("vesk-busy-app"), "AXStaticText", "Display: 81") != nullptr;
    // A run whose keys were still being handled is not left to spill into the next.
    (void)eventually([&] { return byLabel(rig.driver.look("vesk-busy-app"), "AXStaticText", "Display: 81"); });
  }
  EXPECT_EQ(whole, 20);
}

// On one display, a window that takes the id of a closed window is captured.
void aWindowThatTakesAClosedWindowsIdIsCaptured(DriveRig rig) {
  auto windowOf = [&](pid_t pid) {
    for (const auto& w : rig.desktop.windows().onScreenWindows())
      if (w.pid == pid) return w.id;
    return uint32_t{0};
  };
  uint32_t closed = 0;
  {
    OtherApp first(rig, "vesk-reuse-app", {"--small"});
    ASSERT_TRUE(first.look.image);
    closed = windowOf(first.app.pid());
    std::filesystem::remove(first.copy);
  }
  // The X server hands a new client the resources of the last one gone, so the same program
  // makes its window under the same id.
  for (int tries = 0; tries < 3; ++tries) {
    OtherApp second(rig, "vesk-reuse-app", {"--small"});
    std::filesystem::remove(second.copy);
    if (windowOf(second.app.pid()) != closed) continue;
    ASSERT_TRUE(second.look.image);
    EXPECT_EQ(decodedLook(second.look).width, second.look.width);
    return;
  }
  GTEST_SKIP() << "no new window took the closed window's id";
}

class LiveAppDriver : public testing::FixtureAppSuite {
 protected:
  LiveAppDriver() {
    settings_ = std::make_shared<DriveSettings>(std::make_shared<platform::MemoryDefaultsStore>());
    desktop_ = platform::makeLinuxDesktop();
    driver_ = AppDriver::make({settings_, desktop_, platform::OverlayBackend::live(), Clock::system()});
    desktop_->apps().activate(fixturePID());
  }
  ~LiveAppDriver() override {
    driver_->letGo(std::nullopt);
    MainQueue::shared().runSync([] {});
  }
  std::vector<platform::ScreenRect> ownWindows() { return testing::ownWindows(*desktop_); }
  DriveRig rig() { return {*driver_, *desktop_, fixturePID(), home_.path()}; }

  testing::TempHome home_;
  std::shared_ptr<DriveSettings> settings_;
  std::shared_ptr<platform::Desktop> desktop_;
  std::shared_ptr<AppDriver> driver_;
};

TEST_F(LiveAppDriver, LookShowsTheElementsWithTheirRolesLabelsAndFramesAndWithholdsThePassword) {
  const Screen s = driver_->look("vesk-gtk-fixture");
  EXPECT_EQ(s.title, "Vesk Fixture");
  ASSERT_TRUE(s.image);
  EXPECT_EQ(s.width, 960);  // 480 points wide, twice that in pixels
  const Element* greet = byLabel(s, "AXButton", "Greet");
  ASSERT_TRUE(greet);
  EXPECT_GT(greet->frame.w, 0);
  EXPECT_TRUE(byLabel(s, "AXCheckBox", "Subscribe"));
  EXPECT_TRUE(byLabel(s, "AXTextField", "Your name"));
  const Element* secret = byLabel(s, "AXTextField", "Password");
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->secure);
  EXPECT_FALSE(secret->value);
  EXPECT_EQ(s.json().write().find("hunter2"), std::string::npos);
  // The overlay marks the window: the outline 3 points around it and the banner inside.
  EXPECT_TRUE(eventually([&] { return ownWindows().size() == 2; }));
}

TEST_F(LiveAppDriver, LooksPictureShowsTheWindowsPixels) {
  const Screen s = driver_->look("vesk-gtk-fixture");
  expectPictureMatchesTheWindow(s);
}

TEST_F(LiveAppDriver, TypesPressesAndAPersonsClickTakesTheAppOver) {
  Screen s = driver_->look("vesk-gtk-fixture");
  const Element* name = byLabel(s, "AXTextField", "Your name");
  ASSERT_TRUE(name);
  s = driver_->act("vesk-gtk-fixture", Target{Target::Id{name->id}}, Action{Action::Type{"Zoë"}});
  s = driver_->act("vesk-gtk-fixture", Target{Target::Id{byLabel(s, "AXButton", "Greet")->id}}, Action{Action::Press{}});
  EXPECT_TRUE(byLabel(s, "AXStaticText", "Hello, Zoë"));

  std::atomic<int> letGo = 0;
  driver_->setOnLetGo([&](const std::string& app) {
    EXPECT_EQ(app, "vesk-gtk-fixture");
    ++letGo;
  });
  testing::personClick(300, 100);
  ASSERT_TRUE(eventually([&] { return letGo == 1; }));
  EXPECT_TRUE(eventually([&] { return ownWindows().empty(); }));
  try {
    driver_->act("vesk-gtk-fixture", std::nullopt, Action{Action::Press{}});
    FAIL() << "acted on an app the person took over";
  } catch (const VerbError& e) {
    EXPECT_EQ(e.detail(), "taken_over");
  }
}

TEST_F(LiveAppDriver, APersonsEscapeTakesTheAppOverAndIsTheAppsAgainAfter) { aPersonsEscapeTakesOver(rig()); }

TEST_F(LiveAppDriver, OnASmallWindowTheBannerFitsInsideLetsTheDriversClicksThroughAndTakesOverWhenPressed) {
  onASmallWindow(rig());
}





TEST_F(LiveAppDriver, APersonsEscapeIntoAnotherAppReachesItAndTheDriveGoesOn) {
  aPersonsEscapeIntoAnotherAppReachesIt(rig());
}

TEST_F(LiveAppDriver, APersonsEscapeWithTheFocusOnTheRootAfterTheFocusedAppEndedTakesOver) {
  aPersonsEscapeWithTheFocusOnTheRootTakesOver(rig());
}

// With the focus on the root the keys go to the window under the pointer: our own banner over
// the driven window is part of the drive, and an Escape typed into it takes over too.
TEST_F(LiveAppDriver, APersonsEscapeWithTheFocusOnTheRootAndThePointerOverTheBannerTakesOver) {
  aPersonsEscapeWithTheFocusOnTheRootTakesOver(rig(), /*overBanner=*/true);
}

TEST_F(LiveAppDriver, APersonsEscapeIsNotHeldUpByALookAtAStalledApp) {
  aPersonsEscapeIsNotHeldUpByALookAtAStalledApp(rig());
}

TEST_F(LiveAppDriver, APersonsEscapeIntoAnOpenMenuOfTheDrivenAppTakesOver) {
  aPersonsEscapeIntoAnOpenMenuOfTheDrivenAppTakesOver(rig());
}

TEST_F(LiveAppDriver, APersonsEscapeIntoADialogOfTheDrivenAppTakesOver) {
  aPersonsEscapeIntoADialogOfTheDrivenAppTakesOver(rig());
}

TEST_F(LiveAppDriver, ACoveredPressFailsAlsoToAStalledAppAndAnUncoveredOneIsMade) { aCoveredPressFailsAlsoToAStalledApp(rig()); }

TEST_F(LiveAppDriver, APressAfterTheWindowMovedLandsWhereTheLookShowedIt) {
  aPressAfterTheWindowMovedLandsWhereTheLookShowedIt(rig());
}

TEST_F(LiveAppDriver, ANarrowWindowsBannerShowsStopAndPressingItStops) { aNarrowWindowsBannerShowsStop(rig()); }

TEST_F(LiveAppDriver, ANarrowWindowsBannerAtTheScreensRightEdgeStaysOnScreenAndStops) {
  aNarrowWindowsBannerShowsStop(rig(), /*atRightEdge=*/true);
}

TEST_F(LiveAppDriver, TypingIntoAPerKeyDisplayIsWholeInTheLookAfterTheAnswer) {
  typingIsWholeInTheLookAfterTheAnswer(rig());
}

// An app that handles each key in an idle callback answers the window's ping before it has.
TEST_F(LiveAppDriver, TypingIntoAnAppThatHandlesKeysWhenIdleIsWholeInTheLookAfterTheAnswer) {
  typingIsWholeInTheLookAfterTheAnswer(rig(), /*inIdle=*/true);
}

TEST_F(LiveAppDriver, AWindowThatTakesAClosedWindowsIdIsCaptured) { aWindowThatTakesAClosedWindowsIdIsCaptured(rig()); }

TEST_F(LiveAppDriver, PressesAsAPersonWouldAndShowsWhatIsSelected) { pressesAsAPersonWould(rig()); }

TEST_F(LiveAppDriver, AnAppThatStopsAnsweringDelaysOnlyItselfAndOnlyForTheRequestsTimeOut) {
  aStalledAppDelaysOnlyItself(rig());
}

TEST_F(LiveAppDriver, AMenuItemThatOpensAModalDialogAnswersAtOnceAndTheDialogIsLookedAtAndPressed) {
  aModalDialogIsLookedAtAndPressed(rig());
}

// A real calculator (Debian's galculator), which lights a key's button for a moment after the key
// and ignores the key while it does: expressions typed into it, keys typed again among them,
// are whole in the act's answer and in the look after it, every time.
TEST_F(LiveAppDriver, TypingIntoARealCalculatorIsWholeInTheAnswerAndTheLookAfter) {
  testing::DesktopApp calculator("/usr/bin/galculator");
  const auto display = [](const Screen& s) {
    for (const Element& e : s.elements)
      if (e.role == "AXTextArea") return e.value.value_or("");
    return std::string("?");
  };
  ASSERT_TRUE(eventually([&] {
    try {
      return display(driver_->look("galculator")) == "0";
    } catch (const VerbError&) {
      return false;  // not on screen yet
    }
  }, std::chrono::seconds(20)));
  struct Case {
    const char* typed;
    const char* shown;
    int runs;
  };
  for (const Case& c : {Case{"9*9=", "81", 20}, Case{"12*7=", "84", 5}, Case{"11+22=", "33", 5}}) {
    SCOPED_TRACE(c.typed);
    int whole = 0;
    for (int run = 0; run < c.runs; ++run) {
      driver_->act("galculator", std::nullopt, Action{Action::Key{"Escape"}});  // cleared
      const Screen answer = driver_->act("galculator", std::nullopt, Action{Action::Type{c.typed}});
      whole += display(answer) == c.shown && display(driver_->look("galculator")) == c.shown;
    }
    EXPECT_EQ(whole, c.runs);
  }
}

// Run as a child by the test below: reads every window of the app VESK_TEST_READ_PID in a loop,
// as a screen reader does, for a minute at most.
TEST(ScreenReaderChild, ReadsAnAppsWindowsInALoop) {
  const char* pid = std::getenv("VESK_TEST_READ_PID");
  if (!pid) GTEST_SKIP() << "only run by LiveAppDriver's test of a real editor's menu";
  const std::shared_ptr<platform::Desktop> desktop = platform::makeLinuxDesktop();
  const platform::AXElementRef app = desktop->accessibility().application(std::atoi(pid));
  std::printf("reading\n");
  std::fflush(stdout);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    const auto windows = app->attribute("AXWindows");
    if (!windows.ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    for (const auto& w : std::get<std::vector<platform::AXElementRef>>(*windows.value)) {
      int budget = AppDriver::treeBudget;
      (void)AppDriver::read(w, budget, 0);
    }
  }
}

// A real editor (Debian's mousepad) whose File menu's "Open…" runs a modal dialog, while another
// accessibility client reads its windows over and over (a screen reader): the press answers in
// time, and the look after it takes no longer than a look before it.
// A menu item is clicked: an editor that ran the dialog's loop inside an accessibility press
// would answer nothing on the bus until the dialog closed.
TEST_F(LiveAppDriver, ARealEditorsMenuItemThatOpensADialogAnswersInTimeWhileAScreenReaderReadsIt) {
  testing::DesktopApp editor("/usr/bin/mousepad");
  const auto labelled = [](const Screen& s, std::string_view role, std::string_view prefix) -> const Element* {
    for (const Element& e : s.elements)
      if (e.role == role && e.label.starts_with(prefix)) return &e;
    return nullptr;
  };
  Screen s;
  ASSERT_TRUE(eventually([&] {
    try {
      s = driver_->look("mousepad");
      return labelled(s, "AXMenuBarItem", "File") || labelled(s, "AXMenu", "File");
    } catch (const VerbError&) {
      return false;  // not on screen yet
    }
  }, std::chrono::seconds(20)));
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  testing::ChildProcess reader(self, {self, "--gtest_filter=ScreenReaderChild.*"},
                               {"VESK_TEST_READ_PID=" + std::to_string(editor.pid())});
  ASSERT_EQ(testing::readLineStartingWith(reader.out(), "reading"), "reading");
  const double usual = secondsOf([&] { s = driver_->look("mousepad"); });
  const Element* file = labelled(s, "AXMenuBarItem", "File");
  if (!file) file = labelled(s, "AXMenu", "File");
  ASSERT_TRUE(file);
  s = driver_->act("mousepad", Target{Target::Id{file->id}}, Action{Action::Press{}});
  const Element* open = labelled(s, "AXMenuItem", "Open");
  ASSERT_TRUE(open);
  const double pressing = secondsOf([&] {
    s = driver_->act("mousepad", Target{Target::Id{open->id}}, Action{Action::Press{}});
  });
  // Measured against a look before it, so that a loaded machine's slower reads are allowed for.
  EXPECT_LT(pressing, std::max(2.0, 4 * usual)) << "a look before took " << usual << " s";
  const double looking = secondsOf([&] { s = driver_->look("mousepad"); });
  EXPECT_LT(looking, std::max(2.0, 3 * usual)) << "a look before took " << usual << " s";
  EXPECT_EQ(s.title, "Open File");
}

TEST_F(LiveAppDriver, TypesCharactersOffTheKeyboard) { typesCharactersOffTheKeyboard(rig()); }

TEST_F(LiveAppDriver, OpensAFileFarDownAChooser) { opensAFileFarDownAChooser(rig()); }

// The same under a window manager, which frames the windows with a title bar and borders.
class LiveAppDriverUnderWindowManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::PrivateDesktop::shared();
    manager_ = new testing::WindowManager();
    app_ = new testing::FixtureApp();
  }
  static void TearDownTestSuite() {
    delete app_;
    delete manager_;
  }
  LiveAppDriverUnderWindowManager() {
    settings_ = std::make_shared<DriveSettings>(std::make_shared<platform::MemoryDefaultsStore>());
    desktop_ = platform::makeLinuxDesktop();
    driver_ = AppDriver::make({settings_, desktop_, platform::OverlayBackend::live(), Clock::system()});
  }
  ~LiveAppDriverUnderWindowManager() override {
    driver_->letGo(std::nullopt);
    MainQueue::shared().runSync([] {});
  }
  // The rig once the window manager has framed the fixture's window and it can be looked at.
  DriveRig framedRig() {
    EXPECT_TRUE(eventually([&] {
      try {
        return byLabel(driver_->look("vesk-gtk-fixture"), "AXGroup", "Swatch") != nullptr;
      } catch (const VerbError&) {
        return false;  // not framed and shown yet
      }
    }));
    return {*driver_, *desktop_, app_->pid(), home_.path()};
  }

  static inline testing::WindowManager* manager_ = nullptr;
  static inline testing::FixtureApp* app_ = nullptr;
  testing::TempHome home_;
  std::shared_ptr<DriveSettings> settings_;
  std::shared_ptr<platform::Desktop> desktop_;
  std::shared_ptr<AppDriver> driver_;
};

TEST_F(LiveAppDriverUnderWindowManager, LooksPictureShowsTheFramedWindowsPixels) {
  Screen s;
  // The window manager frames the window shortly after it shows.
  ASSERT_TRUE(eventually([&] {
    try {
      s = driver_->look("vesk-gtk-fixture");
    } catch (const VerbError&) {
      return false;  // not framed and shown yet
    }
    return s.image.has_value() && byLabel(s, "AXGroup", "Swatch");
  }));
  expectPictureMatchesTheWindow(s);
}

TEST_F(LiveAppDriverUnderWindowManager, PressesAsAPersonWouldAndShowsWhatIsSelected) {
  pressesAsAPersonWould(framedRig());
}

TEST_F(LiveAppDriverUnderWindowManager, AnAppThatStopsAnsweringDelaysOnlyItself) {
  aStalledAppDelaysOnlyItself(framedRig());
}

TEST_F(LiveAppDriverUnderWindowManager, OnASmallWindow) { onASmallWindow(framedRig()); }

TEST_F(LiveAppDriverUnderWindowManager, APersonsEscapeTakesOver) { aPersonsEscapeTakesOver(framedRig()); }

TEST_F(LiveAppDriverUnderWindowManager, OpensAFileFarDownAChooser) { opensAFileFarDownAChooser(framedRig()); }

TEST_F(LiveAppDriverUnderWindowManager, TypesCharactersOffTheKeyboard) { typesCharactersOffTheKeyboard(framedRig()); }

TEST_F(LiveAppDriverUnderWindowManager, AModalDialogIsLookedAtAndPressed) {
  aModalDialogIsLookedAtAndPressed(framedRig());
}

}  // namespace
}  // namespace vesk
