/*
 * Calls the files verbs directly, with no runner or journal between, and checks what they return
 * or throw against what is on disk. The fixture makes a chosen folder inside a temporary one and
 * gives the verbs a searcher with prepared hits and an uploader that only records. Tests place
 * real files, call a verb and compare its summary, JSON result or undo action. The move and trash
 * tests hand the returned action straight back to `undo`. The policy is built from `chosen` at
 * each call, so a test can change the allowed folders between two calls.
 */
#include "VeskReach/Files/FilesVerbs.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// UTIME_OMIT leaves the access time alone, and AT_SYMLINK_NOFOLLOW dates a link itself and not its
// target. A failing ASSERT returns from this helper only; the test goes on, marked as failed.
void setModified(const fs::path& path, time_t seconds) {
  timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Gives back the paths it was told to, whatever the query.
class CannedSearcher final : public FileSearcher {
 public:
  std::vector<fs::path> hits;
  // Holds the scopes of the latest call only, since each search overwrites them.
  std::vector<fs::path> askedScopes;
  Future<std::vector<fs::path>> search(std::string, std::vector<fs::path> scopes, size_t,
                                       SearchFilter) override {
    askedScopes = scopes;
    // Passes on hits outside the scopes too, so that any filtering a test sees was done by the
    // verb.
    return makeReadyFuture(hits);
  }
};

// Records what it was asked to send.
class RecordingUploader final : public FileUploader {
 public:
  // Stays empty as long as nothing was handed over, so its size also shows that a refused send
  // uploaded nothing.
  std::vector<std::pair<fs::path, std::string>> sent;
  void upload(const platform::ConfinedPath& file, const std::string& sha256, uint64_t) override {
    sent.emplace_back(file.path(), sha256);
  }
};

class FilesVerbsTest : public ::testing::Test {
 protected:
  // Must come before `verbs`, whose initializer calls `Trash::user()`; the trash tests look for
  // the result under this home.
  testing::TempHome home;
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "chosen";
  std::vector<std::string> chosen{root.string()};
  // Held here as well as by `verbs`, so a test can set the hits before a call and read the scopes
  // after it. `uploader` is shared in the same way.
  std::shared_ptr<CannedSearcher> searcher = std::make_shared<CannedSearcher>();
  std::shared_ptr<RecordingUploader> uploader = std::make_shared<RecordingUploader>();
  // 1000 is the largest file size in bytes: the tests below read a file of 1000 and get `tooBig`
  // for 1001.
  FilesVerbs verbs{[this] { return FolderPolicy(chosen); }, searcher, uploader, 1000, platform::Trash::user()};

  void SetUp() override { fs::create_directories(root); }

  static JSONValue args(std::initializer_list<std::pair<const std::string, JSONValue>> a) {
    JSONObject o;
    for (const auto& [k, v] : a) o.set(k, v);
    return JSONValue(std::move(o));
  }
};

// Compares reason and detail exactly; an empty optional demands an error without detail. Another
// type of exception is not caught here and fails the test through the framework.
void expectError(const std::function<void()>& fn, Why why, std::optional<std::string> detail) {
  try {
    fn();
    ADD_FAILURE() << "no error";
  } catch (const VerbError& e) {
    EXPECT_EQ(e.why(), why);
    EXPECT_EQ(e.detail(), detail);
  }
}

TEST_F(FilesVerbsTest, SearchKeepsRegularVisibleFilesInChosenFoldersNewestFirst) {
  testing::placeFile(root / "old.TXT", "a");
  testing::placeFile(root / "new", "bb");
  testing::placeFile(root / "same-age.md", "c");
  // From here on come the items that search must drop: a hidden file, one inside "node_modules",
  // one outside the chosen folder, a folder, and a link that leads outside.
  testing::placeFile(root / ".hidden.txt", "x");
  testing::placeFile(root / "node_modules" / "x.js", "x");
  testing::placeFile(dir.path() / "outside.txt", "x");
  fs::create_directories(root / "folder");
  fs::create_symlink(dir.path() / "outside.txt", root / "link.txt");
  // Fixed dates make the order and the JSON predictable: 1'000'000'000 is 2001-09-09T01:46:40Z and
  // 1'700'000'000 is 2023-11-14T22:13:20Z. Two files share the older date.
  setModified(root / "old.TXT", 1'000'000'000);
  setModified(root / "new", 1'700'000'000);
  setModified(root / "same-age.md", 1'000'000'000);
  // "missing.txt" is never made: a hit whose file is gone must be left out without failing the
  // search. The newest file stands near the end, so the verb has to sort.
  searcher->hits = {root / "old.TXT",      root / ".hidden.txt", root / "node_modules" / "x.js",
                    dir.path() / "outside.txt", root / "folder", root / "link.txt",
                    root / "missing.txt",  root / "new",         root / "same-age.md"};

  auto out = verbs.search(args({{"query", "x"}}));
  EXPECT_EQ(searcher->askedScopes, std::vector<fs::path>{root});
  EXPECT_EQ(out.summary, "Searched your folders");
  EXPECT_FALSE(out.undo);
  // Parsed and written again, so the line breaks of the literal do not matter. "new" has no
  // extension and so no "kind", while "old.TXT" gives "txt" in lower case. The two files of equal
  // age come in the order of the hits, which is also their name order.
  auto expected = JSONValue::parse(R"({"files":[
    {"path":")" + (root / "new").string() + R"(","name":"new","size":2,"modified":"2023-11-14T22:13:20Z"},
    {"path":")" + (root / "old.TXT").string() + R"(","name":"old.TXT","size":1,"modified":"2001-09-09T01:46:40Z","kind":"txt"},
    {"path":")" + (root / "same-age.md").string() + R"(","name":"same-age.md","size":1,"modified":"2001-09-09T01:46:40Z","kind":"md"}]})");
  EXPECT_EQ(out.result.write({}), expected.write({}));
}

TEST_F(FilesVerbsTest, SearchAnswersTheHundredNewestAndNothingWithoutFolders) {
  // File i is dated i seconds after the first, so f149 is the newest and the hundred newest end at
  // f50. The hits run from oldest to newest: cutting to a hundred before sorting would give f99
  // down to f0.
  for (int i = 0; i < 150; ++i) {
    auto p = root / ("f" + std::to_string(i));
    testing::placeFile(p, "x");
    setModified(p, 1'600'000'000 + i);
    searcher->hits.push_back(p);
  }
  auto out = verbs.search(args({{"query", "f"}}));
  auto files = out.result["files"]->asArray();
  // Fatal, because the lines after it dereference the array and read its ends.
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 100u);
  EXPECT_EQ(*files->front()["name"], JSONValue("f149"));
  EXPECT_EQ(*files->back()["name"], JSONValue("f50"));

  // With no folder chosen the search still succeeds, with an empty list. A missing query is an
  // error even then.
  chosen.clear();
  searcher->hits.clear();
  EXPECT_EQ(verbs.search(args({{"query", "f"}})).result.write({}), R"({"files":[]})");
  expectError([&] { verbs.search(args({})); }, Why::failed, "missing query");
}

TEST_F(FilesVerbsTest, ReadGivesTheTextAndWhetherItWasCut) {
  // Blanks at both ends are trimmed from the text, and trimming does not count as cutting:
  // `truncated` stays false.
  testing::placeFile(root / "a.txt", "  hello  \n");
  auto out = verbs.read(args({{"path", (root / "a.txt").string()}}));
  EXPECT_EQ(out.result.write({}),
            JSONValue::object({{"path", (root / "a.txt").string()}, {"text", "hello"}, {"truncated", false}})
                .write({}));
  EXPECT_EQ(out.summary, "Read a.txt");

  // Needs its own verbs with a higher size limit. The fixture's 1000 bytes would refuse these
  // files before the text limit of 100'000 came into play.
  FilesVerbs big([this] { return FolderPolicy(chosen); }, searcher, uploader, 200'000, platform::Trash::user());
  testing::placeFile(root / "exact.txt", std::string(100'000, 'a'));
  testing::placeFile(root / "over.txt", std::string(100'001, 'a'));
  // The limit itself still fits: 100'000 characters are whole, 100'001 are cut to 100'000 and
  // marked.
  EXPECT_EQ(*big.read(args({{"path", (root / "exact.txt").string()}})).result["truncated"], JSONValue(false));
  JSONValue over = big.read(args({{"path", (root / "over.txt").string()}})).result;
  EXPECT_EQ(*over["truncated"], JSONValue(true));
  EXPECT_EQ(over["text"]->asString()->size(), 100'000u);
}

TEST_F(FilesVerbsTest, SendUploadsUnderTheFileHash) {
  testing::placeFile(root / "a.pdf", "abc");
  auto out = verbs.send(args({{"path", (root / "a.pdf").string()}}));
  // The SHA-256 of the three bytes "abc". They are no PDF, so the type in the result follows from
  // the file's name and not from its content.
  const std::string hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(out.result.write({}), JSONValue::object({{"sha256", hash}, {"name", "a.pdf"}, {"size", 3},
                                                     {"mime", "application/pdf"}})
                                      .write({}));
  EXPECT_EQ(out.summary, "Sent you a.pdf");
  ASSERT_EQ(uploader->sent.size(), 1u);
  EXPECT_EQ(uploader->sent[0], std::make_pair(root / "a.pdf", hash));

  // One byte over the limit. This and the folder must be refused before the uploader is called, so
  // the count below stays at one.
  testing::placeFile(root / "big", std::string(1001, 'a'));
  expectError([&] { verbs.send(args({{"path", (root / "big").string()}})); }, Why::tooBig, std::nullopt);
  expectError([&] { verbs.send(args({{"path", root.string()}})); }, Why::failed, "that is a folder");
  EXPECT_EQ(uploader->sent.size(), 1u);
}

// The order of the checks shows in the cases. The path outside does not exist either, yet it is
// denied and not reported as missing, so the policy comes first. An empty path is caught even
// earlier, as a missing argument.
TEST_F(FilesVerbsTest, ReadFailures) {
  testing::placeFile(root / "limit.txt", std::string(1000, 'a'));
  testing::placeFile(root / "over.txt", std::string(1001, 'a'));
  testing::placeFile(root / "sheet.xlsx", "PK");
  // A folder in spite of its document extension, so it has to be refused as a folder.
  fs::create_directories(root / "doc.rtfd");
  struct Case {
    std::string path;
    Why why;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {(root / "over.txt").string(), Why::tooBig, std::nullopt},
      {(root / "sheet.xlsx").string(), Why::failed, "no text in that file"},
      {(root / "doc.rtfd").string(), Why::failed, "that is a folder"},
      {(root / "missing.txt").string(), Why::notFound, std::nullopt},
      {(dir.path() / "x.txt").string(), Why::denied, "outside the folders you chose"},
      {"chosen/x.txt", Why::denied, "not a full path"},
      {"", Why::failed, "missing path"},
  };
  for (const auto& c : cases)
    expectError([&] { verbs.read(args({{"path", c.path}})); }, c.why, c.detail);
  // Exactly 1000 bytes is still allowed; only more is too big.
  EXPECT_NO_THROW(verbs.read(args({{"path", (root / "limit.txt").string()}})));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Adds nothing to the fixture; it groups the tests that change files under a name of their own.
class FilesMoveTest : public FilesVerbsTest {};

TEST_F(FilesMoveTest, MoveMakesMissingFoldersAndItsUndoPutsTheItemBack) {
  testing::placeFile(root / "a" / "doc.txt", "doc");
  auto out = verbs.move(args({{"from", (root / "a" / "doc.txt").string()},
                              {"to", (root / "b" / "c" / "doc.txt").string()}}));
  // The summary names the item and the last folder of its new place, not the whole path.
  EXPECT_EQ(out.summary, "Moved doc.txt to c");
  EXPECT_EQ(*out.result["path"], JSONValue((root / "b" / "c" / "doc.txt").string()));
  EXPECT_FALSE(fs::exists(root / "a" / "doc.txt"));
  // Fatal, because the next line dereferences the action.
  ASSERT_TRUE(out.undo);
  // True means that the action was one of the files verbs' own and was carried out. The notes
  // action at the end gives false, which lets a chain of handlers try the next one.
  EXPECT_TRUE(verbs.undo(*out.undo));
  EXPECT_TRUE(fs::exists(root / "a" / "doc.txt"));
  EXPECT_FALSE(fs::exists(root / "b" / "c" / "doc.txt"));

  // To the top of the chosen folder: the summary names the chosen folder.
  EXPECT_EQ(verbs.move(args({{"from", (root / "a").string()}, {"to", (root / "moved").string()}})).summary,
            "Moved a to chosen");
  EXPECT_FALSE(verbs.undo(UndoAction::notesDelete("x")));
}

TEST_F(FilesMoveTest, MoveAndUndoRefuseTakenPlacesAndPlacesOutside) {
  testing::placeFile(root / "one.txt", "one");
  testing::placeFile(root / "two.txt", "two");
  expectError([&] { verbs.move(args({{"from", (root / "one.txt").string()}, {"to", (root / "two.txt").string()}})); },
              Why::failed, "something is already there");
  expectError([&] { verbs.move(args({{"from", (root / "none.txt").string()}, {"to", (root / "x.txt").string()}})); },
              Why::notFound, std::nullopt);
  // Undo actions built by hand meet the same checks as a move: a taken place is not overwritten,
  // and one end outside the chosen folders is enough for a refusal.
  expectError([&] { verbs.undo(UndoAction::filesMove((root / "one.txt").string(), (root / "two.txt").string())); },
              Why::failed, "something is already there");
  expectError([&] { verbs.undo(UndoAction::filesMove((root / "one.txt").string(), (dir.path() / "x.txt").string())); },
              Why::denied, "outside the folders you chose");
  // Both files must be as they were, so none of the refused calls moved or replaced either of
  // them.
  std::ifstream one(root / "one.txt"), two(root / "two.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(one), {}), "one");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(two), {}), "two");

  auto out = verbs.move(args({{"from", (root / "one.txt").string()}, {"to", (root / "three.txt").string()}}));
  // The move was allowed when it ran, but the policy is asked again at undo time. A folder that is
  // no longer chosen blocks the way back.
  chosen.clear();
  expectError([&] { verbs.undo(*out.undo); }, Why::denied, "outside the folders you chose");
}

TEST_F(FilesMoveTest, MkdirMakesNestedFoldersAndAcceptsAnExistingOne) {
  auto out = verbs.mkdir(args({{"path", (root / "x" / "y").string()}}));
  EXPECT_EQ(out.summary, "Made the folder y");
  EXPECT_TRUE(fs::is_directory(root / "x" / "y"));
  // "x" exists already, as the parent made for "y"; making it again is no error.
  EXPECT_NO_THROW(verbs.mkdir(args({{"path", (root / "x").string()}})));
  testing::placeFile(root / "file", "f");
  // A file in the folder's place or among its parents must fail. Only some exception is asked for,
  // so its type is left open.
  EXPECT_THROW(verbs.mkdir(args({{"path", (root / "file").string()}})), std::exception);
  EXPECT_THROW(verbs.mkdir(args({{"path", (root / "file" / "sub").string()}})), std::exception);
}


TEST_F(FilesMoveTest, TrashMovesAWholeFolderAndItsUndoBringsItBack) {
  testing::placeFile(root / "box" / "in.txt", "in");
  // A file with the same name as the folder, so that the two collide in the trash.
  testing::placeFile(root / "other" / "box", "same name");
  auto out = verbs.trash(args({{"path", (root / "box").string()}}));
  EXPECT_EQ(out.summary, "Moved box to the Trash");
  fs::path trash = home.path() / ".local/share/Trash";
  // The action carries the place in the trash first and the original place second, which is all
  // the undo needs to be told.
  EXPECT_EQ(out.undo, UndoAction::filesUntrash((trash / "files" / "box").string(), (root / "box").string()));
  EXPECT_TRUE(fs::exists(trash / "files" / "box" / "in.txt"));
  std::ifstream infoFile(trash / "info" / "box.trashinfo");
  std::string info(std::istreambuf_iterator<char>(infoFile), {});
  // `rfind` with position 0 tests for a prefix. The comparison ends at "DeletionDate=" because the
  // time after it changes with each run.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + (root / "box").string() + "\nDeletionDate=", 0), 0u) << info;

  // A second item of the same name gets a free one.
  auto second = verbs.trash(args({{"path", (root / "other" / "box").string()}}));
  // The first "box" is still in the trash, so the second item gets the suffix 2, and its undo
  // action must carry that changed name.
  EXPECT_EQ(second.undo->get<UndoAction::FilesUntrash>()->trashed, (trash / "files" / "box.2").string());

  EXPECT_TRUE(verbs.undo(*out.undo));
  EXPECT_TRUE(fs::exists(root / "box" / "in.txt"));
  // The info record has to go along with the item, or the trash would list something it no longer
  // holds.
  EXPECT_FALSE(fs::exists(trash / "info" / "box.trashinfo"));
  // No journal stands between here, so the second undo reaches the trash and reports the missing
  // item, not "already undone".
  expectError([&] { verbs.undo(*out.undo); }, Why::notFound, "it is no longer in the Trash");

  // Trashing had freed this place. A new file there must survive: the undo refuses and does not
  // overwrite it.
  testing::placeFile(root / "other" / "box", "taken again");
  expectError([&] { verbs.undo(*second.undo); }, Why::failed, "something is already there");
  expectError([&] { verbs.trash(args({{"path", (root / "none").string()}})); }, Why::notFound, std::nullopt);
}

}  // namespace
}  // namespace vesk
