/*
 * Checks the listening socket on a real file system: the modes it gives the socket and its
 * folders, what it does with a file already at the path, and how it fails. Each test listens in
 * its own temporary folder and probes the result by connecting, as the same user or from a process
 * running as nobody. The tests close every descriptor they get from listening, which leaves the
 * socket file in place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "VeskDrive/Browser/NativeMessaging.hpp"
#include "VeskDriveTests/PeerTesting.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using testing::modeOf;

size_t openDescriptors() {
  // Listing the folder opens a descriptor of its own, which is counted too. It is there in each
  // count, so comparing two counts still works.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

bool connects(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = testing::unixAddress(path);
  // The kernel completes the connection from the listener's backlog, so nobody has to accept it.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST(UnixSocket, ListensWithPrivateModes) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::create_directory(dir.path() / "existing");
  ::chmod((dir.path() / "existing").c_str(), 0755);

  const std::string made = (dir.path() / "made/Vesk/chrome.sock").string();
  const std::string kept = (dir.path() / "existing/chrome.sock").string();
  for (const auto& path : {made, kept}) {
    const int fd = UnixSocket::listen(path);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_TRUE(connects(path));
    // Another user can reach neither socket: the folder or the socket itself keeps it out.
    EXPECT_EQ(testing::exitStatus(testing::connectAsNobody(path, false)), 2) << path;
    ::close(fd);
  }
  EXPECT_EQ(modeOf(dir.path() / "made"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "made/Vesk"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "existing"), 0755u);

  // The same user switch and socket succeed once the modes let everyone in.
  const int fd = UnixSocket::listen(kept);
  ::chmod(kept.c_str(), 0666);
  // Shows that the status 2 above came from the modes and not from a failed user switch.
  EXPECT_EQ(testing::exitStatus(testing::connectAsNobody(kept, false)), 0);
  ::close(fd);
}

TEST(UnixSocket, ReplacesWhatAnEarlierRunLeftBehind) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "chrome.sock").string();
  ::close(UnixSocket::listen(path));  // a dead listener's socket file stays
  ASSERT_TRUE(fs::is_socket(path));
  EXPECT_FALSE(connects(path));

  const int fd = UnixSocket::listen(path);
  EXPECT_TRUE(connects(path));
  ::close(fd);

  // A socket file cannot be opened for writing, so it has to go before a plain file can take its
  // place.
  fs::remove(path);
  std::ofstream(path) << "not a socket";
  const int again = UnixSocket::listen(path);
  EXPECT_TRUE(connects(path));
  ::close(again);
}

TEST(UnixSocket, TakesPathsUpTo103BytesAndLeaksNothingOnFailure) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "in the way";
  const auto pathOf = [&](size_t length) {
    std::string path = (dir.path() / "s").string();
    // Pads the file name to the wanted total: a 20-byte start gets 83 more for 103. The start must
    // not be longer than the length asked for, or the subtraction wraps around.
    return path.append(length - path.size(), 's');
  };
  const std::string fits = pathOf(103);
  const int fd = UnixSocket::listen(fits);
  EXPECT_TRUE(connects(fits));
  ::close(fd);

  struct Case {
    std::string path;
    int error;
  };
  const Case failures[] = {
      {pathOf(104), EINVAL},
      {(dir.path() / "file/chrome.sock").string(), ENOTDIR},
  };
  for (const auto& c : failures) {
    const size_t before = openDescriptors();
    try {
      ::close(UnixSocket::listen(c.path));
      ADD_FAILURE() << c.path << " was bound";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error) << c.path;
    }
    // A listen that throws after making its socket must have closed it, or this count would be one
    // higher.
    EXPECT_EQ(openDescriptors(), before) << c.path;
  }
}

}  // namespace
}  // namespace vesk
