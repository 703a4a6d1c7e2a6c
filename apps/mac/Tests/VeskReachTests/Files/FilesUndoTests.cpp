// Moving and trashing run as the service runs them: through the ask runner, journaled, and put
// back through the journal's undo and the registry's undo handlers. Also moves between two file
// systems, which take the copy-then-remove path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "VeskReach/Files/FilesVerbs.hpp"
#include "VeskReach/Verbs/Journal.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/VerbErrors.hpp"
#include "TestSupport/TestFiles.hpp"
#include "VeskReach/Verbs/AskRunner.hpp"
#include "TestSupport/TestTimes.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using testing::t0;

// Binary mode and stream iterators keep every byte, NULs and trailing blanks included. A file that
// cannot be opened gives an empty string and no error, so a match with non-empty text also proves
// that the file exists.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reports whichever source is asked about as on and not paused, so the source status gives the
// runner no reason to hold an ask back.
class FilesOn final : public SourceStatus {
 public:
  SourceState state(Source) const override { return SourceState::on; }
  std::optional<WallTime> pausedUntil() const override { return std::nullopt; }
};

// Finds nothing and sends nothing: only moving and trashing run here.
class NoSearch final : public FileSearcher {
 public:
  Future<std::vector<fs::path>> search(std::string, std::vector<fs::path>, size_t, SearchFilter) override {
    return makeReadyFuture(std::vector<fs::path>{});
  }
};
class NoUpload final : public FileUploader {
 public:
  void upload(const platform::ConfinedPath&, const std::string&, uint64_t) override {}
};

// The agent's wiring of the files verbs: registered verbs, a notes handler ahead of the files
// handler in the undo chain, an ask runner and a journal.
class FilesJournalTest : public ::testing::Test {
 protected:
  // Declared ahead of `verbs`, because members are built in this order and `Trash::user()` runs
  // while `verbs` is built. The tests look for the trash under this home.
  testing::TempHome home;
  testing::TempDir dir;
  // Canonical, so that the paths the tests build still match the resolved ones when the temporary
  // folder is itself reached through a link.
  fs::path root = fs::canonical(dir.path()) / "chosen";
  std::vector<std::string> chosen{root.string()};
  // The policy is built from `chosen` when the function is called, not when the fixture is made. A
  // test that changes the list therefore changes what the next move, trash or undo may touch.
  FilesVerbs verbs{[this] { return FolderPolicy(chosen); }, std::make_shared<NoSearch>(),
                   std::make_shared<NoUpload>(), 1000, platform::Trash::user()};
  std::shared_ptr<VerbRegistry> registry = std::make_shared<VerbRegistry>();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>(dir.path() / "journal.jsonl");
  std::unique_ptr<AskRunner> runner;
  int asks = 0;

  void SetUp() override {
    fs::create_directories(root);
    registry->registerVerbs(verbs.verbs());
    // Claims notes deletions only. For a move or a trash it returns false, which lets the chain go
    // on to the files handler.
    registry->addUndoer([](const UndoAction& action) {
      return action.get<UndoAction::NotesDelete>() != nullptr;
    });
    // The handler owns a copy of `verbs`, but the copied policy function still points at this
    // fixture, so clearing `chosen` reaches undo as well. The lambda is not mutable, so `undo` has
    // to be callable on a const object.
    registry->addUndoer([v = verbs](const UndoAction& action) { return v.undo(action); });
    // Shares `registry` and `journal` with `undo` below: what the runner records is what the
    // journal later puts back. The clock starts at `t0`, the same time `undo` passes.
    runner = std::make_unique<AskRunner>(registry, std::make_shared<FilesOn>(), journal, 500,
                                         std::make_shared<VirtualClock>(t0));
  }

  // Runs the verb as an ask and gives the id of its journal entry.
  std::string run(const std::string& verb, std::map<std::string, std::string> args) {
    // Counted up before use, so a test's asks are "ask-1", "ask-2" and so on, and no id comes
    // twice.
    Ask ask{"ask-" + std::to_string(++asks), verb, JSONValue::object()};
    JSONObject object;
    for (const auto& [key, value] : args) object.set(key, JSONValue(value));
    ask.args = JSONValue(std::move(object));
    // Waits for the future, so the files have reached their final state before a test looks at
    // them.
    Done done = runner->handle(ask).get();
    // These are EXPECT and not ASSERT because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the function carries on, and gives an empty id when there
    // is no journal entry.
    EXPECT_TRUE(done.ok) << (done.detail ? *done.detail : "");
    EXPECT_TRUE(done.journal && done.journal->undoable);
    return done.journal ? done.journal->id : "";
  }

  // Lets the journal's error through to the caller, so a test can catch it with `errorOf`.
  void undo(const std::string& id) { journal->undo(id, *registry, t0); }
};

TEST_F(FilesJournalTest, UndoOfAMovePutsTheItemBackOnce) {
  testing::placeFile(root / "a" / "doc.txt", "doc");
  // The folder "b" does not exist yet; the move has to make it.
  std::string id = run("files.move", {{"from", (root / "a" / "doc.txt").string()},
                                      {"to", (root / "b" / "doc.txt").string()}});
  EXPECT_EQ(contents(root / "b" / "doc.txt"), "doc");

  undo(id);
  EXPECT_EQ(contents(root / "a" / "doc.txt"), "doc");
  EXPECT_FALSE(fs::exists(root / "b" / "doc.txt"));
  // A successful undo uses the entry up. The failed undos further down leave it undoable.
  EXPECT_FALSE(journal->entry(id)->undoable());

  // The second undo has to stop at the journal. Had it reached the files handler, the item missing
  // from "b" would have given `notFound` without a detail.
  VerbError again = testing::errorOf([&] { undo(id); });
  EXPECT_EQ(again.why(), Why::failed);
  EXPECT_EQ(again.detail(), "already undone");
  EXPECT_EQ(contents(root / "a" / "doc.txt"), "doc");
}

TEST_F(FilesJournalTest, UndoOfATrashBringsTheFolderBackOnce) {
  testing::placeFile(root / "box" / "in.txt", "in");
  std::string id = run("files.trash", {{"path", (root / "box").string()}});
  EXPECT_FALSE(fs::exists(root / "box"));

  undo(id);
  EXPECT_EQ(contents(root / "box" / "in.txt"), "in");
  // The undo must clear both halves of the trash, the item and its info record. `is_empty` throws
  // for a missing folder, so this also shows that the two folders themselves stay.
  EXPECT_TRUE(fs::is_empty(home.path() / ".local/share/Trash/files"));
  EXPECT_TRUE(fs::is_empty(home.path() / ".local/share/Trash/info"));

  VerbError again = testing::errorOf([&] { undo(id); });
  EXPECT_EQ(again.why(), Why::failed);
  EXPECT_EQ(again.detail(), "already undone");
}

// When the item or its old place changed after the run, the undo gives the verb's error, changes
// nothing, and the entry stays undoable so that it can be tried again.
TEST_F(FilesJournalTest, UndoAfterTheItemOrItsPlaceChangedFails) {
  const fs::path trashFiles = home.path() / ".local/share/Trash/files";
  struct Case {
    std::string name;
    // Empty-handed and by reference: the functions in the table use the test's locals and
    // `chosen`, so they must not outlive the test.
    std::string verb;
    // Changes the files after the run; the undo then fails.
    std::function<void()> change;
    Why why;
    // No value means that the error must carry no detail, not that the detail goes unchecked.
    std::optional<std::string> detail;
  };
  const fs::path item = root / "item.txt";
  const fs::path moved = root / "sub" / "item.txt";
  // Each case breaks one condition of the undo: the item is gone from where the run put it, its
  // old place is taken, or the policy no longer allows the folder. A move and a trash differ when
  // the item is gone, since only the trash adds a detail.
  const std::vector<Case> cases = {
      {"moved item removed", "files.move", [&] { fs::remove(moved); }, Why::notFound, std::nullopt},
      {"old place of a move taken", "files.move", [&] { testing::placeFile(item, "new"); }, Why::failed,
       "something is already there"},
      {"trash emptied", "files.trash", [&] { fs::remove_all(trashFiles); fs::create_directory(trashFiles); },
       Why::notFound, "it is no longer in the Trash"},
      {"old place of a trashed item taken", "files.trash", [&] { testing::placeFile(item, "new"); }, Why::failed,
       "something is already there"},
      {"folder no longer chosen", "files.move", [&] { chosen.clear(); }, Why::denied,
       "outside the folders you chose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one fixture, so each starts by restoring the chosen folder, which a case may
    // have cleared, and by removing files left by the one before. `placeFile` then makes `root`
    // again along with the item.
    chosen = {root.string()};
    fs::remove_all(root);
    fs::remove_all(trashFiles);
    testing::placeFile(item, "old");
    std::string id = c.verb == "files.move"
                         ? run(c.verb, {{"from", item.string()}, {"to", moved.string()}})
                         : run(c.verb, {{"path", item.string()}});
    c.change();
    // Undone through the journal and the whole handler chain, so the error has to pass through
    // both with its reason and detail unchanged.
    VerbError error = testing::errorOf([&] { undo(id); });
    EXPECT_EQ(error.why(), c.why);
    EXPECT_EQ(error.detail(), c.detail);
    EXPECT_TRUE(journal->entry(id)->undoable());
    // Only the cases that take the old place leave a file here, and it must still hold "new".
    // Finding "old" would mean that the undo had overwritten it, or had moved the item back in
    // spite of its error.
    if (fs::exists(item)) {
      EXPECT_EQ(contents(item), "new");
    }
  }
}

// A folder on another file system than the temporary folder, removed afterwards.
class OtherFileSystemFolder {
 public:
  explicit OtherFileSystemFolder(const fs::path& base) {
    // `mkdtemp` writes the chosen name over the X's in place, so it needs a writable string of its
    // own. On failure `path_` stays empty, which is how the fixture knows to skip.
    std::string pattern = (base / "vesk-test-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~OtherFileSystemFolder() {
    // The error code keeps `remove_all` from throwing for a file it cannot remove, since an
    // exception leaving a destructor ends the program.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, and while the first owner still uses it.
  OtherFileSystemFolder(const OtherFileSystemFolder&) = delete;
  OtherFileSystemFolder& operator=(const OtherFileSystemFolder&) = delete;
  // Empty when no folder could be made.
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct stat statOf(const fs::path& path) {
  // Zeroed first, so a failed `lstat` is reported and still gives defined values. `lstat`
  // describes a link itself and not its target.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Adds a second chosen folder on another device, so that a move between `disk` and `ram` cannot be
// a plain rename.
class FilesAcrossFileSystemsTest : public FilesJournalTest {
 protected:
  OtherFileSystemFolder memory{"/dev/shm"};
  fs::path disk;
  fs::path ram;

  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so it does no harm that
    // `runner` is still null here.
    if (memory.path().empty()) GTEST_SKIP() << "no writable /dev/shm";
    disk = root;
    ram = memory.path() / "chosen";
    fs::create_directories(disk);
    fs::create_directories(ram);
    // Equal device numbers would mean that a rename works and the copy path is not tested. Both
    // folders are made first because `statOf` needs them to exist.
    if (statOf(disk).st_dev == statOf(ram).st_dev)
      GTEST_SKIP() << "/dev/shm and " << dir.path() << " are on one file system";
    // Both ends must be chosen, or the policy would refuse the move before any copying.
    chosen = {disk.string(), ram.string()};
    FilesJournalTest::SetUp();
  }
};

TEST_F(FilesAcrossFileSystemsTest, AFileArrivesWithItsBytesModeAndDateAndItsUndoMovesItBack) {
  // The length is given because the literal holds a NUL: "head" is 4 bytes, the NUL and \xff are
  // 2, " tail" is 5, together 11. Without it the string would end after "head".
  const std::string bytes("head\0\xff tail", 11);
  testing::placeFile(disk / "report.bin", bytes);
  fs::permissions(disk / "report.bin", fs::perms(0640));
  // The first entry is the access time and the second the modification time. The 123 nanoseconds
  // catch a copy that keeps whole seconds only.
  timespec times[2] = {{1'600'000'000, 0}, {1'500'000'000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (disk / "report.bin").c_str(), times, 0), 0);

  std::string id = run("files.move", {{"from", (disk / "report.bin").string()},
                                      {"to", (ram / "in" / "report.bin").string()}});
  EXPECT_FALSE(fs::exists(disk / "report.bin"));
  EXPECT_EQ(contents(ram / "in" / "report.bin"), bytes);
  struct stat arrived = statOf(ram / "in" / "report.bin");
  // The mask drops the file type bits and leaves the permission bits to compare.
  EXPECT_EQ(arrived.st_mode & 07777, 0640u);
  EXPECT_EQ(arrived.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(arrived.st_mtim.tv_nsec, 123);
  // Nothing of the copy's work is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(ram / "in"), {}), 1);

  // Crosses the file systems again in the other direction, so the undo depends on the same
  // copying.
  undo(id);
  EXPECT_FALSE(fs::exists(ram / "in" / "report.bin"));
  EXPECT_EQ(contents(disk / "report.bin"), bytes);
  EXPECT_EQ(statOf(disk / "report.bin").st_mode & 07777, 0640u);
}

TEST_F(FilesAcrossFileSystemsTest, AFolderArrivesWholeWithItsLinksAndModes) {
  testing::placeFile(ram / "project" / "notes.md", "# notes");
  testing::placeFile(ram / "project" / "deep" / "er" / "data.csv", "1,2");
  // One relative link and one to a target that does not exist. The second cannot be followed, so
  // the move succeeds only if links are copied as links.
  fs::create_symlink("deep/er/data.csv", ram / "project" / "latest");
  fs::create_symlink("/nowhere", ram / "project" / "dangling");
  fs::permissions(ram / "project" / "deep", fs::perms(0750));

  std::string id = run("files.move", {{"from", (ram / "project").string()},
                                      {"to", (disk / "project").string()}});
  EXPECT_FALSE(fs::exists(ram / "project"));
  EXPECT_EQ(contents(disk / "project" / "notes.md"), "# notes");
  // Reads through the link, which shows that the relative target also leads to the file in the new
  // place.
  EXPECT_EQ(contents(disk / "project" / "latest"), "1,2");
  EXPECT_EQ(fs::read_symlink(disk / "project" / "latest"), "deep/er/data.csv");
  EXPECT_EQ(fs::read_symlink(disk / "project" / "dangling"), "/nowhere");
  EXPECT_EQ(statOf(disk / "project" / "deep").st_mode & 07777, 0750u);
  // Only "project" may be there; a leftover working copy would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(disk), {}), 1);

  undo(id);
  EXPECT_EQ(contents(ram / "project" / "deep" / "er" / "data.csv"), "1,2");
  EXPECT_FALSE(fs::exists(disk / "project"));
}

// Calls the verb directly, since `run` expects success. The file goes from disk to memory and the
// folder the other way.
TEST_F(FilesAcrossFileSystemsTest, AnExistingTargetIsNeverReplaced) {
  testing::placeFile(disk / "a.txt", "mine");
  testing::placeFile(ram / "a.txt", "theirs");
  testing::placeFile(ram / "box" / "a.txt", "boxed");
  // The two "box" folders have no name in common, so they could be merged without replacing a
  // file. The move must refuse all the same, and "a.txt" must not turn up in the disk's "box".
  testing::placeFile(disk / "box" / "b.txt", "kept");
  VerbError file = testing::errorOf([&] {
    verbs.move(JSONValue::object({{"from", (disk / "a.txt").string()}, {"to", (ram / "a.txt").string()}}));
  });
  EXPECT_EQ(file.detail(), "something is already there");
  VerbError folder = testing::errorOf([&] {
    verbs.move(JSONValue::object({{"from", (ram / "box").string()}, {"to", (disk / "box").string()}}));
  });
  EXPECT_EQ(folder.detail(), "something is already there");
  EXPECT_EQ(contents(disk / "a.txt"), "mine");
  EXPECT_EQ(contents(ram / "a.txt"), "theirs");
  EXPECT_EQ(contents(ram / "box" / "a.txt"), "boxed");
  EXPECT_FALSE(fs::exists(disk / "box" / "a.txt"));
}

// A pipe cannot be copied to another file system: the move fails part-way through the folder,
// keeps the original whole and leaves nothing at the destination.
TEST_F(FilesAcrossFileSystemsTest, AFailedCopyLeavesNothingBehind) {
  testing::placeFile(ram / "box" / "a.txt", "a");
  ASSERT_EQ(::mkfifo((ram / "box" / "pipe").c_str(), 0600), 0);
  // Directory order is not fixed, so there is a plain file on either side of the pipe by name; one
  // may already be copied when the pipe is met.
  testing::placeFile(ram / "box" / "z.txt", "z");
  // The copy's failure arrives as a system error and not as a `VerbError`, unlike the refusals
  // above.
  EXPECT_THROW(verbs.move(JSONValue::object({{"from", (ram / "box").string()},
                                             {"to", (disk / "new" / "box").string()}})),
               std::system_error);
  EXPECT_EQ(contents(ram / "box" / "a.txt"), "a");
  EXPECT_EQ(contents(ram / "box" / "z.txt"), "z");
  EXPECT_TRUE(fs::is_fifo(ram / "box" / "pipe"));
  // The missing parent "new" was made for the move and stays. `is_empty` would throw if it were
  // gone, and would be false if part of "box" remained.
  EXPECT_TRUE(fs::is_empty(disk / "new"));
}

TEST_F(FilesAcrossFileSystemsTest, TrashingFromAnotherFileSystemAndBack) {
  testing::placeFile(ram / "draft.txt", "draft");
  std::string id = run("files.trash", {{"path", (ram / "draft.txt").string()}});
  // The trash of a fresh home is empty, so the item keeps its own name there.
  EXPECT_EQ(contents(home.path() / ".local/share/Trash/files/draft.txt"), "draft");
  EXPECT_FALSE(fs::exists(ram / "draft.txt"));
  undo(id);
  EXPECT_EQ(contents(ram / "draft.txt"), "draft");
  EXPECT_TRUE(fs::is_empty(home.path() / ".local/share/Trash/files"));
}

}  // namespace
}  // namespace vesk
