/*
 * Checks where the browser's native messaging host keeps its files and how its manifest is
 * written, replaced and removed. Each test works in a temporary home or folder, and the installed
 * file is compared with what NativeHost::manifest returns for the same path and extension ids. One
 * test also parses the text and checks its layout, because equal JSON values can differ in
 * escaping, indentation and key order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Base/JSONValue.hpp"
#include "VeskDrive/Browser/NativeMessaging.hpp"
#include "TestSupport/TempHome.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(NativeHost, PathsLieUnderTheHomeFolderAndNextToTheExecutable) {
  testing::TempHome home;
  const fs::path& h = home.path();
  EXPECT_EQ(NativeHost::supportDir(), h / "Library/Application Support/Vesk");
  EXPECT_EQ(NativeHost::socketPath(), (h / "Library/Application Support/Vesk/chrome.sock").string());
  EXPECT_EQ(NativeHost::manifestDirs(), (std::vector<fs::path>{h / ".config/google-chrome/NativeMessagingHosts",
                                                               h / ".config/chromium/NativeMessagingHosts"}));
  // The tests are built in the same folder as the host program.
  EXPECT_EQ(NativeHost::bundledHostPath(), fs::canonical(VESK_CHROME_HOST_PATH).string());
}

TEST(NativeHost, ManifestNamesTheHostAndTheDefaultExtensions) {
  testing::TempDir dir;
  const std::string hostPath = "/opt/Vesk App/bin/vesk-chrome-host";
  // None of the folders a, b and NativeMessagingHosts exist yet, so install has to create the
  // whole chain. Without an id list it uses the default extensions.
  const fs::path file = NativeHost::install(hostPath, dir.path() / "a/b/NativeMessagingHosts");
  EXPECT_EQ(file, dir.path() / "a/b/NativeMessagingHosts/orbly.chrome.json");

  const std::string text = contents(file);
  EXPECT_EQ(text, NativeHost::manifest(hostPath, NativeHost::defaultExtensionIDs()));
  EXPECT_EQ(JSONValue::parse(text),
            JSONValue::object({
                {"name", "orbly.chrome"},
                {"description", "Vesk for Mac"},
                {"path", hostPath},
                {"type", "stdio"},
                {"allowed_origins", JSONValue::array({"chrome-extension://pjnbkdlhaemgocfipjnbkdlhaemgocfi/",
                                                      "chrome-extension://ohmcjekgbdlfnaipohmcjekgbdlfnaip/"})},
            }));
  EXPECT_EQ(text.find('\\'), std::string::npos) << "a slash was escaped";
  EXPECT_NE(text.find("\n  \"allowed_origins\""), std::string::npos) << "not pretty-printed:\n" << text;
  // Each key must start further on than the one before, which proves alphabetical order. Starting
  // from 0 works because the opening brace comes before the first key.
  size_t previous = 0;
  for (const char* key : {"\"allowed_origins\"", "\"description\"", "\"name\"", "\"path\"", "\"type\""}) {
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, previous) << key << " out of order";
    previous = at;
  }
}

TEST(NativeHost, InstallReplacesTheWholeManifestAndRemoveForgetsIt) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "orbly.chrome.json";
  // The old file is longer than the new manifest, so writing over it without truncating would
  // leave a tail. The temporary stream closes at the end of the statement, before install runs.
  std::ofstream(file) << std::string(5000, ' ') << R"({"path":"/elsewhere","extra":true})";

  NativeHost::install("/usr/lib/vesk/vesk-chrome-host", {"abc"}, dir.path());
  EXPECT_EQ(contents(file), NativeHost::manifest("/usr/lib/vesk/vesk-chrome-host", {"abc"}));
  EXPECT_EQ(fs::directory_iterator(dir.path())->path(), file) << "a temporary file was left behind";

  NativeHost::remove(dir.path());
  EXPECT_FALSE(fs::exists(file));
  NativeHost::remove(dir.path());  // nothing there: nothing happens
}

TEST(NativeHost, InstallThrowsWhenTheFolderCannotBeMade) {
  testing::TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the directories fails.
  std::ofstream(dir.path() / "file") << "in the way";
  EXPECT_THROW(NativeHost::install("/h", dir.path() / "file/NativeMessagingHosts"), fs::filesystem_error);
}

}  // namespace
}  // namespace vesk
