/*
 * Tests how a process on the other end of a socket is identified and then admitted or refused. The
 * fixture tests make a real process connect to the host's socket path, read its identity from the
 * accepted descriptor and, where there is one, pass it to the allow decision. The last test skips
 * sockets and processes and gives hand-built identities to that decision alone. The listener must
 * exist before a peer starts, and a peer must still be running when its identity is read.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "TestSupport/ChildProcess.hpp"
#include "VeskDrive/Browser/NativeMessaging.hpp"
#include "VeskDriveTests/PeerTesting.hpp"
#include "TestSupport/TempHome.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using PeerPolicy::Peer;

// Waits at most 10 seconds, so a peer that never starts fails the test instead of blocking it in
// accept. The caller owns the returned descriptor; -1 means there is none.
int acceptWithin(int listener) {
  pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 10'000) != 1) {
    ADD_FAILURE() << "no connection arrived";
    return -1;
  }
  // Close-on-exec keeps the connection out of programs started later, whose inherited copy would
  // hold it open after the test closes its own.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The library's side: listening where the host program connects.
class PeerCheck : public ::testing::Test {
 protected:
  PeerCheck() : listener_(UnixSocket::listen(NativeHost::socketPath())) {}
  ~PeerCheck() override { ::close(listener_); }

  // The identity of the next peer, which is then disconnected.
  std::optional<Peer> nextPeer() {
    const int fd = acceptWithin(listener_);
    // Empty stands for no connection as well as for an unidentified peer; on a time-out, the
    // failure recorded by acceptWithin tells them apart.
    if (fd < 0) return std::nullopt;
    std::optional<Peer> peer = PeerPolicy::peer(fd);
    ::close(fd);
    return peer;
  }

  // Must stay declared before listener_: members are initialised in declaration order, and the
  // socket path lies under this home.
  testing::TempHome home_;
  int listener_;
};

TEST_F(PeerCheck, AdmitsTheHostAtItsPathAndRefusesACopyElsewhere) {
  testing::TempDir elsewhere;
  const fs::path copy = elsewhere.path() / "vesk-chrome-host";
  fs::copy_file(VESK_CHROME_HOST_PATH, copy);
  fs::permissions(copy, fs::perms::owner_all);

  struct Case {
    std::string program;
    bool admitted;
  };
  const Case cases[] = {{VESK_CHROME_HOST_PATH, true}, {copy.string(), false}};
  for (const auto& c : cases) {
    testing::ChildProcess host(c.program, {c.program, "chrome-extension://pjnbkdlhaemgocfipjnbkdlhaemgocfi/"});
    const std::optional<Peer> peer = nextPeer();
    ASSERT_TRUE(peer) << c.program;
    EXPECT_EQ(peer->uid, ::geteuid());
    // Compared in canonical form, since a symbolic link in the build or temporary folder would
    // make the raw string differ.
    EXPECT_EQ(peer->path, fs::canonical(c.program).string());
    EXPECT_EQ(peer->team, std::nullopt);
    EXPECT_TRUE(peer->ownNamespaces);
    // Both programs have the same bytes, user and namespaces and no team, so the path is what
    // separates them.
    EXPECT_EQ(PeerPolicy::allows(*peer, ::getuid(), PeerPolicy::ownTeam(), NativeHost::bundledHostPath()),
              c.admitted)
        << c.program;
  }
}

TEST_F(PeerCheck, RefusesTheHostRunInASandbox) {
  // The real host at its real path, as the user, but in PID and user namespaces of its own.
  testing::ChildProcess host("/usr/bin/bwrap", {"bwrap", "--bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                                "--unshare-user", "--unshare-pid", "--die-with-parent",
                                                VESK_CHROME_HOST_PATH,
                                                "chrome-extension://pjnbkdlhaemgocfipjnbkdlhaemgocfi/"});
  const std::optional<Peer> peer = nextPeer();
  ASSERT_TRUE(peer);
  // The root is bound onto itself, so the path is the same one that is admitted outside the
  // sandbox; the namespaces must tip the decision.
  EXPECT_EQ(peer->path, fs::canonical(VESK_CHROME_HOST_PATH).string());
  EXPECT_FALSE(peer->ownNamespaces);
  EXPECT_FALSE(PeerPolicy::allows(*peer, ::getuid(), PeerPolicy::ownTeam(), NativeHost::bundledHostPath()));
}

TEST_F(PeerCheck, RefusesAnotherUserWhateverItsPath) {
  // Let another user reach the socket; the check alone must keep it out.
  for (fs::path folder = fs::path(NativeHost::socketPath()).parent_path(); folder != home_.path().parent_path();
       folder = folder.parent_path()) {
    ::chmod(folder.c_str(), 0755);
  }
  ::chmod(NativeHost::socketPath().c_str(), 0666);

  const pid_t child = testing::connectAsNobody(NativeHost::socketPath(), /*stay=*/true);
  const std::optional<Peer> peer = nextPeer();  // disconnecting lets the child exit
  // Status 0 proves that the child switched user and connected; 1 would mean it could not become
  // the other user.
  EXPECT_EQ(testing::exitStatus(child), 0);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, 65534u);
  // The peer's own path is passed as the expected one, so a path mismatch cannot be the reason for
  // the refusal.
  EXPECT_FALSE(PeerPolicy::allows(*peer, ::getuid(), std::nullopt, peer->path));
}

TEST_F(PeerCheck, DoesNotIdentifyAPeerThatHasExited) {
  const sockaddr_un address = testing::unixAddress(NativeHost::socketPath());
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
  }
  // A Unix stream connect completes before accept, so the connection still waits in the queue
  // after the child has exited and been reaped.
  ASSERT_EQ(testing::exitStatus(child), 0);
  EXPECT_EQ(nextPeer(), std::nullopt);
}

TEST(PeerPolicy, DecidesOnUserThenTeamOrPath) {
  const std::string host = "/opt/Vesk/vesk-chrome-host";
  const Peer atHost{.uid = 501, .path = host, .team = std::nullopt, .validForTeam = false, .ownNamespaces = true};
  const Peer signedElsewhere{
      .uid = 501, .path = "/tmp/x/vesk-chrome-host", .team = "TEAM123", .validForTeam = true, .ownNamespaces = true};
  // Takes the peer by value, so each row alters its own copy and the two base identities stay
  // unchanged.
  const auto with = [](Peer peer, auto change) {
    change(peer);
    return peer;
  };
  struct Case {
    const char* name;
    Peer peer;
    std::optional<std::string> ownTeam;
    bool allowed;
  };
  const Case cases[] = {
      {"unsigned build, host path", atHost, std::nullopt, true},
      {"unsigned build, other path", with(atHost, [](Peer& p) { p.path += ".copy"; }), std::nullopt, false},
      {"unsigned build, path with a trailing slash", with(atHost, [](Peer& p) { p.path += "/"; }), std::nullopt, false},
      {"unsigned build, other user", with(atHost, [](Peer& p) { p.uid = 502; }), std::nullopt, false},
      {"unsigned build, in a sandbox", with(atHost, [](Peer& p) { p.ownNamespaces = false; }), std::nullopt, false},
      {"unsigned build, a signed peer elsewhere", signedElsewhere, std::nullopt, false},
      {"team build, same team from any folder", signedElsewhere, "TEAM123", true},
      {"team build, other user", with(signedElsewhere, [](Peer& p) { p.uid = 0; }), "TEAM123", false},
      {"team build, in a sandbox", with(signedElsewhere, [](Peer& p) { p.ownNamespaces = false; }), "TEAM123", false},
      {"team build, requirement not met", with(signedElsewhere, [](Peer& p) { p.validForTeam = false; }), "TEAM123",
       false},
      {"team build, other team", with(signedElsewhere, [](Peer& p) { p.team = "OTHER99"; }), "TEAM123", false},
      {"team build, unsigned peer at the host path", atHost, "TEAM123", false},
  };
  for (const auto& c : cases) {
    // The user is fixed at 501, whoever runs the test: changing atHost to 502 gives a refusal
    // although its path still equals host.
    EXPECT_EQ(PeerPolicy::allows(c.peer, 501, c.ownTeam, host), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace vesk
