/*
 * Checks which paths a `FolderPolicy` accepts and in what form it gives them back. `resolve` is
 * run against real folders and links in a temporary home: it follows links first, then requires
 * the result to lie in a chosen folder, and throws a `VerbError` otherwise. `canonical` does the
 * resolving without the refusal. `root` only compares text with the stored folders, so its tests
 * mostly use paths that do not exist.
 */
#include "VeskReach/Files/FolderPolicy.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>

#include "VeskReach/Protocol.hpp"
#include "Platform/ConfinedFolder.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/VerbErrors.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A home folder with a chosen folder "Docs" and the links that try to lead out of it.
class FolderPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(docs() / "x");
    // Begins with the same letters as "Docs", so a plain prefix comparison would wrongly accept
    // it.
    fs::create_directories(home() / "Docs2");
    fs::create_directories(home() / "Secret");
    std::ofstream(docs() / "x" / "y.txt") << "y";
    std::ofstream(home() / "Secret" / "hosts") << "h";
    // Lies inside the chosen folder but leads out of it; `DocsLink` below is the reverse, a link
    // outside that leads in.
    fs::create_directory_symlink(home() / "Secret", docs() / "out");
    fs::create_directory_symlink(docs() / "x", docs() / "inside");
    fs::create_symlink(home() / "nowhere", docs() / "dangling");
    fs::create_directory_symlink(docs(), home() / "DocsLink");
  }

  // Canonical, so that expected paths match resolved ones even if the temporary folder lies behind
  // a link.
  fs::path home() const { return fs::canonical(temp_.path()); }
  fs::path docs() const { return home() / "Docs"; }

  testing::TempHome temp_;
};

TEST_F(FolderPolicyTest, ResolveKeepsEveryPathInsideTheChosenFolder) {
  // Given with "~" while the expected paths are absolute, so the chosen folder has to be expanded
  // as well.
  FolderPolicy policy({"~/Docs"});
  const std::string h = home().string();
  const std::string d = docs().string();
  struct Case {
    std::string path;
    std::string resolved;  // empty: refused with `detail`
    std::string detail;
  };
  const std::string outside = "outside the folders you chose";
  // Parent steps count after links and missing parts are dealt with. For "/x/../../Secret/hosts"
  // the first ".." goes from "x" back to "Docs", the second to the home, and "Secret" is then
  // outside. In the last case the length of 16 keeps the NUL and what follows; without it the
  // literal would end at "/x" and be accepted.
  const Case cases[] = {
      {"Docs/x/y.txt", "", "not a full path"},
      {"", "", "not a full path"},
      {"~/Docs/x/y.txt", d + "/x/y.txt", ""},
      {d, d, ""},
      {d + "/", d, ""},
      {d + "/./x//y.txt", d + "/x/y.txt", ""},
      {d + "/x/../x/y.txt", d + "/x/y.txt", ""},
      {d + "/new/file.txt", d + "/new/file.txt", ""},
      {d + "/inside/y.txt", d + "/x/y.txt", ""},
      // A dangling link counts as missing: its own name stays.
      {d + "/dangling", d + "/dangling", ""},
      // The chosen folder reached through a link is accepted under its resolved path.
      {h + "/DocsLink/x/y.txt", d + "/x/y.txt", ""},
      {h + "/DocsLink/new/name.txt", d + "/new/name.txt", ""},
      {h + "/Docs2/y.txt", "", outside},
      {h + "/Docs2", "", outside},
      {d + "/../Secret", "", outside},
      {d + "/x/../../Secret/hosts", "", outside},
      {d + "/out", "", outside},
      {d + "/out/hosts", "", outside},
      {d + "/out/missing/deeper", "", outside},
      {d + "/dangling/../../Secret", "", outside},
      {d + "/../../../../../../..", "", outside},
      {"~/Secret", "", outside},
      {"/", "", outside},
      {d + std::string("/x\0/../../Secret", 16), "", "not a full path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.resolved.empty()) {
      try {
        policy.resolve(c.path);
        ADD_FAILURE() << "not refused";
      } catch (const VerbError& error) {
        EXPECT_EQ(error.why(), Why::denied);
        EXPECT_EQ(error.detail(), c.detail);
      }
    } else {
      EXPECT_EQ(policy.resolve(c.path), fs::path(c.resolved));
    }
  }
}

// On Linux a name is its bytes: the precomposed and decomposed spellings are two folders, and a
// name that is not UTF-8 is compared as the bytes it is, never as U+FFFD.
TEST_F(FolderPolicyTest, NamesCompareAsTheFileSystemComparesThem) {
  // The same visible name in different bytes: U+00E9 is one code point, the other spelling is "e"
  // followed by the combining accent U+0301.
  const std::string composed = "Caf\u00e9";
  const std::string decomposed = "Cafe\u0301";
  fs::create_directory(home() / composed);
  fs::create_directory(home() / decomposed);
  FolderPolicy policy({(home() / composed).string()});
  // The expectations below hold only where names are compared byte by byte, so the test stops if
  // that is not so.
  ASSERT_FALSE(platform::ConfinedFolder::namesCompareCanonically());

  EXPECT_EQ(policy.resolve((home() / composed / "a.txt").string()), home() / composed / "a.txt");
  // `root` answers a path outside with no value, where `resolve` throws.
  EXPECT_EQ(policy.root((home() / decomposed / "a.txt").string()), std::nullopt);
  VerbError twin = testing::errorOf([&] { policy.resolve((home() / decomposed / "a.txt").string()); });
  EXPECT_EQ(twin.detail(), "outside the folders you chose");

  // Two names that are not UTF-8, and would both decode to U+FFFD, are two folders.
  const std::string latin1 = "caf\xE9";
  const std::string other = "caf\xE8";
  fs::create_directory(home() / latin1);
  fs::create_directory(home() / other);
  FolderPolicy bytes({(home() / latin1).string()});
  EXPECT_EQ(bytes.resolve((home() / latin1 / "x").string()), home() / latin1 / "x");
  EXPECT_EQ(bytes.root((home() / other / "x").string()), std::nullopt);
  EXPECT_EQ(testing::errorOf([&] { bytes.resolve((home() / other / "x").string()); }).detail(),
            "outside the folders you chose");
}

// A path that cannot be resolved is not a missing one: the verb is refused, not given a guess.
TEST_F(FolderPolicyTest, APathThatCannotBeResolvedIsRefused) {
  FolderPolicy policy({docs().string()});
  // The two links point at each other, so following either one never ends and the system gives up
  // with an error.
  fs::create_symlink("loop-b", docs() / "loop-a");
  fs::create_symlink("loop-a", docs() / "loop-b");
  struct Case {
    std::string path;
    std::string reason;
  };
  // The reasons are the C library's own error texts. A name of 300 bytes is over the 255 that
  // Linux file systems usually allow.
  const Case cases[] = {
      {(docs() / "loop-a" / "file").string(), "Too many levels of symbolic links"},
      {(docs() / "loop-a").string(), "Too many levels of symbolic links"},
      {(docs() / std::string(300, 'z')).string(), "File name too long"},
  };
  for (const Case& c : cases) {
    VerbError error = testing::errorOf([&] { policy.resolve(c.path); });
    EXPECT_EQ(error.why(), Why::denied) << c.path.substr(0, 80);
    EXPECT_EQ(error.detail(), "cannot resolve the path (" + c.reason + ")") << c.path.substr(0, 80);
  }
  // The feed's canonical form still never fails.
  EXPECT_FALSE(FolderPolicy::canonical((docs() / "loop-a" / "file").string()).empty());
}

TEST_F(FolderPolicyTest, CanonicalFormOfExistingMissingAndRelativePaths) {
  const std::string h = home().string();
  // Relative paths are expected to be joined to the current folder, whatever it is when the tests
  // run.
  const std::string cwd = fs::canonical(fs::current_path()).string();
  struct Case {
    std::string path;
    std::string canonical;
  };
  // Missing parts are kept by name and ".." is worked out on the text, so
  // "/vesk-no-such-folder/a/../b" loses "a". At the top ".." has no effect. "~" with an unknown
  // user is an ordinary name in the current folder.
  std::vector<Case> cases = {
      {"~", h},
      {"~/", h},
      {"~/Docs/../Docs2/", h + "/Docs2"},
      {"~/DocsLink", h + "/Docs"},
      {"~/Docs/out/hosts", h + "/Secret/hosts"},
      {"~/Docs/dangling/deeper", h + "/Docs/dangling/deeper"},
      {"/", "/"},
      {"/..", "/"},
      {"/../..//.", "/"},
      {"/vesk-no-such-folder/a/../b", "/vesk-no-such-folder/b"},
      {"relative/name", cwd + "/relative/name"},
      {"~vesk-no-such-user/x", cwd + "/~vesk-no-such-user/x"},
  };
  // Added only if the system knows the user and its home; the expected path is taken from there
  // because it differs between systems.
  if (const passwd* root = getpwnam("root"); root && root->pw_dir) {
    cases.push_back({"~root/vesk-missing", fs::weakly_canonical(root->pw_dir).string() + "/vesk-missing"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(FolderPolicy::canonical(c.path), c.canonical) << c.path;
  }
}

TEST(FolderPolicyRoots, FirstStoredRootThatContainsThePathWins) {
  struct Case {
    std::vector<std::string> roots;
    std::string path;
    std::optional<std::string> root;
  };
  const std::string a = "/vesk-no-such-folder/a";
  // List order decides, not the longest match: "a/b/c" belongs to "a" if that is stored first and
  // to "a/b" if that is. A match must end at a separator, so "a2/file" is not in "a". The root "/"
  // matches itself only.
  const Case cases[] = {
      {{a, a + "/b"}, a + "/b/c", a},
      {{a + "/b", a}, a + "/b/c", a + "/b"},
      {{a}, a, a},
      {{a}, a + "2/file", std::nullopt},
      {{a}, "/vesk-no-such-folder", std::nullopt},
      {{"/"}, "/", "/"},
      {{"/"}, "/etc/hosts", std::nullopt},
      {{}, a, std::nullopt},
      // Compared as it comes: nothing is made canonical here.
      {{a}, a + "/../elsewhere", a},
  };
  for (const Case& c : cases) {
    FolderPolicy policy(c.roots);
    EXPECT_EQ(policy.root(c.path), c.root) << c.path;
  }
}

TEST(FolderPolicyRoots, KeepsOrderDuplicatesAndMissingFolders) {
  // The first entry loses its trailing slash and then equals the third, and both stay in the list.
  FolderPolicy policy({"/vesk-missing/one/", "/vesk-missing/two", "/vesk-missing/one"});
  EXPECT_EQ(policy.roots(),
            (std::vector<std::string>{"/vesk-missing/one", "/vesk-missing/two", "/vesk-missing/one"}));
  // With no folder chosen there is nothing a path could lie in, so every full path is refused.
  EXPECT_THROW(FolderPolicy({}).resolve("/tmp"), VerbError);
}

}  // namespace
}  // namespace vesk
