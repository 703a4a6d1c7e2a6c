// Secret stores: the in-memory store, and the keychain store against a real gnome-keyring that
// each test starts on a private D-Bus session in a temporary home folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VeskReach/DeviceKey.hpp"
#include "Platform/Keychain.hpp"
#include "TestSupport/Processes.hpp"
#include "TestSupport/ProgramRun.hpp"
#include "TestSupport/TempHome.hpp"

extern char** environ;

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The tests of KeychainInKeyringSession run only inside the child that RealKeyring starts;
// KeychainWithoutKeyring only inside the child that UnreachableKeyring starts.
constexpr const char* sessionVariable = "VESK_KEYRING_SESSION";

bool inSession(const char* kind) {
  const char* value = std::getenv(sessionVariable);
  return value && std::string(value) == kind;
}

const std::string binaryBytes("\x00\x01tok\xff\x80/\"en\n", 11);

// The same contract for every store: absent until set, replaced by a later set, gone after remove.
void expectStoreContract(SecretStore& store) {
  EXPECT_EQ(store.get("device-token"), std::nullopt);
  store.remove("device-token");  // removing what is not there is no failure

  store.set("first", "device-token");
  store.set(binaryBytes, "device-token");
  EXPECT_EQ(store.get("device-token"), binaryBytes);

  store.set("window", "window-token");
  store.remove("device-token");
  EXPECT_EQ(store.get("device-token"), std::nullopt);
  EXPECT_EQ(store.get("window-token"), "window");
}

TEST(MemoryStore, KeepsReplacesAndRemovesBytes) {
  MemoryStore store;
  expectStoreContract(store);
}

struct ChildResult {
  int status = -1;
  std::string output;
};

// Runs `argv` with the current environment plus `extra`, output captured in `folder`.
ChildResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extra, const fs::path& folder) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced |= entry.substr(0, entry.find('=')) == x.substr(0, x.find('='));
    if (!replaced && entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) environment.push_back(entry);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const fs::path log = folder / "child.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  ChildResult result;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  result.output = text.str();
  return result;
}

// The child's tests ran (not skipped, not filtered away) and passed.
void expectRanAndPassed(const ChildResult& child) {
  const std::string shown = testing::childTestOutput(child.output);
  EXPECT_EQ(child.status, 0) << shown;
  EXPECT_NE(child.output.find("[       OK ]"), std::string::npos) << shown;
  EXPECT_EQ(child.output.find("[  SKIPPED ]"), std::string::npos) << shown;
}

std::string selfPath() { return fs::read_symlink("/proc/self/exe"); }

TEST(KeychainStore, RealKeyring) {
  testing::TempDir home;
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  const std::vector<std::string> environment = {
      "HOME=" + home.path().string(),
      "XDG_DATA_HOME=" + (home.path() / ".local/share").string(),
      "XDG_CONFIG_HOME=" + (home.path() / ".config").string(),
      "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
      std::string(sessionVariable) + "=keyring",
  };
  // A fresh home has no keyring: unlocking with a password creates the login collection. The
  // daemon leaves when the session bus that dbus-run-session started goes away.
  const std::string script =
      "printf %s vesk-test-password | gnome-keyring-daemon --daemonize --unlock --components=secrets "
      ">/dev/null || exit 90; exec \"$@\"";
  ChildResult child = run({"dbus-run-session", "--", "sh", "-c", script, "sh", selfPath(),
                           "--gtest_filter=KeychainInKeyringSession.*"},
                          environment, home.path());
  expectRanAndPassed(child);

  // Nothing that this test started may outlive it.
  const std::vector<pid_t> left =
      testing::processesLeftWithEnvironment("HOME=" + home.path().string(), std::chrono::seconds(10));
  for (pid_t pid : left) kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << "processes left running: " << left.size();
}

TEST(KeychainStore, UnreachableKeyring) {
  testing::TempDir home;
  ChildResult child = run({selfPath(), "--gtest_filter=KeychainWithoutKeyring.ReadsNothingAndRefusesWrites"},
                          {"HOME=" + home.path().string(),
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.path() / "no-bus").string(),
                           std::string(sessionVariable) + "=none"},
                          home.path());
  expectRanAndPassed(child);
}

class KeychainInKeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inSession("keyring")) GTEST_SKIP() << "runs inside the keyring session of KeychainStore.RealKeyring";
  }
};

TEST_F(KeychainInKeyringSession, KeepsReplacesAndRemovesBytes) {
  KeychainStore store("org.vesk.test.contract");
  expectStoreContract(store);
}

TEST_F(KeychainInKeyringSession, ReplacingLeavesOneItem) {
  KeychainStore store("org.vesk.test.replace");
  store.set("one", "device-token");
  store.set("two", "device-token");
  // Any other client of the keyring sees a single item, holding the second value.
  FILE* pipe = popen("secret-tool search --all service org.vesk.test.replace account device-token 2>&1", "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) listing.append(buffer, n);
  pclose(pipe);
  size_t items = 0;
  for (size_t at = listing.find("secret = "); at != std::string::npos; at = listing.find("secret = ", at + 1)) ++items;
  EXPECT_EQ(items, 1u) << listing;
  EXPECT_NE(listing.find("secret = two"), std::string::npos) << listing;
}

TEST_F(KeychainInKeyringSession, ServicesDoNotSeeEachOther) {
  KeychainStore a("org.vesk.test.a"), b("org.vesk.test.b");
  a.set("from a", "device-token");
  EXPECT_EQ(b.get("device-token"), std::nullopt);
  b.set("from b", "device-token");
  b.remove("device-token");
  EXPECT_EQ(a.get("device-token"), "from a");
}

TEST(KeychainWithoutKeyring, ReadsNothingAndRefusesWrites) {
  if (!inSession("none")) GTEST_SKIP() << "runs inside the child of KeychainStore.UnreachableKeyring";
  KeychainStore store("org.vesk.test.unreachable");
  EXPECT_EQ(store.get("device-token"), std::nullopt);
  EXPECT_NO_THROW(store.remove("device-token"));
  try {
    store.set("s3cret-value", "device-token");
    FAIL() << "set must fail without a keyring";
  } catch (const platform::KeychainError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("device-token"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret-value"), std::string::npos) << "the secret leaked into the error: " << text;
  }
}

}  // namespace
}  // namespace vesk
