/*
 * Checks the act log on real files in temporary folders: how an entry turns into one line of JSON
 * and back, where the file lives, and when it is moved aside. Most tests start from one shared
 * entry and compare the bytes on disk with what the line encoder gives plus a newline. The size
 * limit is tested from both sides, then again with many threads appending at once, where the
 * surviving lines are decoded to show that none was torn or put out of order.
 */
#include "VeskDrive/DriveActLog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "TestSupport/TempHome.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using DriveActLog::Entry;

// All nine fields are filled, so a field lost in encoding or decoding makes the comparison with
// this entry fail.
Entry sample() {
  return Entry{.at = "2026-03-01T09:05:07Z",
               .app = "TextEdit",
               .act = "press",
               .target = "id",
               .outcome = "ok",
               .mode = "background",
               .frontBefore = "Finder",
               .frontAfter = "Finder",
               .idleSeconds = 42};
}

// Reads in binary so that sizes and bytes compare exactly. A file that cannot be opened gives an
// empty string, not an error.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at newlines without adding an empty piece after the last one: "a\nb\n" gives "a" and "b".
// A last line with no newline is still returned.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void writeBytes(const fs::path& path, size_t size) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a test goes on to measure it.
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(DriveActLog, TheFileLivesUnderLibraryLogsVesk) {
  testing::TempHome home;
  EXPECT_EQ(DriveActLog::defaultPath(), home.path() / "Library/Logs/Vesk/drive-acts.log");
  EXPECT_EQ(DriveActLog::rotatedPath(DriveActLog::defaultPath()), home.path() / "Library/Logs/Vesk/drive-acts.log.1");
}

TEST(DriveActLog, TheLineIsCompactJSONWithSlashesEscaped) {
  Entry entry = sample();
  entry.outcome = "failed/hover needs a target";
  entry.app = "Éditeur de texte 日本";
  // The value holds a real tab character, while the raw string looked for below holds a backslash
  // and a t, so the match proves the tab was escaped.
  entry.frontAfter = "tab\there";
  const std::string line = *DriveActLog::line(entry);
  EXPECT_NE(line.find(R"("outcome":"failed\/hover needs a target")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("app":"Éditeur de texte 日本")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("frontAfter":"tab\there")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("idleSeconds":42)"), std::string::npos) << line;
  // The search starts at the mode key because the app and outcome values hold spaces themselves;
  // it passes only while both are written before mode.
  EXPECT_EQ(line.find(' ', line.find("\"mode\"")), std::string::npos);  // no spaces outside strings
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const JSONValue json = JSONValue::parse(line);
  EXPECT_EQ(json.asObject()->size(), 9u);
  EXPECT_EQ(Entry::fromJSON(json), entry);
}

TEST(DriveActLog, DecodingNeedsAllNineKeys) {
  const JSONValue full = sample().json();
  EXPECT_EQ(Entry::fromJSON(full), sample());
  JSONValue extra = full;
  extra.asObject()->set("more", 1);
  EXPECT_EQ(Entry::fromJSON(extra), sample());
  // Walks the intact object and changes a copy each round, so each key is tried alone: first
  // absent, then holding an empty array, a type that no field accepts.
  for (const auto& [key, value] : *full.asObject()) {
    JSONValue missing = full;
    missing.asObject()->erase(key);
    EXPECT_EQ(Entry::fromJSON(missing), std::nullopt) << key;
    JSONValue wrong = full;
    wrong.asObject()->set(key, JSONValue::array());
    EXPECT_EQ(Entry::fromJSON(wrong), std::nullopt) << key;
  }
  // A number of the right kind is not enough: 1.5 is refused rather than cut to 1.
  JSONValue fraction = full;
  fraction.asObject()->set("idleSeconds", 1.5);
  EXPECT_EQ(Entry::fromJSON(fraction), std::nullopt);
  EXPECT_EQ(Entry::fromJSON(JSONValue::array()), std::nullopt);
}

TEST(DriveActLog, TheFirstAppendMakesTheFolder) {
  testing::TempHome home;
  ASSERT_FALSE(fs::exists(home.path() / "Library/Logs"));
  DriveActLog::append(sample(), DriveActLog::defaultPath());
  // The second append finds the folder and file in place and must add to them, not start over.
  DriveActLog::append(sample(), DriveActLog::defaultPath());
  EXPECT_EQ(contents(DriveActLog::defaultPath()), *DriveActLog::line(sample()) + "\n" + *DriveActLog::line(sample()) + "\n");
}

// The log's folders get the default permissions: what the user's umask leaves of 0777.
TEST(DriveActLog, TheFoldersItMakesFollowTheUmask) {
  struct Case {
    mode_t umask, folderMode;
  };
  for (const Case c : {Case{0077, 0700}, Case{0022, 0755}, Case{0027, 0750}}) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask " << c.umask);
    testing::TempHome home;
    // The umask belongs to the whole process, so it is set only around the append and put back
    // before any assertion can leave the test. The temporary home is made earlier, under the old
    // mask. For example, 0777 with 0027 taken away leaves 0750.
    const mode_t old = ::umask(c.umask);
    DriveActLog::append(sample(), DriveActLog::defaultPath());
    ::umask(old);
    for (const fs::path& folder : {home.path() / "Library", home.path() / "Library/Logs",
                                  home.path() / "Library/Logs/Vesk"}) {
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
      // The mask drops the file type bits from st_mode and keeps the permission, setuid, setgid
      // and sticky bits.
      EXPECT_EQ(st.st_mode & 07777, c.folderMode) << folder;
    }
  }
}

TEST(DriveActLog, AFileOfExactlyAMillionBytesIsAppendedTo) {
  testing::TempDir dir;
  const fs::path log = dir.path() / "drive-acts.log";
  writeBytes(log, 1'000'000);
  DriveActLog::append(sample(), log);
  // The limit itself still counts as small enough; the extra 1 is the newline after the entry.
  EXPECT_EQ(fs::file_size(log), 1'000'000 + DriveActLog::line(sample())->size() + 1);
  EXPECT_FALSE(fs::exists(DriveActLog::rotatedPath(log)));
}

TEST(DriveActLog, ALargerFileIsMovedAsideReplacingTheOlderOne) {
  testing::TempDir dir;
  const fs::path log = dir.path() / "drive-acts.log";
  // One byte over the limit is enough to rotate, and the check comes before the write, so the new
  // entry lands alone in a fresh file.
  writeBytes(log, 1'000'001);
  std::ofstream(DriveActLog::rotatedPath(log)) << "older\n";
  DriveActLog::append(sample(), log);
  EXPECT_EQ(fs::file_size(DriveActLog::rotatedPath(log)), 1'000'001u);
  EXPECT_EQ(contents(log), *DriveActLog::line(sample()) + "\n");
}

TEST(DriveActLog, FailuresAreSilent) {
  testing::TempDir dir;
  const fs::path blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  // The parent path runs through a regular file, so the folders cannot be made.
  EXPECT_NO_THROW(DriveActLog::append(sample(), blocker / "sub" / "drive-acts.log"));
  EXPECT_NO_THROW(DriveActLog::append(sample(), dir.path()));  // a folder cannot be opened for writing
  Entry invalid = sample();
  invalid.app = std::string("\xFF\xFE", 2);  // not UTF-8: written as U+FFFD, never thrown
  DriveActLog::append(invalid, dir.path() / "a.log");
  EXPECT_TRUE(JSONValue::parse(contents(dir.path() / "a.log")).asObject());
}

TEST(DriveActLog, ManyThreadsAppendingWhileItRotates) {
  testing::TempDir dir;
  const fs::path log = dir.path() / "drive-acts.log";
  constexpr int threads = 8;
  constexpr int perThread = 1200;
  const std::string padding(900, 'p');
  std::vector<std::thread> workers;
  // The 9,600 lines hold over 900 bytes each, more than 8.6 million in all, so the file must
  // rotate several times. The thread number is captured by value because the loop goes on changing
  // it.
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        Entry entry = sample();
        entry.app = "thread " + std::to_string(t);
        entry.frontBefore = padding;
        // Serves as a sequence number, so the order of each thread's lines can be checked
        // afterwards.
        entry.idleSeconds = i;
        DriveActLog::append(entry, log);
      }
    });
  }
  for (auto& worker : workers) worker.join();

  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir.path())) names.push_back(item.path().filename().string());
  // Directory iteration has no set order. The exact comparison also shows that rotation leaves no
  // other file behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"drive-acts.log", "drive-acts.log.1"}));

  // Upper bound for one line: the padding replaces the six letters of "Finder", "thread 0" is as
  // long as "TextEdit", and a count up to 1199 adds two digits to 42. With the newline that makes
  // three bytes, within the 10 allowed.
  const size_t lineSize = DriveActLog::line(sample())->size() + padding.size() - sample().frontBefore.size() + 10;
  const std::string rotated = contents(DriveActLog::rotatedPath(log));
  EXPECT_GT(rotated.size(), 1'000'000u);
  // A file may pass the limit by one line at most, because the append that crosses it is the last
  // before the move.
  EXPECT_LE(rotated.size(), 1'000'000u + lineSize);
  EXPECT_LE(fs::file_size(log), 1'000'000u + lineSize);

  // Every line is whole, and each thread's lines follow its order across both files.
  std::map<std::string, int64_t> last;
  size_t count = 0;
  // The rotated file is read first because it holds the older lines.
  for (const std::string& text : {rotated, contents(log)}) {
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    for (const std::string& line : linesOf(text)) {
      const auto entry = Entry::fromJSON(JSONValue::parse(line));
      ASSERT_TRUE(entry) << line;
      EXPECT_EQ(entry->frontBefore, padding);
      // A thread's first surviving line only sets its starting point, since its earlier ones may
      // have been rotated away. After that the number must rise, so a repeated line fails too.
      auto [it, fresh] = last.try_emplace(entry->app, entry->idleSeconds);
      if (!fresh) {
        EXPECT_GT(entry->idleSeconds, it->second) << line;
        it->second = entry->idleSeconds;
      }
      ++count;
    }
  }
  EXPECT_GT(count, 1000u);
  EXPECT_LT(count, static_cast<size_t>(threads * perThread));  // older rotated lines are gone
}

// Fractions are cut toward zero, so -3.7 gives -3. NaN and infinity give 0, while finite values
// beyond the 64-bit range stop at its ends; a plain cast of those would be undefined behaviour.
TEST(DriveActLog, IdleSeconds) {
  EXPECT_EQ(DriveActLog::wholeIdleSeconds(12.9), 12);
  EXPECT_EQ(DriveActLog::wholeIdleSeconds(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(DriveActLog::wholeIdleSeconds(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(DriveActLog::wholeIdleSeconds(-3.7), -3);
  EXPECT_EQ(DriveActLog::wholeIdleSeconds(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(DriveActLog::wholeIdleSeconds(-1e300), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace vesk
