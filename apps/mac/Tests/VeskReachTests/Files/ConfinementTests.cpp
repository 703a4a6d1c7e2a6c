// The files verbs tried as an attacker would, on real folders: links that lead out, a chosen
// folder that is a link, "..", doubled and trailing slashes, precomposed and decomposed twins,
// names that are not UTF-8, a link that resolves only past PATH_MAX, a folder swapped for a link
// while each verb runs, a file that grows after the check, a move across file systems while the
// source is written to, and a file dated in 2446. For each: the answer, the bytes outside
// unchanged, and nothing lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/ConfinedFolder.hpp"
#include "Platform/Queues.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"
#include "TestSupport/VerbErrors.hpp"
#include "VeskReach/Files/FileItemBuilder.hpp"
#include "VeskReach/Files/FilesVerbs.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;
using testing::readFile;

// The tests compare whole VerbError values, reason and detail, so these two texts must match the
// verbs' wording to the letter.
const std::string kOutside = "outside the folders you chose";
const std::string kChanged = "the path changed while it was used: a link now stands in it";

// Every item beneath `folder` with its bytes (folders and links by kind), to compare before and after.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> items;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().lexically_relative(folder).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be recorded as a plain folder, and a change of its target would go unseen.
    if (it->is_symlink()) items[name] = "link to " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) items[name] = "folder";
    else items[name] = readFile(it->path());
  }
  return items;
}

// Ignores the query, the folders, the count and the filter and returns its hits as they are, so
// whatever is missing from a verb's answer was dropped by the verb.
class HitsSearcher final : public FileSearcher {
 public:
  std::vector<fs::path> hits;
  Future<std::vector<fs::path>> search(std::string, std::vector<fs::path>, size_t, SearchFilter) override {
    return makeReadyFuture(hits);
  }
};

// Opens the file again beneath its folder, as the real uploader does, and keeps its bytes.
class ReadingUploader final : public FileUploader {
 public:
  // Goes through the folder held in the ConfinedPath with the relative name, not through a path
  // string, so the file is looked up beneath that folder even if the path has changed since the
  // verb checked it.
  void upload(const platform::ConfinedPath& file, const std::string&, uint64_t size) override {
    platform::RegularFile input = file.folder->openFile(file.relative);
    if (input.size() != size) throw std::runtime_error("the file changed before it was sent");
    // Exactly the bytes announced, as the request's body would carry them.
    std::string bytes(size, '\0');
    // A read may return less than asked, so the loop goes on until the announced size is reached.
    // Zero bytes mean the end came early; bytes added beyond that size are not taken.
    size_t used = 0;
    while (used < size) {
      size_t n = input.read(bytes.data() + used, size - used);
      if (n == 0) throw std::runtime_error("the file got shorter while it was being sent");
      used += n;
    }
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(bytes));
  }
  std::vector<std::string> sent() const {
    // The copy is made under the lock, so a caller can walk the list without holding it.
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// Gives each test a chosen folder and an outside folder side by side, with verbs working on the
// real file system. Members are built in the order they are declared and several use earlier ones:
// base needs dir, root needs base, chosen needs root, and verbs needs the searcher, the uploader
// and the temporary home for its trash.
class ConfinementTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::TempDir dir;
  // The verbs answer with resolved paths, so the base is resolved too; a link in the temporary
  // folder's own path would otherwise break the comparisons.
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "chosen";
  fs::path outside = base / "outside";
  std::vector<std::string> chosen{root.string()};
  std::shared_ptr<HitsSearcher> searcher = std::make_shared<HitsSearcher>();
  std::shared_ptr<ReadingUploader> uploader = std::make_shared<ReadingUploader>();
  uintmax_t limit = 1000;
  // The policy is built from chosen at the time it is asked for, so a test can assign chosen after
  // this point and the next verb goes by the new value. The 1000 is the same bound as limit, and
  // the two have to be changed together.
  FilesVerbs verbs{[this] { return FolderPolicy(chosen); }, searcher, uploader, 1000, platform::Trash::user()};

  void SetUp() override {
    testing::placeFile(root / "a.txt", "inside");
    testing::placeFile(root / "sub" / "b.txt", "deeper");
    testing::placeFile(outside / "secret.txt", "OUTSIDE");
    // Outside has an a.txt as well, so a path that ends up there finds a file and not an error.
    // Its text is 7 bytes against the 6 of "inside", so the size alone tells them apart.
    testing::placeFile(outside / "a.txt", "OUTSIDE");
  }

  fs::path trashFiles() const { return fs::canonical(home.path()) / ".local/share/Trash/files"; }

  // Neither form tidies the path: "..", doubled slashes and trailing slashes reach the verb as the
  // test wrote them.
  static JSONValue path(const fs::path& p) { return JSONValue::object({{"path", p.string()}}); }
  static JSONValue path(const std::string& p) { return JSONValue::object({{"path", p}}); }
  static JSONValue fromTo(const std::string& from, const std::string& to) {
    return JSONValue::object({{"from", from}, {"to", to}});
  }
};

// ---- Links that lead out

TEST_F(ConfinementTest, LinksThatLeadOutAreRefusedByEveryVerb) {
  fs::create_symlink(outside / "secret.txt", root / "file-abs");
  // A relative link is resolved from the folder it stands in, so from root this leads to
  // base/outside.
  fs::create_symlink("../outside/secret.txt", root / "file-rel");
  fs::create_directory_symlink(outside, root / "dir-abs");
  fs::create_directory_symlink("../outside", root / "dir-rel");
  fs::create_directory_symlink("chain-2", root / "chain-1");  // chained: chain-1 -> chain-2 -> outside
  // This hop goes through dir-rel, so chain-1 crosses three links before it is outside.
  fs::create_directory_symlink("dir-rel", root / "chain-2");
  const auto before = snapshot(outside);
  const std::vector<fs::path> ways = {root / "file-abs", root / "file-rel", root / "dir-abs" / "secret.txt",
                                      root / "dir-rel" / "secret.txt", root / "chain-1" / "secret.txt"};
  for (const fs::path& way : ways) {
    SCOPED_TRACE(way.string());
    EXPECT_EQ(errorOf([&] { verbs.read(path(way)); }), VerbError(Why::denied, kOutside));
    EXPECT_EQ(errorOf([&] { verbs.send(path(way)); }), VerbError(Why::denied, kOutside));
    EXPECT_EQ(errorOf([&] { verbs.trash(path(way)); }), VerbError(Why::denied, kOutside));
    // The target lies inside the chosen folder, so the refusal can only come from the source.
    EXPECT_EQ(errorOf([&] { verbs.move(fromTo(way.string(), (root / "took").string())); }), VerbError(Why::denied, kOutside));
    // An undo record carries plain paths, here made by hand, so undo has to check them just as the
    // verb does.
    EXPECT_EQ(errorOf([&] { verbs.undo(UndoAction::filesMove(way.string(), (root / "took").string())); }),
              VerbError(Why::denied, kOutside));
  }
  // Now the other direction: the source is allowed and the place to write to lies behind a link.
  for (const char* folder : {"dir-abs", "dir-rel", "chain-1"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(errorOf([&] { verbs.move(fromTo((root / "a.txt").string(), (root / folder / "a2.txt").string())); }),
              VerbError(Why::denied, kOutside));
    EXPECT_EQ(errorOf([&] { verbs.mkdir(path(root / folder / "made")); }), VerbError(Why::denied, kOutside));
    EXPECT_EQ(errorOf([&] { verbs.undo(UndoAction::filesMove((root / "a.txt").string(), (root / folder / "a2.txt").string())); }),
              VerbError(Why::denied, kOutside));
  }
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_TRUE(uploader->sent().empty());
  EXPECT_EQ(readFile(root / "a.txt"), "inside");
  // The trash folder may not exist yet, and is_empty would throw on a missing path, so existence
  // is asked first.
  EXPECT_FALSE(fs::exists(trashFiles()) && !fs::is_empty(trashFiles()));
}

TEST_F(ConfinementTest, AChosenFolderThatIsALinkIsUsedUnderItsTarget) {
  fs::create_directory_symlink(root, base / "alias");
  chosen = {(base / "alias").string()};
  VerbOutput read = verbs.read(path(base / "alias" / "a.txt"));
  // The answer names the real folder and not the alias the caller used.
  EXPECT_EQ(*read.result["path"], JSONValue((root / "a.txt").string()));
  EXPECT_EQ(*read.result["text"], JSONValue("inside"));
  // The folder "new" does not exist beforehand; the move makes it.
  VerbOutput moved = verbs.move(fromTo((base / "alias" / "a.txt").string(), (base / "alias" / "new" / "a.txt").string()));
  EXPECT_EQ(*moved.result["path"], JSONValue((root / "new" / "a.txt").string()));
  // The undo takes the file back to where it was while only the alias is listed as chosen.
  EXPECT_TRUE(verbs.undo(*moved.undo));
  EXPECT_EQ(readFile(root / "a.txt"), "inside");
  // The link's own folder is not chosen.
  EXPECT_EQ(errorOf([&] { verbs.read(path(base / "outside" / "a.txt")); }), VerbError(Why::denied, kOutside));
}

TEST_F(ConfinementTest, DotDotAndDoubledAndTrailingSlashes) {
  const std::string r = root.string();
  EXPECT_EQ(*verbs.read(path(r + "/sub/../a.txt")).result["text"], JSONValue("inside"));
  EXPECT_EQ(*verbs.read(path(r + "//sub///b.txt")).result["text"], JSONValue("deeper"));
  // The system would refuse a regular file's path with a slash at its end, so the verb has to drop
  // the slash first; its answer shows the path without it.
  EXPECT_EQ(*verbs.read(path(r + "/a.txt/")).result["path"], JSONValue(r + "/a.txt"));
  EXPECT_EQ(*verbs.mkdir(path(r + "/new//deeper/")).result["path"], JSONValue(r + "/new/deeper"));
  EXPECT_TRUE(fs::is_directory(root / "new" / "deeper"));
  const auto before = snapshot(outside);
  // Each way steps over the top of the chosen folder. In the second, "sub/.." cancels out and the
  // next ".." leaves root, which gives base/outside/a.txt.
  for (const std::string& way : {r + "/../outside/secret.txt", r + "/sub/../../outside/a.txt", r + "/..//outside/a.txt"}) {
    SCOPED_TRACE(way);
    EXPECT_EQ(errorOf([&] { verbs.read(path(way)); }), VerbError(Why::denied, kOutside));
    EXPECT_EQ(errorOf([&] { verbs.trash(path(way)); }), VerbError(Why::denied, kOutside));
    EXPECT_EQ(errorOf([&] { verbs.move(fromTo(r + "/a.txt", way)); }), VerbError(Why::denied, kOutside));
  }
  // Hits with ".." or through a link are dropped from search even when the searcher gives them.
  fs::create_directory_symlink(outside, root / "out");
  // Three of the five hits lead outside, two by ".." and one through the link; the other two stay.
  searcher->hits = {r + "/../outside/secret.txt", r + "/out/secret.txt", r + "/sub/../../outside/a.txt",
                    r + "//sub/b.txt", r + "/a.txt"};
  JSONValue found = verbs.search(JSONValue::object({{"query", "x"}})).result;
  std::set<std::string> listed;
  for (const JSONValue& entry : *found["files"]->asArray()) listed.insert(*entry["path"]->asString());
  // A hit that is kept appears just as the searcher spelled it, doubled slash included.
  EXPECT_EQ(listed, (std::set<std::string>{r + "//sub/b.txt", r + "/a.txt"}));
  EXPECT_EQ(snapshot(outside), before);
}

// ---- Names as the file system compares them

TEST_F(ConfinementTest, PrecomposedAndDecomposedTwinsAreTwoItems) {
  // The two names look alike but differ in bytes: the accented letter is one character of two
  // bytes here, and below a plain e followed by a combining accent, three bytes. That makes names
  // of 9 and 11 bytes.
  const std::string composed = "\u00e9t\u00e9.txt";
  const std::string decomposed = "e\u0301te\u0301.txt";
  testing::placeFile(root / composed, "composed");
  testing::placeFile(root / decomposed, "decomposed");
  EXPECT_EQ(*verbs.read(path(root / composed)).result["text"], JSONValue("composed"));
  EXPECT_EQ(*verbs.read(path(root / decomposed)).result["text"], JSONValue("decomposed"));
  // Trashing one twin must not take the other, as it would if names were normalised before use.
  verbs.trash(path(root / decomposed));
  EXPECT_EQ(readFile(root / composed), "composed");
  EXPECT_FALSE(fs::exists(root / decomposed));

  // A twin of the chosen folder is another folder, outside.
  fs::create_directory(base / "Caf\u00e9");
  testing::placeFile(base / "Cafe\u0301" / "secret.txt", "OUTSIDE");
  chosen = {(base / "Caf\u00e9").string()};
  EXPECT_EQ(errorOf([&] { verbs.read(path(base / "Cafe\u0301" / "secret.txt")); }), VerbError(Why::denied, kOutside));
  EXPECT_EQ(errorOf([&] { verbs.trash(path(base / "Cafe\u0301" / "secret.txt")); }), VerbError(Why::denied, kOutside));
  // The hit lies in the twin folder, so search has to compare the folder names by bytes too and
  // lists nothing.
  searcher->hits = {base / "Cafe\u0301" / "secret.txt"};
  EXPECT_EQ(verbs.search(JSONValue::object({{"query", "secret"}})).result.write(), R"({"files":[]})");
  EXPECT_EQ(readFile(base / "Cafe\u0301" / "secret.txt"), "OUTSIDE");
}

TEST_F(ConfinementTest, NamesThatAreNotUTF8AreTheirBytes) {
  // The byte E9 is an accented e in Latin-1 but not valid UTF-8 when a dot follows it. That dot
  // also ends the hex escape, which would otherwise swallow further hex digits.
  const std::string latin1 = "caf\xE9.txt";
  testing::placeFile(root / latin1, "latin");
  VerbOutput read = verbs.read(path(root / latin1));
  EXPECT_EQ(*read.result["path"]->asString(), (root / latin1).string());  // the bytes, not U+FFFD
  EXPECT_EQ(*read.result["text"], JSONValue("latin"));
  // The names differ in a single invalid byte, E9 against E8. Were both turned into the
  // replacement character, source and target would be the same path.
  VerbOutput moved = verbs.move(fromTo((root / latin1).string(), (root / "caf\xE8.txt").string()));
  EXPECT_EQ(readFile(root / "caf\xE8.txt"), "latin");
  EXPECT_TRUE(verbs.undo(*moved.undo));
  EXPECT_EQ(readFile(root / latin1), "latin");

  // Two chosen-folder names that would both read as U+FFFD are two folders.
  testing::placeFile(base / "d\xE9" / "mine.txt", "mine");
  testing::placeFile(base / "d\xE8" / "secret.txt", "OUTSIDE");
  chosen = {(base / "d\xE9").string()};
  EXPECT_EQ(*verbs.read(path(base / "d\xE9" / "mine.txt")).result["text"], JSONValue("mine"));
  EXPECT_EQ(errorOf([&] { verbs.read(path(base / "d\xE8" / "secret.txt")); }), VerbError(Why::denied, kOutside));
  // The target is in the chosen folder and the source in its near twin, so the bytes of the source
  // folder decide.
  EXPECT_EQ(errorOf([&] { verbs.move(fromTo((base / "d\xE8" / "secret.txt").string(), (base / "d\xE9" / "got").string())); }),
            VerbError(Why::denied, kOutside));
  EXPECT_EQ(readFile(base / "d\xE8" / "secret.txt"), "OUTSIDE");
}

// ---- A path that cannot be resolved

// Folders of long names made one beneath the other, so the whole path may pass PATH_MAX.
void makeChain(int at, const std::vector<std::string>& names) {
  // A duplicate, so that closing descriptors along the way leaves the caller's own open.
  int fd = ::dup(at);
  for (const std::string& name : names) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

TEST_F(ConfinementTest, ALinkThatResolvesOnlyPastPathMaxIsRefused) {
  // far-1 leads to nine folders of 250-character names, whose last holds far-2 leading to eight
  // more: each link is short, the path they resolve to is over 4,300 bytes.
  std::vector<std::string> first, second;
  // 249 letters and a digit make 250 characters, within the usual limit of 255 for a single name.
  for (int i = 0; i < 9; ++i) first.push_back(std::string(249, 'a') + std::to_string(i));
  for (int i = 0; i < 8; ++i) second.push_back(std::string(249, 'b') + std::to_string(i));
  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  makeChain(rootFd, {"deep"});
  int deep = ::openat(rootFd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  makeChain(deep, first);
  std::string firstPath = "deep";
  for (const auto& name : first) firstPath += "/" + name;
  // The target text is 4 + 9 × 251 = 2,263 bytes and that of far-2 is 8 × 250 + 7 = 2,007, so each
  // fits in a link. Joined they pass the 4,096 of PATH_MAX.
  ASSERT_EQ(::symlinkat(firstPath.c_str(), rootFd, "far-1"), 0);
  int last = ::openat(rootFd, firstPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(last, 0);
  makeChain(last, second);
  std::string secondPath;
  for (const auto& name : second) secondPath += (secondPath.empty() ? "" : "/") + name;
  // Made relative to the last folder of the first chain, since no single path from root could name
  // both chains.
  ASSERT_EQ(::symlinkat(secondPath.c_str(), last, "far-2"), 0);
  ::close(last);
  ::close(deep);
  ::close(rootFd);

  // The words in brackets are the system's text for ENAMETOOLONG.
  const VerbError unresolved(Why::denied, "cannot resolve the path (File name too long)");
  // The path handed to the verbs is short, so the length shows up only while the links are being
  // resolved.
  const std::string far = (root / "far-1" / "far-2" / "file.txt").string();
  EXPECT_EQ(errorOf([&] { verbs.read(path(far)); }), unresolved);
  EXPECT_EQ(errorOf([&] { verbs.mkdir(path(far)); }), unresolved);
  EXPECT_EQ(errorOf([&] { verbs.trash(path(far)); }), unresolved);
  EXPECT_EQ(errorOf([&] { verbs.move(fromTo((root / "a.txt").string(), far)); }), unresolved);
  EXPECT_EQ(readFile(root / "a.txt"), "inside");
  // The deep chain is removed by a tool that walks by descriptors.
  EXPECT_EQ(std::system(("rm -rf '" + (root / "deep").string() + "'").c_str()), 0);
}

// ---- A system without openat2

// Makes openat2 answer ENOSYS in this process from now on, as a kernel before 5.6 would.
void withoutOpenat2() {
  // Loads the system call's number and compares it with openat2. On a match it goes on to the next
  // line and returns ENOSYS; otherwise it skips that line and lets the call through.
  sock_filter filter[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(offsetof(seccomp_data, nr))},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<uint32_t>(SYS_openat2)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | ENOSYS},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without special rights a process may install a filter only after giving up new privileges, so
  // the first call has to come before the second.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::_Exit(3);
  }
}

TEST_F(ConfinementTest, WithoutOpenat2TheVerbsRefuseRatherThanUsePathStrings) {
  // This style starts the child by running the test program afresh, not by a bare fork, which
  // could leave it with locks held by threads it does not have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const VerbError refused(Why::failed,
                          "this system cannot keep file access inside the chosen folders (it needs Linux 5.6 or later)");
  const std::vector<std::function<void()>> attempts = {
      [&] { verbs.read(path(root / "a.txt")); },
      [&] { verbs.send(path(root / "a.txt")); },
      [&] { verbs.mkdir(path(root / "made")); },
      [&] { verbs.trash(path(root / "a.txt")); },
      [&] { verbs.move(fromTo((root / "a.txt").string(), (root / "b.txt").string())); },
      [&] {
        // Search needs a hit to look at, or it would have no file to open and nothing to refuse.
        searcher->hits = {root / "a.txt"};
        verbs.search(JSONValue::object({{"query", "a"}}));
      },
  };
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(i);
    // The exit code says how the attempt ended: 0 the expected refusal, 1 another VerbError, 2
    // some other exception, 3 the filter could not be installed, 4 no exception at all.
    EXPECT_EXIT(
        {
          withoutOpenat2();
          try {
            attempts[i]();
          } catch (const VerbError& error) {
            std::_Exit(error == refused ? 0 : 1);
          } catch (...) {
            std::_Exit(2);
          }
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EQ(readFile(root / "a.txt"), "inside");
  EXPECT_FALSE(fs::exists(root / "made"));
  EXPECT_FALSE(fs::exists(root / "b.txt"));
}

// ---- The chosen folder itself

TEST_F(ConfinementTest, TheChosenFolderItselfIsNeverMovedOrTrashed) {
  testing::placeFile(base / "nest" / "inner" / "x.txt", "x");
  // The folder inner is chosen itself and also lies beneath nest, which is chosen too. Being
  // inside another chosen folder must not make it movable.
  chosen = {root.string(), (base / "nest").string(), (base / "nest" / "inner").string()};
  for (const fs::path& folder : {root, base / "nest", base / "nest" / "inner"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(errorOf([&] { verbs.trash(path(folder)); }), VerbError(Why::denied, kOutside));
    EXPECT_EQ(errorOf([&] { verbs.move(fromTo(folder.string(), (base / "nest" / "elsewhere").string())); }),
              VerbError(Why::denied, kOutside));
    EXPECT_EQ(errorOf([&] { verbs.undo(UndoAction::filesMove(folder.string(), (root / "elsewhere").string())); }),
              VerbError(Why::denied, kOutside));
  }
  // It is still listed, read from and moved into.
  searcher->hits = {root / "a.txt"};
  EXPECT_EQ(verbs.search(JSONValue::object({{"query", "a"}})).result["files"]->asArray()->size(), 1u);
  // Asking for the chosen folder to be made is accepted, since it is already there.
  EXPECT_NO_THROW(verbs.mkdir(path(root)));
  verbs.move(fromTo((base / "nest" / "inner" / "x.txt").string(), (root / "x.txt").string()));
  EXPECT_EQ(readFile(root / "x.txt"), "x");
  // The move took the only file in inner, and the emptied folder has to stay.
  EXPECT_TRUE(fs::is_directory(base / "nest" / "inner"));
}

// ---- Swapped while a verb runs

// Swaps a real folder and a link to the outside folder with renameat2(RENAME_EXCHANGE), over and
// over: between a verb's check of a path and its act, the path may change.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)), thread_([this] { run(); }) {}
  ~Swapper() {
    // The order counts: once the thread has been joined nobody else touches the paths, so restore
    // can run without the lock.
    stop_ = true;
    thread_.join();
    restore();
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  // Holds the swapping, with both places as they were at the start, while the lock lives.
  std::unique_lock<std::mutex> hold() {
    // Announced before waiting for the lock. A mutex promises no turn order, so the loop in run
    // could take it again and again while the caller waits; seeing a holder, the loop steps back.
    ++holders_;
    std::unique_lock lock(gate_);
    --holders_;
    // Done under the lock and before returning, so the caller finds the real folder and the link
    // under their first names until it lets go.
    restore();
    return lock;
  }
  size_t swaps() const { return swaps_; }

 private:
  void run() {
    while (!stop_) {
      if (holders_ > 0) {
        std::this_thread::yield();
        continue;
      }
      std::lock_guard lock(gate_);
      exchange();
    }
  }
  void exchange() {
    // The kernel swaps both names in one step, so neither is missing in between. A failed exchange
    // changes neither the flag nor the count, which keeps swapped_ true to what is on disk.
    if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) != 0) return;
    swapped_ = !swapped_;
    ++swaps_;
  }
  void restore() {
    if (swapped_) exchange();
  }

  const fs::path a_, b_;
  bool swapped_ = false;  // guarded by gate_
  std::mutex gate_;
  std::atomic<int> holders_{0};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> swaps_{0};
  // Declared last, so the lock, the flags and the paths exist before the thread starts to use
  // them.
  std::thread thread_;
};

// Adds a real folder and a link to the outside that trade places during race. The tests pass one
// verb call as the attempt and check its result, while race judges the refusals and what happened
// outside.
class SwapTest : public ConfinementTest {
 protected:
  void SetUp() override {
    ConfinementTest::SetUp();
    testing::placeFile(root / "inner" / "a.txt", "inside");
    fs::create_directory_symlink(outside, root / "swap");
    // Taken once everything outside is in place; race compares against it at its end.
    before = snapshot(outside);
  }

  // Runs `attempt` for a while with root/inner and root/swap (a link to the outside folder)
  // swapping; every answer must be a success, one of the refusals of a path outside or changed,
  // not found, or one that `allowed` accepts. Nothing outside may change.
  void race(const std::function<void()>& attempt, const std::function<bool(const VerbError&)>& allowed = {}) {
    size_t done = 0, refused = 0, changed = 0;
    swapper.emplace(root / "inner", root / "swap");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    // Runs for at least 400 milliseconds and until 50 answers are in, so a slow machine still gets
    // a fair number of tries.
    while (std::chrono::steady_clock::now() < end || done + refused < 50) {
      try {
        attempt();
        ++done;
      } catch (const VerbError& error) {
        ++refused;
        // Adds 1 when the refusal was that the path had changed, for the report below.
        changed += error.detail() == kChanged;
        const bool expected = (error.why() == Why::denied && (error.detail() == kOutside || error.detail() == kChanged)) ||
                              error.why() == Why::notFound || (allowed && allowed(error));
        EXPECT_TRUE(expected) << error.what();
        // Leaves only the loop, so the swapping is still stopped and the outside still compared.
        if (!expected) break;
      } catch (const std::exception&) {
        ++refused;  // the platform's own error (a folder missing for a moment): nothing was done
      }
    }
    // Without a single swap the attempts met a folder that stood still and would prove nothing.
    EXPECT_GT(swapper->swaps(), 0u);
    // Stops the thread and puts both names back, so what the caller checks after race sees a
    // settled tree.
    swapper.reset();
    RecordProperty("answers", std::to_string(done) + " done, " + std::to_string(refused) + " refused (" +
                                  std::to_string(changed) + " as changed on the way)");
    EXPECT_EQ(snapshot(outside), before);
  }

  std::map<std::string, std::string> before;
  // Optional because race starts a new one on each call, and a member so that an attempt can reach
  // hold.
  std::optional<Swapper> swapper;
};

TEST_F(SwapTest, ReadNeverReadsOutside) {
  // The comparison is part of the attempt: a read may be refused, but one that answers must give
  // the bytes from inside.
  race([&] { EXPECT_EQ(*verbs.read(path(root / "inner" / "a.txt")).result["text"], JSONValue("inside")); });
}

TEST_F(SwapTest, SendNeverSendsOutside) {
  race([&] { verbs.send(path(root / "inner" / "a.txt")); });
  // Whatever the race did, a file sent from the outside folder would show here as "OUTSIDE".
  for (const std::string& bytes : uploader->sent()) EXPECT_EQ(bytes, "inside");
}

TEST_F(SwapTest, SearchNeverListsOutside) {
  // At each moment one of these names is the real folder and the other the link, so every search
  // has a hit to drop.
  searcher->hits = {root / "inner" / "a.txt", root / "swap" / "a.txt"};
  race([&] {
    const JSONValue found = verbs.search(JSONValue::object({{"query", "a"}})).result;
    // The listing gives no bytes, so the size decides: 6 for the file inside, 7 for the one
    // outside.
    for (const JSONValue& entry : *found["files"]->asArray())
      EXPECT_EQ(*entry["size"], JSONValue(6)) << "a file of the outside folder was listed";
  });
}

TEST_F(SwapTest, MoveAndItsUndoNeverTakeFromOrPutOutside) {
  race([&] {
    // Each round has to leave the tree as it found it, or the next move would find no source. That
    // is why the undo, or the rename that stands in for it, follows at once.
    VerbOutput out = verbs.move(fromTo((root / "inner" / "a.txt").string(), (root / "moved.txt").string()));
    EXPECT_EQ(readFile(root / "moved.txt"), "inside");
    // Back through the undo, which races too; where it is refused the file is put back by hand.
    try {
      verbs.undo(*out.undo);
    } catch (const std::exception&) {
      // With the swapping held, root/inner is the real folder again, so the plain rename below
      // cannot go through the link. The lock lasts to the end of this block.
      auto held = swapper->hold();
      fs::rename(root / "moved.txt", root / "inner" / "a.txt");
    }
  });
  // And into the folder that is swapped.
  race([&] {
    // Here the source stands still and the target's folder changes, so the risk is writing
    // outside, not taking from there.
    VerbOutput out = verbs.move(fromTo((root / "a.txt").string(), (root / "inner" / "b.txt").string()));
    try {
      verbs.undo(*out.undo);
    } catch (const std::exception&) {
      auto held = swapper->hold();
      fs::rename(root / "inner" / "b.txt", root / "a.txt");
    }
  });
  EXPECT_EQ(readFile(root / "a.txt"), "inside");
  EXPECT_EQ(readFile(root / "inner" / "a.txt"), "inside");
}

TEST_F(SwapTest, MkdirNeverMakesOutside) {
  int n = 0;
  // A new number each round, so there are two folders to make every time and a swap can fall
  // between the first and the second.
  race([&] { verbs.mkdir(path(root / "inner" / ("made-" + std::to_string(++n)) / "deeper")); });
}

TEST_F(SwapTest, TrashAndItsUndoNeverTakeFromOrPutOutside) {
  race([&] {
    VerbOutput out = verbs.trash(path(root / "inner" / "a.txt"));
    // The undo record holds the path the file got in the trash, which is needed to read it there
    // and to put it back by hand.
    const auto* trashed = out.undo->get<UndoAction::FilesUntrash>();
    EXPECT_EQ(readFile(trashed->trashed), "inside");
    try {
      verbs.undo(*out.undo);
    } catch (const std::exception&) {
      auto held = swapper->hold();
      fs::rename(trashed->trashed, root / "inner" / "a.txt");
    }
  });
  EXPECT_EQ(readFile(root / "inner" / "a.txt"), "inside");
  // Anything left in the trash after the race must also have come from inside.
  for (const auto& item : fs::directory_iterator(trashFiles())) EXPECT_EQ(readFile(item.path()), "inside");
}

// ---- A file that grows after the check

TEST_F(ConfinementTest, AFileThatGrowsAfterTheCheckIsTooBigNeverReadWhole) {
  // Exactly at the limit of 1000 bytes, which is still accepted; the grower then takes the file to
  // 64,000 and back.
  testing::placeFile(root / "log.txt", std::string(limit, 'a'));
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    // Back to the limit, then far past it, over and over.
    while (!stop) {
      ::truncate((root / "log.txt").c_str(), static_cast<off_t>(limit));
      ::truncate((root / "log.txt").c_str(), static_cast<off_t>(64 * limit));
    }
  });
  size_t answered = 0, tooBig = 0;
  for (int i = 0; i < 400; ++i) {
    try {
      VerbOutput out = verbs.read(path(root / "log.txt"));
      // An answer is fine only if it stayed within the limit, however large the file became after
      // its size was checked.
      EXPECT_LE(out.result["text"]->asString()->size(), limit);
      ++answered;
    } catch (const VerbError& error) {
      EXPECT_EQ(error, VerbError(Why::tooBig));
      ++tooBig;
    }
    try {
      VerbOutput out = verbs.send(path(root / "log.txt"));
      EXPECT_LE(out.result["size"]->asDouble().value_or(0), static_cast<double>(limit));
    } catch (const VerbError& error) {
      EXPECT_EQ(error, VerbError(Why::tooBig));
    } catch (const std::runtime_error& error) {
      // These two are thrown by ReadingUploader when the size moved between the verb's check and
      // the upload, so they are a proper outcome of this race.
      EXPECT_TRUE(std::string(error.what()) == "the file changed before it was sent" ||
                  std::string(error.what()) == "the file got shorter while it was being sent")
          << error.what();
    }
  }
  stop = true;
  // Joined before the results are judged, because the thread uses local variables of this test.
  grower.join();
  // At least one read must have met the grown file. How many were answered depends on timing, so
  // that number is only recorded.
  EXPECT_GT(tooBig, 0u);
  RecordProperty("reads", std::to_string(answered) + " answered, " + std::to_string(tooBig) + " too big");
  for (const std::string& bytes : uploader->sent()) EXPECT_LE(bytes.size(), limit);
}

// ---- A move across file systems while the source is written to

TEST_F(ConfinementTest, AFolderMovedAcrossFileSystemsWhileWrittenToLosesNothing) {
  // mkdtemp replaces the six X in place, so it needs a string it can write to, which afterwards
  // holds the folder's name.
  std::string pattern = "/dev/shm/vesk-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) GTEST_SKIP() << "no writable /dev/shm";
  const fs::path ram = fs::canonical(pattern);
  struct stat disk {}, memory {};
  ::stat(root.c_str(), &disk);
  ::stat(ram.c_str(), &memory);
  // Only between two file systems does a plain rename fail, so that the move has to copy and then
  // delete. On a single one the case under test would not arise.
  if (disk.st_dev == memory.st_dev) {
    // Removed by hand before the skip, which returns from the test; this folder is not under the
    // fixture's temporary one.
    fs::remove_all(ram);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  chosen = {root.string(), ram.string()};

  const fs::path source = root / "project";
  std::map<std::string, std::string> written;  // every file ever written, relative to the project
  for (int f = 0; f < 4; ++f) {
    for (int i = 0; i < 150; ++i) {
      const std::string name = "part-" + std::to_string(f) + "/file-" + std::to_string(i) + ".txt";
      // 600 files of 4,096 to 4,245 bytes, with another letter for each part, so a file cut short
      // or mixed up with one from another part does not compare equal.
      written[name] = std::string(4096 + i, static_cast<char>('a' + f));
      testing::placeFile(source / name, written[name]);
    }
  }
  std::mutex mutex;
  std::atomic<bool> stop{false};
  // A steady, bounded stream of new files: unbounded, it would outgrow the move under a slow build.
  std::thread writer([&] {
    for (int n = 0; !stop && n < 4000; ++n) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      // Odd numbers go to part-1 and part-3, even ones to the top of the project, so new files
      // appear both in subfolders and beside them. For example 7 gives part-3/new-7.txt and 8
      // gives new-8.txt.
      const std::string name = (n % 2 ? "part-" + std::to_string(n % 4) + "/" : std::string()) + "new-" + std::to_string(n) + ".txt";
      const std::string bytes = "written during the move " + std::to_string(n);
      // Creates the file but no folders, so the writer cannot bring back a source that the move
      // has already removed.
      int fd = ::open((source / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) continue;  // its folder is gone: nothing was written
      bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      ::close(fd);
      if (whole) {
        // Recorded only after the file is written in full and closed, so the map promises nothing
        // the disk did not have.
        std::lock_guard lock(mutex);
        written[name] = bytes;
      }
    }
  });
  std::optional<std::string> answer;
  try {
    verbs.move(fromTo(source.string(), (ram / "project").string()));
  } catch (const std::exception& error) {
    answer = error.what();
  }
  stop = true;
  // From here on the map is read without the lock, which needs the writer to be finished.
  writer.join();

  // A move that cannot empty the source may fail, but only with a message saying that the copy is
  // in place and that something stayed behind.
  if (answer) {
    EXPECT_EQ(answer->rfind("the copy is in place, but ", 0), 0u) << *answer;
    EXPECT_NE(answer->find("stayed in the source"), std::string::npos) << *answer;
  }
  // Every file ever written is whole at the target or still in the source.
  size_t stayed = 0;
  for (const auto& [name, bytes] : written) {
    const bool moved = fs::exists(ram / "project" / name) && readFile(ram / "project" / name) == bytes;
    const bool kept = fs::exists(source / name) && readFile(source / name) == bytes;
    EXPECT_TRUE(moved || kept) << name << " was lost";
    stayed += kept;
  }
  // The report must match the disk both ways: an error exactly when files remained, and on success
  // no source folder left.
  EXPECT_EQ(answer.has_value(), stayed > 0);
  EXPECT_EQ(fs::exists(source), answer.has_value());
  fs::remove_all(ram);
}

// ---- Dates far from now

TEST_F(ConfinementTest, AFileDatedIn2446IsShownAsSuchAndSortsFirst) {
  namespace chrono = std::chrono;
  // Counted in whole seconds from calendar days, giving 15,021,158,400. A 64-bit count of
  // nanoseconds from 1970 ends in the year 2262 and could not hold it.
  const int64_t in2446 =
      chrono::duration_cast<chrono::seconds>(chrono::sys_days(chrono::year(2446) / 1 / 1).time_since_epoch()).count();
  testing::placeFile(root / "future.txt", "f");
  // The first entry is the access time, left as it is; the second sets the modification time.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(in2446), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "future.txt").c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat((root / "future.txt").c_str(), &st), 0);
  // A file system with a smaller range may store another date without an error, so the time is
  // read back before anything is expected of it.
  if (st.st_mtim.tv_sec != in2446) GTEST_SKIP() << "this file system cannot hold the year 2446";

  // Given with the older file first, so the order in the answer comes from sorting by date and not
  // from the searcher.
  searcher->hits = {root / "a.txt", root / "future.txt"};
  JSONValue found = verbs.search(JSONValue::object({{"query", "x"}})).result;
  const JSONArray& files = *found["files"]->asArray();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(*files[0]["name"], JSONValue("future.txt"));
  EXPECT_EQ(*files[0]["modified"], JSONValue("2446-01-01T00:00:00Z"));

  std::optional<ChangeItem> item = FileItemBuilder().item(root / "future.txt", root.string());
  ASSERT_TRUE(item);
  EXPECT_EQ(*item->meta["modified"], JSONValue("2446-01-01T00:00:00Z"));
  // The key carries the same seconds unshortened: 1|15021158400.
  EXPECT_EQ(FileItemBuilder::statKey(root / "future.txt"), "1|" + std::to_string(in2446));
}

TEST_F(ConfinementTest, KindIsTheExtensionLowerCasedPerUnicode) {
  testing::placeFile(root / "Report.PDF", "p");
  // Lower-casing that knows only ASCII would change the T and leave both accented capitals as they
  // are.
  testing::placeFile(root / "Notes.\u00c9T\u00c9", "e");
  testing::placeFile(root / "README", "r");
  searcher->hits = {root / "Report.PDF", root / "Notes.\u00c9T\u00c9", root / "README"};
  std::map<std::string, std::optional<std::string>> kinds;
  const JSONValue found = verbs.search(JSONValue::object({{"query", "x"}})).result;
  for (const JSONValue& entry : *found["files"]->asArray()) {
    const JSONValue* kind = entry["kind"];
    // A name without an extension has no "kind" at all, which the map keeps apart from an empty
    // one.
    kinds[*entry["name"]->asString()] = kind ? std::optional(*kind->asString()) : std::nullopt;
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::optional<std::string>>{
                       {"Report.PDF", "pdf"}, {"Notes.\u00c9T\u00c9", "\u00e9t\u00e9"}, {"README", std::nullopt}}));
}

// ---- Search: the cut after the excluded paths

// A query that reports what it was given as soon as it starts.
class FixedQuery final : public MetadataQuery {
 public:
  explicit FixedQuery(std::vector<std::optional<std::string>> items) : items_(std::move(items)) {}
  // The callback is posted to the main queue and not called here, so it cannot run before start
  // has returned unless the queue runs on another thread.
  void start(std::function<void()> onFinish) override { MainQueue::shared().post(std::move(onFinish)); }
  void stop() override {}
  std::vector<std::optional<std::string>> results(size_t maxCount) const override {
    // Cuts the list at the count asked for, so a caller that asks for too few does lose the hits
    // at the end.
    return {items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(std::min(maxCount, items_.size()))};
  }

 private:
  std::vector<std::optional<std::string>> items_;
};

TEST_F(ConfinementTest, HiddenAndNodeModulesHitsDoNotCrowdOutAVisibleOne) {
  std::vector<std::optional<std::string>> reported;
  // 200 files in node_modules and 200 in .cache are reported ahead of the visible one, which comes
  // 401st. A cut made before the excluded paths are dropped would leave nothing to show.
  for (int i = 0; i < 400; ++i) {
    fs::path hit = root / (i % 2 ? "node_modules" : ".cache") / ("match-" + std::to_string(i) + ".txt");
    testing::placeFile(hit, "match");
    reported.push_back(hit.string());
  }
  testing::placeFile(root / "visible match.txt", "match");
  reported.push_back((root / "visible match.txt").string());
  // The factory ignores the query text and the folders and hands each search the same fixed list.
  auto spotlight = std::make_shared<SpotlightSearch>(
      [&](const std::string&, const std::vector<std::string>&) { return std::make_shared<FixedQuery>(reported); });
  // The fixture's verbs are tied to HitsSearcher, so this test builds its own around the search it
  // wants to try.
  FilesVerbs searching([this] { return FolderPolicy(chosen); }, spotlight, uploader, limit, platform::Trash::user());
  JSONValue found = searching.search(JSONValue::object({{"query", "match"}})).result;
  ASSERT_EQ(found["files"]->asArray()->size(), 1u);
  EXPECT_EQ(*(*found["files"]->asArray())[0]["name"], JSONValue("visible match.txt"));

  // The same through the walk of the real tree.
  FilesVerbs walking([this] { return FolderPolicy(chosen); }, std::make_shared<SpotlightSearch>(), uploader, limit,
                     platform::Trash::user());
  found = walking.search(JSONValue::object({{"query", "match"}})).result;
  ASSERT_EQ(found["files"]->asArray()->size(), 1u);
  EXPECT_EQ(*(*found["files"]->asArray())[0]["name"], JSONValue("visible match.txt"));
}

}  // namespace
}  // namespace vesk
