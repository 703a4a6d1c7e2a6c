/*
 * Checks how the drive's settings are read from and written to a defaults store, mostly by putting
 * raw values under the keys and asking the getters, or by calling the setters and looking at the
 * raw values. The rule running through the reading tests is that a value of the wrong type or form
 * counts as absent, so the getter falls back to its default. Writes are announced to subscribers
 * before they land, even when the value stays the same. The last test puts two settings objects on
 * one file and expects the second to see what the first wrote.
 */
#include "VeskDrive/DriveSettings.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "TestSupport/TempHome.hpp"

namespace vesk {
namespace {

using Array = platform::DefaultsValue::Array;

// The store comes first because the settings are built from it. Tests keep hold of it to plant
// values that the setters could never write.
struct Fixture {
  std::shared_ptr<platform::MemoryDefaultsStore> store = std::make_shared<platform::MemoryDefaultsStore>();
  DriveSettings settings{store};
};

TEST(DriveSwitch, WireTextsAndOrder) {
  EXPECT_EQ(allDriveSwitches, (std::array{DriveSwitch::browser, DriveSwitch::apps, DriveSwitch::messages, DriveSwitch::shell}));
  EXPECT_EQ(toWire(DriveSwitch::browser), "browser");
  EXPECT_EQ(toWire(DriveSwitch::apps), "apps");
  EXPECT_EQ(toWire(DriveSwitch::messages), "messages");
  EXPECT_EQ(toWire(DriveSwitch::shell), "shell");
  EXPECT_EQ(fromWire<DriveSwitch>("shell"), DriveSwitch::shell);
  // Matching is exact, including the case of letters, and unknown or empty text gives no value
  // instead of a default.
  EXPECT_EQ(fromWire<DriveSwitch>("Shell"), std::nullopt);
  EXPECT_EQ(fromWire<DriveSwitch>(""), std::nullopt);
  EXPECT_EQ(toWire(DriveMode::background), "background");
  EXPECT_EQ(toWire(DriveMode::front), "front");
  EXPECT_EQ(fromWire<DriveMode>("front"), DriveMode::front);
  EXPECT_EQ(fromWire<DriveMode>("FRONT"), std::nullopt);
  EXPECT_EQ(DriveSettings::switchKey(DriveSwitch::apps), "orbly.mac.drive.on.apps");
}

TEST(DriveSettings, AFreshStore) {
  Fixture f;
  // With nothing stored, the browser switch and the use of their Chrome are on, and the other
  // switches are off.
  EXPECT_TRUE(f.settings.isOn(DriveSwitch::browser));
  EXPECT_FALSE(f.settings.isOn(DriveSwitch::apps));
  EXPECT_FALSE(f.settings.isOn(DriveSwitch::messages));
  EXPECT_FALSE(f.settings.isOn(DriveSwitch::shell));
  EXPECT_EQ(f.settings.driveMode(), DriveMode::background);
  EXPECT_TRUE(f.settings.useTheirChrome());
  EXPECT_TRUE(f.settings.shellFolders().empty());
  EXPECT_TRUE(f.settings.neverApps().empty());
}

TEST(DriveSettings, BooleansCountOnlyAsBooleansOrZeroOrOne) {
  Fixture f;
  // The apps, messages and shell switches default to off, so for them an ignored value looks the
  // same as a stored false. The browser and Chrome cases below default to on and show the
  // difference.
  f.store->set("orbly.mac.drive.on.shell", "YES");
  EXPECT_FALSE(f.settings.isOn(DriveSwitch::shell));
  f.store->set("orbly.mac.drive.on.shell", 1.0);
  EXPECT_TRUE(f.settings.isOn(DriveSwitch::shell));
  f.store->set("orbly.mac.drive.on.browser", false);
  EXPECT_FALSE(f.settings.isOn(DriveSwitch::browser));
  f.store->set("orbly.mac.drive.on.browser", 0.0);
  EXPECT_FALSE(f.settings.isOn(DriveSwitch::browser));
  f.store->set("orbly.mac.drive.on.browser", 2.0);  // neither 0 nor 1: absent, so the default
  EXPECT_TRUE(f.settings.isOn(DriveSwitch::browser));
  f.store->set("orbly.mac.drive.on.apps", 0.5);
  EXPECT_FALSE(f.settings.isOn(DriveSwitch::apps));
  f.store->set("orbly.mac.drive.theirChrome", "no");
  EXPECT_TRUE(f.settings.useTheirChrome());
  // Here 0.0 does count and turns the setting off, while the text "no" just before was ignored and
  // left the default of true.
  f.store->set("orbly.mac.drive.theirChrome", 0.0);
  EXPECT_FALSE(f.settings.useTheirChrome());
  // An array is not unwrapped, even when its only element is true.
  f.store->set("orbly.mac.drive.on.messages", Array{true});
  EXPECT_FALSE(f.settings.isOn(DriveSwitch::messages));
}

TEST(DriveSettings, ModeIsFrontOnlyForTheExactText) {
  Fixture f;
  f.store->set("orbly.mac.drive.mode", "front");
  EXPECT_EQ(f.settings.driveMode(), DriveMode::front);
  // The value is neither trimmed nor changed in case, so "front " with its trailing space also
  // means background.
  for (const char* other : {"FRONT", "Front", "fast", "front ", ""}) {
    f.store->set("orbly.mac.drive.mode", other);
    EXPECT_EQ(f.settings.driveMode(), DriveMode::background) << other;
  }
  f.store->set("orbly.mac.drive.mode", true);
  EXPECT_EQ(f.settings.driveMode(), DriveMode::background);
}

TEST(DriveSettings, ListsCountOnlyWhenEveryElementIsText) {
  Fixture f;
  // Order, surrounding spaces and duplicates all come back as stored; the getter does not tidy the
  // list.
  f.store->set("orbly.mac.drive.shellFolders", Array{"/a", " /b ", "/a"});
  EXPECT_EQ(f.settings.shellFolders(), (std::vector<std::string>{"/a", " /b ", "/a"}));
  // One number among the texts makes the whole list count as empty, rather than dropping just that
  // element.
  f.store->set("orbly.mac.drive.shellFolders", Array{"/a", 3.0, "/b"});
  EXPECT_TRUE(f.settings.shellFolders().empty());
  // A bare text is not taken as a list of one.
  f.store->set("orbly.mac.drive.never", "com.example.app");
  EXPECT_TRUE(f.settings.neverApps().empty());
  f.store->set("orbly.mac.drive.never", Array{"com.example.app", "Vault"});
  EXPECT_EQ(f.settings.neverApps(), (std::vector<std::string>{"com.example.app", "Vault"}));
  EXPECT_EQ(DriveSettings::stringList(*f.store, "orbly.mac.drive.never"), f.settings.neverApps());
}

TEST(DriveSettings, WritersStoreUnderTheKeys) {
  Fixture f;
  f.settings.setOn(DriveSwitch::apps, true);
  f.settings.setOn(DriveSwitch::browser, false);
  f.settings.setDriveMode(DriveMode::front);
  f.settings.setUseTheirChrome(false);
  f.settings.setShellFolders({"/w", "/x"});
  f.settings.setNeverApps({"Vault"});
  // The raw store is read here and not the getters, because a setter and a getter that shared a
  // wrong key or type would still agree with each other.
  EXPECT_EQ(f.store->value("orbly.mac.drive.on.apps"), platform::DefaultsValue(true));
  EXPECT_EQ(f.store->value("orbly.mac.drive.on.browser"), platform::DefaultsValue(false));
  EXPECT_EQ(f.store->value("orbly.mac.drive.mode"), platform::DefaultsValue("front"));
  EXPECT_EQ(f.store->value("orbly.mac.drive.theirChrome"), platform::DefaultsValue(false));
  EXPECT_EQ(f.store->value("orbly.mac.drive.shellFolders"), platform::DefaultsValue(Array{"/w", "/x"}));
  EXPECT_EQ(f.store->value("orbly.mac.drive.never"), platform::DefaultsValue(Array{"Vault"}));
  EXPECT_TRUE(f.settings.isOn(DriveSwitch::apps));
  EXPECT_FALSE(f.settings.isOn(DriveSwitch::browser));
  EXPECT_EQ(f.settings.driveMode(), DriveMode::front);
  f.settings.setOn(DriveSwitch::apps, false);  // off stores false; nothing is removed
  EXPECT_EQ(f.store->value("orbly.mac.drive.on.apps"), platform::DefaultsValue(false));
}

TEST(DriveSettings, TheNoticeComesBeforeTheWriteOnTheWritersThread) {
  Fixture f;
  int notices = 0;
  std::vector<bool> seenDuringNotice;
  std::thread::id noticeThread;
  Subscription subscription = f.settings.subscribeWillChange([&] {
    ++notices;
    // Reading the setting inside the notice shows what a subscriber sees at that moment: the value
    // from before the write.
    seenDuringNotice.push_back(f.settings.isOn(DriveSwitch::shell));
    noticeThread = std::this_thread::get_id();
  });
  std::thread writer([&] { f.settings.setOn(DriveSwitch::shell, true); });
  // The id has to be taken before the join, since a joined thread object no longer reports the id
  // it had.
  const std::thread::id writerID = writer.get_id();
  // After the join the writer's changes to the plain variables are visible here, so they need no
  // lock.
  writer.join();
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(seenDuringNotice, std::vector<bool>{false});  // the old value
  EXPECT_EQ(noticeThread, writerID);
  EXPECT_TRUE(f.settings.isOn(DriveSwitch::shell));

  // Their Chrome is already on by default, so neither call changes anything, yet each sends a
  // notice: 1 + 2 = 3.
  f.settings.setUseTheirChrome(true);  // unchanged, still one notice
  f.settings.setUseTheirChrome(true);
  EXPECT_EQ(notices, 3);
  f.settings.setDriveMode(DriveMode::background);
  f.settings.setShellFolders({});
  f.settings.setNeverApps({});
  // The three setters above also write values equal to the defaults and add one notice each, from
  // 3 to 6.
  EXPECT_EQ(notices, 6);
  // Dropping the subscription ends the notices, so the write that follows leaves the count at 6.
  subscription.reset();
  f.settings.setOn(DriveSwitch::apps, true);
  EXPECT_EQ(notices, 6);
}

TEST(DriveSettings, SharesTheFileStoreWithOtherReaders) {
  testing::TempHome home;
  const auto path = home.path() / "Library/Preferences/Vesk.json";
  auto first = std::make_shared<platform::FileDefaultsStore>(path);
  auto second = std::make_shared<platform::FileDefaultsStore>(path);
  DriveSettings writer(first);
  // The reader and its store exist before anything is written, so the values it returns below
  // cannot come from what was in the file when it was built.
  DriveSettings reader(second);
  writer.setOn(DriveSwitch::messages, true);
  writer.setShellFolders({"/p"});
  EXPECT_TRUE(reader.isOn(DriveSwitch::messages));
  EXPECT_EQ(reader.shellFolders(), std::vector<std::string>{"/p"});
}

}  // namespace
}  // namespace vesk
