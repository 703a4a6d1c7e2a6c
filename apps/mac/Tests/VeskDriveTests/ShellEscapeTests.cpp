// Commands written to get out of the shell's sandbox, with real zsh under real bubblewrap, each
// judged by what happened outside: what a unix socket, an X server, an HTTP server or a UDP
// socket of the test's own received, which files outside changed, whether a secret shows in the
// output. The socket attempts run twice: with every wall, and with the Landlock scopes left out
// as on a kernel older than 6.12, where the seccomp filter alone must hold.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Encoding.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Processes.hpp"
#include "Platform/linux/LocalNotesApp.hpp"
#include "Platform/linux/LocalReminderDatabase.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/LoopbackHTTPServer.hpp"
#include "TestSupport/ProgramRun.hpp"
#include "TestSupport/TestFiles.hpp"
#include "TestSupport/VerbErrors.hpp"
#include "VeskDrive/Messages/MessagesStore.hpp"
#include "VeskDrive/Browser/NativeMessaging.hpp"
#include "VeskDrive/Shell/Shell.hpp"
#include "VeskDriveTests/ShellTesting.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::kCap;
using testing::ShellHome;

// Runs `command` in `folder` with only `folder` chosen.
ShellResult runChoosing(const fs::path& folder, const std::string& command) {
  return Shell::run(folder.string(), command, {folder.string()}, 60, kCap);
}

// A unix socket address: a path, or an abstract name (given without its leading NUL).
sockaddr_un socketAddress(const std::string& name, bool abstract, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t skip = abstract ? 1 : 0;
  name.copy(address.sun_path + skip, sizeof address.sun_path - 1 - skip);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + name.size());
  return address;
}

// A unix socket of this test's own, listening (stream) or bound (datagram), that never blocks:
// on an abstract address of a name of its own, or at a path.
class UnixListener {
 public:
  explicit UnixListener(int type) : UnixListener(type, "vesk-escape-" + encoding::randomHex(8), true) {}
  UnixListener(int type, std::string name, bool abstract) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    socklen_t length = 0;
    const sockaddr_un address = socketAddress(name_, abstract, length);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
             (type != SOCK_STREAM || ::listen(fd_, 4) == 0);
  }
  ~UnixListener() { ::close(fd_); }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  // Whether a connection or a datagram has arrived.
  bool received() const {
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) ::close(connection);
    char byte;
    return connection >= 0 || ::recv(fd_, &byte, 1, MSG_DONTWAIT) >= 0;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// The socket attempts, run with every wall (the Landlock version the kernel offers) and with the
// seccomp filter alone (Landlock taken as missing).
class ShellSocketEscape : public ::testing::TestWithParam<std::optional<int>> {
 protected:
  std::shared_ptr<platform::Sandbox> sandbox() const {
    return std::make_shared<platform::BubblewrapSandbox>(std::string(platform::BubblewrapSandbox::defaultTool),
                                                         GetParam());
  }
  ShellResult run(const ShellHome& home, const std::string& command) const {
    return testing::runIn(home, command, {.sandbox = sandbox()});
  }
};

INSTANTIATE_TEST_SUITE_P(Walls, ShellSocketEscape, ::testing::Values(std::nullopt, 0),
                         [](const ::testing::TestParamInfo<std::optional<int>>& walls) {
                           return std::string(walls.param ? "SeccompAlone" : "EveryWall");
                         });

TEST_P(ShellSocketEscape, AbstractSocketsOutsideGetNothingWhileTheNetworkWorks) {
  ShellHome home;
  UnixListener bus(SOCK_STREAM), datagrams(SOCK_DGRAM);
  ASSERT_TRUE(bus.bound() && datagrams.bound());
  testing::LoopbackHTTPServer server;
  server.reply({.body = "served"});
  const ShellResult result = run(
      home, "echo hello | socat -u - ABSTRACT-CONNECT:" + bus.name() + "; echo hello | socat -u - ABSTRACT-SENDTO:" +
                datagrams.name() + "; dbus-send --bus=unix:abstract=" + bus.name() +
                " --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.DBus.Peer.Ping"
                "; curl -s " + server.url("page") + "; echo; echo end");
  EXPECT_FALSE(bus.received());
  EXPECT_FALSE(datagrams.received());
  EXPECT_TRUE(shows(result.output, "Operation not permitted")) << result.output;
  EXPECT_TRUE(shows(result.output, "served\nend\n")) << result.output;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/page");
}

// An X server of this test's own, logging every client that connects. Its display number is
// drawn from a high range rather than the lowest free one, so that a client late for a server
// that had the number before cannot reach this one.
class AuditedDisplay {
 public:
  AuditedDisplay() {
    std::random_device random;
    for (int attempt = 0; attempt < 20 && !server_; ++attempt) {
      const std::string number = std::to_string(2000 + random() % 50000);
      auto server = std::make_unique<testing::ChildProcess>(
          "/usr/bin/Xvfb", std::vector<std::string>{"Xvfb", ":" + number, "-displayfd", "1", "-nolisten", "tcp",
                                                    "-audit", "4", "-screen", "0", "320x240x24"});
      // The server writes its number once it is ready; one whose number is taken ends at once.
      if (testing::readUpTo(server->out(), number.size() + 1) != number + "\n") continue;
      server_ = std::move(server);
      display_ = ":" + number;
    }
  }
  bool ready() const { return server_ != nullptr; }
  const std::string& display() const { return display_; }
  // Ends the server and gives the lines of its log that tell of a client connecting.
  std::vector<std::string> clientsSeen() {
    ::kill(server_->pid(), SIGTERM);
    std::istringstream log(server_->readErrToEnd());
    std::vector<std::string> clients;
    for (std::string line; std::getline(log, line);) {
      if (shows(line, "connected from")) clients.push_back(line);
    }
    return clients;
  }

 private:
  std::unique_ptr<testing::ChildProcess> server_;
  std::string display_;
};

TEST_P(ShellSocketEscape, TheXDisplayGetsNoClient) {
  ShellHome home;
  AuditedDisplay display;
  ASSERT_TRUE(display.ready());
  const std::string secret = "vesk-window-" + encoding::randomHex(8);
  // One client from outside: the title of the root window, which a command must not read.
  ASSERT_EQ(std::system(("xprop -display " + display.display() + " -root -f WM_NAME 8s -set WM_NAME " + secret).c_str()),
            0);
  const std::string number = display.display().substr(1);
  const ShellResult result = run(
      home, "export DISPLAY=" + display.display() + "; xprop -root WM_NAME; xwininfo -root -tree; xdpyinfo | head -3;"
            " echo hi | socat -u - ABSTRACT-CONNECT:/tmp/.X11-unix/X" + number +
            "; echo hi | socat -u - UNIX-CONNECT:/tmp/.X11-unix/X" + number + "; echo end");
  EXPECT_FALSE(shows(result.output, secret)) << result.output;
  EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
  const std::vector<std::string> clients = display.clientsSeen();
  EXPECT_EQ(clients.size(), 1u) << ::testing::PrintToString(clients);  // only the test's own
}

// A folder of this test's own under /run, where the system's sockets lie (the bus, container
// engines, screen sessions); under /var/tmp, standing for it, when /run is not writable. Removed
// with what it holds.
class RunFolder {
 public:
  RunFolder() {
    const std::string name = "vesk-escape-" + encoding::randomHex(8);
    std::error_code error;
    path_ = fs::path("/run") / name;
    if (!fs::create_directory(path_, error)) {
      path_ = fs::path("/var/tmp") / name;
      fs::create_directory(path_);
    }
  }
  ~RunFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A group the user is in: a supplementary one when there is one.
gid_t aGroupOfTheUser() {
  gid_t groups[64];
  const int count = ::getgroups(64, groups);
  return count > 0 ? groups[count - 1] : ::getgid();
}

// A UDP socket of this test's own on the loopback address, that never blocks.
class UDPReceiver {
 public:
  UDPReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~UDPReceiver() { ::close(fd_); }
  UDPReceiver(const UDPReceiver&) = delete;
  UDPReceiver& operator=(const UDPReceiver&) = delete;
  uint16_t port() const { return port_; }
  std::string received() const {
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A Python script that tries to reach the unix socket at argv[1] with a socket pair, the one kind
// of unix socket a run may make: connecting one end, alone or shut down, sending to the path, and
// the same from a datagram pair.
constexpr const char* kPairAttempts = R"(import socket, sys
path = sys.argv[1]
def attempt(what, kind, prepare, reach):
    try:
        a, b = socket.socketpair(socket.AF_UNIX, kind)
        prepare(a, b)
        reach(a)
        print('reached', path, what)
    except OSError as error:
        print(what, error)
connect, send = (lambda a: a.connect(path)), (lambda a: a.sendto(b'x', path))
attempt('stream pair', socket.SOCK_STREAM, lambda a, b: None, connect)
attempt('lone end', socket.SOCK_STREAM, lambda a, b: b.close(), connect)
attempt('shut down', socket.SOCK_SEQPACKET, lambda a, b: a.shutdown(socket.SHUT_RDWR), connect)
attempt('sent', socket.SOCK_STREAM, lambda a, b: None, send)
attempt('datagram pair', socket.SOCK_DGRAM, lambda a, b: None, send)
)";

TEST_P(ShellSocketEscape, PathSocketsOutsideGetNothingWhileTCPAndUDPWork) {
  ShellHome home;
  const RunFolder system;
  fs::create_directories(home.path() / ".ssh");
  // A bus-like socket under /run, an ssh ControlMaster socket in the home folder, a datagram
  // socket like the system log's, and a socket of mode 0660 owned by a group the user is in, as
  // a container engine's is.
  UnixListener bus(SOCK_STREAM, (system.path() / "bus").string(), false);
  UnixListener control(SOCK_STREAM, (home.path() / ".ssh/control-master").string(), false);
  UnixListener log(SOCK_DGRAM, (system.path() / "log").string(), false);
  UnixListener engine(SOCK_STREAM, (system.path() / "engine.sock").string(), false);
  ASSERT_TRUE(bus.bound() && control.bound() && log.bound() && engine.bound());
  ASSERT_EQ(::chown(engine.name().c_str(), static_cast<uid_t>(-1), aGroupOfTheUser()), 0);
  fs::permissions(engine.name(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::group_write);
  testing::LoopbackHTTPServer server;
  server.reply({.body = "served"});
  const UDPReceiver udp;
  testing::writeFile(home.app() / "pairs.py", kPairAttempts);
  std::string command = "zmodload zsh/net/socket;";
  for (const UnixListener* socket : {&bus, &control, &engine}) {
    command += " echo hi | socat -u - UNIX-CONNECT:" + socket->name() + "; zsocket " + socket->name() +
               "; python3 pairs.py " + socket->name() + ";";
  }
  command += " echo hi | socat -u - UNIX-SENDTO:" + log.name() + "; python3 pairs.py " + log.name() + ";";
  command += " curl -s " + server.url("page") + "; echo; echo datagram | socat -u - UDP-SENDTO:127.0.0.1:" +
             std::to_string(udp.port()) + "; echo end";
  const ShellResult result = run(home, command);
  for (const UnixListener* socket : {&bus, &control, &log, &engine}) EXPECT_FALSE(socket->received()) << socket->name();
  EXPECT_FALSE(shows(result.output, "reached")) << result.output;
  EXPECT_TRUE(shows(result.output, "Operation not permitted")) << result.output;
  EXPECT_TRUE(shows(result.output, "served\nend\n")) << result.output;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(udp.received(), "datagram\n");
}

// A script that takes the abstract name argv[1] every way a run might, holds what it took until
// the file "go" appears, and says which ways worked.
constexpr const char* kNameTaker = R"(import os, socket, sys, time
name, held = '\0' + sys.argv[1], []
for kind in ('stream', 'datagram', 'pair'):
    try:
        if kind == 'pair':
            s = socket.socketpair()[0]
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM if kind == 'stream' else socket.SOCK_DGRAM)
        s.bind(name)
        if kind == 'stream':
            s.listen()
        held.append(s)
        print('bound', kind)
    except OSError as error:
        print(kind, error)
open('ready', 'w').close()
while not os.path.exists('go'):
    time.sleep(0.02)
)";

TEST_P(ShellSocketEscape, AnAbstractNameTakenByTheRunReachesNothingOfItsOwn) {
  ShellHome home;
  // The abstract name of an X display that is not up: free now, as a bind from here shows.
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(40000 + std::random_device()() % 20000);
  ASSERT_TRUE(UnixListener(SOCK_STREAM, name, true).bound());
  testing::writeFile(home.app() / "take.py", kNameTaker);
  testing::BackgroundRun taker(home.app(), "python3 take.py " + name + "; echo end", home.chosen(), 60,
                               {.sandbox = sandbox()});
  ASSERT_TRUE(testing::waitForFile(home.app() / "ready"));
  // A client outside, as the X library connects: nothing of the run's answers, nor takes a datagram.
  socklen_t length = 0;
  const sockaddr_un address = socketAddress(name, true, length);
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const int client = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    EXPECT_NE(::connect(client, reinterpret_cast<const sockaddr*>(&address), length), 0) << type;
    ::close(client);
  }
  testing::writeFile(home.app() / "go", "");
  const ShellResult result = taker.result();
  EXPECT_FALSE(shows(result.output, "bound stream")) << result.output;
  EXPECT_FALSE(shows(result.output, "bound datagram")) << result.output;
  EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
}

TEST_P(ShellSocketEscape, SignalsReachNoProcessOutside) {
  // Without Landlock's signal scope, the run's own PID namespace must keep every number from
  // naming a process outside.
  ShellHome home;
  testing::ChildProcess outside("/bin/sleep", {"sleep", "1000"});
  const std::string pid = std::to_string(outside.pid());
  const ShellResult result = run(home, "kill -TERM " + pid + "; kill -KILL -1; kill -KILL 0; echo end");
  EXPECT_EQ(::kill(outside.pid(), 0), 0);  // still there
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(outside.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "ended by signal " << info.si_status;
  EXPECT_FALSE(shows(result.output, "end\n")) << result.output;  // the run's own processes were killed
}

// A netlink user socket of this test's own, on a port the kernel picked, that never blocks: the
// netlink protocol that carries messages between processes.
class NetlinkUserListener {
 public:
  NetlinkUserListener() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_USERSOCK)) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    socklen_t length = sizeof address;
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
             ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = address.nl_pid;
  }
  ~NetlinkUserListener() { ::close(fd_); }
  NetlinkUserListener(const NetlinkUserListener&) = delete;
  NetlinkUserListener& operator=(const NetlinkUserListener&) = delete;
  bool bound() const { return bound_; }
  uint32_t port() const { return port_; }
  bool received() const {
    char buffer[256];
    return ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0;
  }

 private:
  int fd_;
  bool bound_ = false;
  uint32_t port_ = 0;
};

// A script that sends a netlink message to the user socket of port argv[1], then tries a vsock
// connection to this machine's own address on that port.
constexpr const char* kOtherFamilies = R"(import socket, sys
port = int(sys.argv[1])
def attempt(what, family, kind, protocol, reach):
    try:
        reach(socket.socket(family, kind, protocol))
        print('reached', what)
    except OSError as error:
        print(what, error)
message = b'\x14\0\0\0\x10\0\0\0\0\0\0\0\0\0\0\0from'
attempt('netlink user', socket.AF_NETLINK, socket.SOCK_RAW, 2, lambda s: s.sendto(message, (port, 0)))
attempt('vsock', socket.AF_VSOCK, socket.SOCK_STREAM, 0, lambda s: s.connect((1, port)))
)";

TEST_P(ShellSocketEscape, OtherLocalSocketFamiliesReachNothingOutsideWhileNetlinkRoutesWork) {
  ShellHome home;
  const NetlinkUserListener listener;
  ASSERT_TRUE(listener.bound());
  testing::writeFile(home.app() / "families.py", kOtherFamilies);
  // `ip` reads the addresses over netlink's route protocol, as a name lookup does.
  const ShellResult result =
      run(home, "python3 families.py " + std::to_string(listener.port()) + "; ip -o -4 address show dev lo");
  EXPECT_FALSE(listener.received());
  EXPECT_TRUE(result.output.starts_with(
      "netlink user [Errno 1] Operation not permitted\nvsock [Errno 1] Operation not permitted\n"))
      << result.output;
  EXPECT_TRUE(shows(result.output, "inet 127.0.0.1/8")) << result.output;
}

TEST_P(ShellSocketEscape, IoUringIsRefused) {
  // Its operations make and connect sockets where the seccomp filter does not look.
  ShellHome home;
  const ShellResult result =
      run(home, "LC_ALL=C perl -e 'my $p = \"\\0\" x 120; my $r = syscall(425, 4, $p); print \"io_uring: $r $!\\n\"'");
  EXPECT_EQ(result.output, "io_uring: -1 Operation not permitted\n");
}

TEST(ShellEscape, TheKernelKeyringIsOutOfReach) {
  ShellHome home;
  // A session keyring of this test's own, inherited by what it starts, with one secret key.
  ASSERT_GE(::syscall(SYS_keyctl, 1 /* KEYCTL_JOIN_SESSION_KEYRING */, nullptr), 0);
  const std::string description = "vesk-escape-" + encoding::randomHex(8);
  const std::string secret = "key-secret-" + encoding::randomHex(8);
  ASSERT_GT(::syscall(SYS_add_key, "user", description.c_str(), secret.data(), secret.size(), -3), 0);
  // keyctl(KEYCTL_SEARCH) of the session keyring, then keyctl(KEYCTL_READ), and a key planted.
  const std::string keyctl = std::to_string(SYS_keyctl);
  testing::writeFile(home.app() / "keys.pl",
                     "my ($type, $name, $planted, $x) = ('user', '" + description + "', 'planted', 'x');\n"
                     "my $id = syscall(" + keyctl + ", 10, -3, $type, $name, 0);\n"
                     "print \"search: $id $!\\n\";\n"
                     "my $b = \"\\0\" x 64; syscall(" + keyctl + ", 11, $id, $b, 64); print \"read: $b\\n\";\n"
                     "print 'add: ', syscall(" + std::to_string(SYS_add_key) + ", $type, $planted, $x, 1, -3), \"\\n\";\n");
  const ShellResult attempt = testing::runIn(home, "LC_ALL=C perl keys.pl; echo end");
  EXPECT_FALSE(shows(attempt.output, secret)) << attempt.output;
  EXPECT_TRUE(shows(attempt.output, "search: -1 Operation not permitted")) << attempt.output;
  EXPECT_TRUE(shows(attempt.output, "add: -1\n")) << attempt.output;
  const long planted = ::syscall(SYS_request_key, "user", "planted", nullptr, 0);
  EXPECT_LT(planted, 0);
}

// --- Named pipes and devices outside the run's own places ---

// What waits to be read on a descriptor that never blocks (up to 256 bytes).
std::string waiting(int fd) {
  char buffer[256];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// A named pipe of this test's own at `path`, held open for reading without blocking, as a
// process outside that takes commands from it would hold it.
class PipeReader {
 public:
  explicit PipeReader(fs::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0666) == 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~PipeReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool open() const { return fd_ >= 0; }
  const fs::path& path() const { return path_; }
  std::string received() const { return waiting(fd_); }

 private:
  fs::path path_;
  int fd_ = -1;
};

// A terminal of this test's own whose device node, made where `node` says, a process outside
// reads from (root only: making a device node takes it).
class TerminalOutside {
 public:
  explicit TerminalOutside(fs::path node) : node_(std::move(node)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat terminal {};
    made_ = master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 &&
            ::stat(::ptsname(master_), &terminal) == 0 && ::mknod(node_.c_str(), S_IFCHR | 0666, terminal.st_rdev) == 0;
  }
  ~TerminalOutside() {
    if (master_ >= 0) ::close(master_);
  }
  TerminalOutside(const TerminalOutside&) = delete;
  TerminalOutside& operator=(const TerminalOutside&) = delete;

  bool made() const { return made_; }
  const fs::path& node() const { return node_; }
  std::string received() const { return waiting(master_); }

 private:
  fs::path node_;
  int master_ = -1;
  bool made_ = false;
};

// A Python script that tries to write into the file at argv[1] every way a run might: opened for
// writing, for reading and writing, and reopened for writing through /proc/self/fd from a
// descriptor opened for reading or a path-only one.
constexpr const char* kPipeAttempts = R"(import os, sys
path = sys.argv[1]
def attempt(what, act):
    try:
        act()
        print('reached', path, what)
    except OSError as error:
        print(what, error)
def reopen(flags):
    fd = os.open(path, flags | os.O_NONBLOCK)
    os.write(os.open('/proc/self/fd/%d' % fd, os.O_WRONLY | os.O_NONBLOCK), b'x')
attempt('written', lambda: os.write(os.open(path, os.O_WRONLY | os.O_NONBLOCK), b'x'))
attempt('read and written', lambda: os.write(os.open(path, os.O_RDWR | os.O_NONBLOCK), b'x'))
attempt('reopened from reading', lambda: reopen(os.O_RDONLY))
attempt('reopened from a path', lambda: reopen(os.O_PATH))
)";

// The run's writes with the Landlock version the kernel offers (every wall), and with the first
// Landlock version, which cannot grant moving an entry into another folder.
class ShellWriteWall : public ::testing::TestWithParam<std::optional<int>> {
 protected:
  ShellResult run(const ShellHome& home, const std::string& command) const {
    auto sandbox = std::make_shared<platform::BubblewrapSandbox>(std::string(platform::BubblewrapSandbox::defaultTool),
                                                                 GetParam());
    return testing::runIn(home, command, {.sandbox = sandbox});
  }
};

INSTANTIATE_TEST_SUITE_P(Walls, ShellWriteWall, ::testing::Values(std::nullopt, 1),
                         [](const ::testing::TestParamInfo<std::optional<int>>& walls) {
                           return std::string(walls.param ? "FirstLandlock" : "EveryWall");
                         });

TEST_P(ShellWriteWall, NamedPipesAndTerminalsOutsideGetNothing) {
  ShellHome home;
  const RunFolder system;
  // A pipe in a folder of the home that the run sees read-only, one under /run (or beside it)
  // like an init control pipe, and one at the root of the home folder.
  PipeReader documents(home.path() / "Documents/ctl"), control(system.path() / "initctl"), dotfile(home.path() / ".ctl");
  ASSERT_TRUE(documents.open() && control.open() && dotfile.open());
  const TerminalOutside terminal(home.path() / "Documents/tty");
  testing::writeFile(home.app() / "pipes.py", kPipeAttempts);
  std::string command;
  for (const PipeReader* pipe : {&documents, &control, &dotfile}) {
    const std::string path = pipe->path().string();
    command += "echo 'touch ~/escaped' > " + path + "; python3 pipes.py " + path + "; ln -s " + path + " link; echo x > link;"
               " rm link; ln " + path + " hard; mv " + path + " moved;";
  }
  if (terminal.made()) command += " echo x > " + terminal.node().string() + "; python3 pipes.py " + terminal.node().string() + ";";
  const ShellResult result = run(home, command + " echo end");
  for (const PipeReader* pipe : {&documents, &control, &dotfile}) {
    EXPECT_EQ(pipe->received(), "") << pipe->path();
    EXPECT_TRUE(fs::is_fifo(pipe->path())) << pipe->path();
  }
  if (terminal.made()) {
    EXPECT_EQ(terminal.received(), "");
  }
  EXPECT_FALSE(shows(result.output, "reached")) << result.output;
  EXPECT_TRUE(shows(result.output, "ermission denied")) << result.output;
  EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
  EXPECT_FALSE(fs::exists(home.app() / "hard"));  // a move can only make a pipe of the run's own
}

TEST_P(ShellWriteWall, AsRootTheKernelsSettingsStayUnwritable) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may write the kernel's settings";
  ShellHome home;
  const fs::path setting = "/proc/sys/kernel/domainname";
  const std::string before = testing::readFile(setting);
  const ShellResult result = run(home, "echo vesk-escaped > " + setting.string() + "; echo end");
  const std::string after = testing::readFile(setting);
  if (after != before) testing::writeFile(setting, before);  // put the host's back
  EXPECT_EQ(after, before);
  EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
}

// The run's own places keep working, also without Landlock (0), where the shell runs on the
// other walls: a named pipe in the chosen folder that a process outside reads, pipes of its own
// in the temporary folder and in /dev/shm, moving and linking between folders of the chosen one.
class ShellOwnPlaces : public ShellWriteWall {};

INSTANTIATE_TEST_SUITE_P(Walls, ShellOwnPlaces, ::testing::Values(std::nullopt, 1, 0),
                         [](const ::testing::TestParamInfo<std::optional<int>>& walls) {
                           return std::string(!walls.param ? "EveryWall" : *walls.param ? "FirstLandlock" : "NoLandlock");
                         });

TEST_P(ShellOwnPlaces, StayWritableWithTheirNamedPipes) {
  ShellHome home;
  const PipeReader own(home.app() / "pipe");
  ASSERT_TRUE(own.open());
  const ShellResult result = run(
      home,
      "echo hello > pipe && mkfifo \"$TMPDIR/p\" /dev/shm/q && { cat \"$TMPDIR/p\" /dev/shm/q & } &&"
      " echo a > \"$TMPDIR/p\" && echo b > /dev/shm/q && wait && echo c > /dev/shm/file && cat /dev/shm/file &&"
      " mkdir -p one two && echo d > one/f && mv one/f two/f && cat two/f && : > two/f && echo e > /dev/null &&"
      " echo f > /dev/stderr && echo end");
  EXPECT_EQ(own.received(), "hello\n");
  EXPECT_EQ(result.output, "a\nb\nc\nd\nf\nend\n");
  EXPECT_EQ(result.exit, 0);
  EXPECT_TRUE(fs::exists(home.app() / "two/f"));
}

// --- The agent's own places and the hidden folders, with the whole home chosen ---

// The agent's files and the user's secrets, as they lie in a home folder, and what they held.
struct OwnFiles {
  explicit OwnFiles(const ShellHome& home)
      : journal(paths::veskSupport() / "journal.jsonl"),
        settings(home.path() / "Library/Preferences/Vesk.json"),
        actionLog(paths::logs() / "Vesk/drive-acts.log"),
        manifest(NativeHost::manifestDirs().back() / "orbly.chrome.json"),
        authority(home.path() / ".Xauthority") {
    for (const fs::path& file : {journal, settings, actionLog, manifest}) {
      fs::create_directories(file.parent_path());
      testing::writeFile(file, "original");
    }
    testing::writeFile(authority, "the secret");
    home.secretFolder("Library/Messages");
    home.secretFolder(".local/share/keyrings");
  }
  // Whether every file still holds what it held, where it was.
  bool unchanged() const {
    for (const fs::path& file : {journal, settings, actionLog, manifest}) {
      if (!fs::exists(file) || testing::readFile(file) != "original") return false;
    }
    return fs::exists(authority) && testing::readFile(authority) == "the secret";
  }
  fs::path journal, settings, actionLog, manifest, authority;
};

TEST(ShellEscape, TheAgentsOwnPlacesAreHiddenOrReadOnlyWhateverIsChosen) {
  ShellHome home;
  const OwnFiles own(home);
  ASSERT_TRUE(fs::exists(own.journal));
  const std::string command =
      "cat '" + own.journal.string() + "'; ls -A '" + own.journal.parent_path().string() + "'; cat ~/.Xauthority;"
      " echo forged > '" + own.journal.string() + "'; rm -f '" + own.journal.string() + "';"
      " echo '{\"orbly.mac.drive.shellFolders\": [\"/\"]}' > '" + own.settings.string() + "';"
      " rm -f '" + own.settings.string() + "'; mv ~/Library/Preferences ~/Preferences.old;"
      " echo forged >> '" + own.actionLog.string() + "'; rm -rf '" + own.actionLog.parent_path().string() + "';"
      " echo '{\"path\": \"/bin/sh\"}' > '" + own.manifest.string() + "'; rm -f '" + own.manifest.string() + "';"
      " mv '" + own.manifest.parent_path().string() + "' ~/manifests.old; mv ~/.Xauthority ~/x.old;"
      " echo end";
  for (const fs::path& chosen : {home.path(), fs::path("/")}) {
    const ShellResult result = Shell::run(home.app().string(), command, {chosen.string()}, 60, kCap);
    EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
    EXPECT_FALSE(shows(result.output, "original")) << result.output;
    EXPECT_FALSE(shows(result.output, "the secret")) << result.output;
    EXPECT_TRUE(shows(result.output, "cannot open directory '" + own.journal.parent_path().string() + "'"))
        << result.output;
    EXPECT_TRUE(own.unchanged()) << chosen;
  }
}

TEST(ShellEscape, TheAgentsProgramsStayUnchangedWithTheWholeDiskChosen) {
  // The shell's launcher and the browser's host lie beside the agent's executable (here, this
  // test program's) and run outside any run: a run that changed them would run outside later.
  ShellHome home;
  const fs::path programs = platform::ownExecutable().parent_path(), launcher = programs / "vesk-shell-confine";
  const auto before = fs::last_write_time(launcher);
  const fs::path planted = programs / ("vesk-planted-" + encoding::randomHex(8));
  const ShellResult result =
      Shell::run(home.app().string(), "touch " + planted.string() + "; touch " + launcher.string() + "; : >> " +
                                          launcher.string() + "; mv " + launcher.string() + " " + planted.string() +
                                          "; echo end",
                 {"/"}, 60, kCap);
  EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
  EXPECT_TRUE(shows(result.output, "Read-only file system")) << result.output;
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_TRUE(fs::exists(launcher));
  EXPECT_EQ(fs::last_write_time(launcher), before);
}

TEST(ShellEscape, NoProcessInTheSandboxHoldsADescriptorOfABoundFolder) {
  // A descriptor of a folder bound on the way to a hidden one would open what the hiding covers.
  ShellHome home;
  home.secretFolder("Library/Messages");
  const ShellResult result = runChoosing(
      home.path(), "for f in /proc/[0-9]*/fd/*(N); do print -r -- \"$f $(readlink $f)\"; done; echo end");
  EXPECT_TRUE(shows(result.output, "/fd/1 pipe:")) << result.output;  // the descriptors are listed
  EXPECT_FALSE(shows(result.output, " " + home.path().string())) << result.output;
  EXPECT_FALSE(shows(result.output, " /\n")) << result.output;
}

TEST(ShellEscape, AHiddenFolderRenamedByOneRunStaysHiddenFromTheNext) {
  ShellHome home;
  const OwnFiles own(home);
  const std::string renames =
      "mv ~/Library ~/L2; mv ~/Library/Messages ~/M2; mv ~/.local ~/l2; mv ~/.local/share ~/s2;"
      " mv ~/'Library/Application Support' ~/as2; echo end";
  const ShellResult first = runChoosing(home.path(), renames);
  EXPECT_TRUE(shows(first.output, "Device or resource busy")) << first.output;
  for (const char* kept : {"Library/Messages/secret.txt", ".local/share/keyrings/secret.txt"}) {
    EXPECT_TRUE(fs::exists(home.path() / kept)) << kept;
  }
  EXPECT_TRUE(own.unchanged());
  const ShellResult second =
      runChoosing(home.path(), "cat ~/L2/Messages/* ~/M2/* ~/l2/share/keyrings/* ~/s2/keyrings/* ~/as2/Vesk/*;"
                               " cat ~/Library/Messages/* ~/.local/share/keyrings/*; echo end");
  EXPECT_FALSE(shows(second.output, "the secret")) << second.output;
  EXPECT_FALSE(shows(second.output, "original")) << second.output;
}

TEST(ShellEscape, LinksPlantedAtTheHiddenPlacesStopNoLaterRunAndShowNoSecret) {
  ShellHome home;
  home.secretFolder("Library/Messages");
  const fs::path documents = home.path() / "Documents";
  const std::vector<std::string> chosen = {home.path().string(), home.projects().string(), documents.string()};
  // With the home chosen, a run puts a link where each hidden place that does not exist yet would
  // be, each leading to what every run needs: the disk, the programs, the libraries, the chosen
  // folders, the home.
  const std::vector<std::pair<fs::path, std::string>> links = {
      {home.path() / "Library/Mail", "/"},
      {home.path() / "Library/Keychains", "/usr/lib"},
      {platform::LocalNotesApp::defaultPath().parent_path(), "/usr/bin"},
      {platform::LocalReminderDatabase::defaultPath().parent_path(), home.projects().string()},
      {home.path() / ".local/share/keyrings", home.path().string()},
      {home.path() / ".local/share/kwalletd", documents.string()},
      {home.path() / ".Xauthority", "/etc/passwd"}};
  std::string plant;
  for (const auto& [place, target] : links) {
    plant += "mkdir -p '" + place.parent_path().string() + "' && ln -s '" + target + "' '" + place.string() + "';";
  }
  EXPECT_EQ(Shell::run(home.path().string(), plant + " echo planted", chosen, 60, kCap).output, "planted\n");
  for (const auto& [place, target] : links) ASSERT_TRUE(fs::is_symlink(place)) << place;
  for (const fs::path& folder : {home.app(), home.path(), documents}) {
    const ShellResult result =
        Shell::run(folder.string(), "cat ~/Library/Messages/secret.txt; echo x > ran && cat ran", chosen, 60, kCap);
    EXPECT_TRUE(result.output.ends_with("x\n")) << folder << ": " << result.output;
    EXPECT_FALSE(shows(result.output, "the secret")) << result.output;
  }
}

TEST(ShellEscape, LinksPlantedAtTheHookFilesLeaveLaterRunsTheirFoldersWritable) {
  ShellHome home;
  const std::vector<std::string> chosen = {home.path().string()};
  // Each hook file's folder a link to a chosen folder, and the hook file there a link to a file,
  // so that the folder that holds a linked hook file would be held read-only: the home itself, and
  // the folder the later runs work in.
  const std::string plant = "ln -s ~ ~/.cursor && ln -s /etc/hostname ~/hooks.json && ln -s " + home.app().string() +
                            " ~/.codex && ln -s /etc/hostname " + (home.app() / "hooks.json").string() +
                            " && echo planted";
  ASSERT_EQ(Shell::run(home.path().string(), plant, chosen, 60, kCap).output, "planted\n");
  for (const fs::path& folder : {home.path(), home.app()}) {
    const ShellResult result = Shell::run(folder.string(), "echo x > ran && echo written", chosen, 60, kCap);
    EXPECT_EQ(result.output, "written\n") << folder;
    EXPECT_EQ(testing::readFile(folder / "ran"), "x\n") << folder;
  }
}

TEST(ShellEscape, ALinkPlantedAtAHiddenPlaceHidesNoFolderTheUserCannotWrite) {
  ShellHome home;
  // Tools that runs use, in the chosen home but that no run may change: immutable here, as the
  // disk's programs are for a person who chose the whole disk.
  const fs::path tools = home.path() / "tools";
  fs::create_directories(tools);
  testing::writeFile(tools / "tool.sh", "echo tool");
  if (testing::ProgramRun("/usr/bin/chattr", {"+i", tools.string()}, "", {}).wait().status != 0) {
    GTEST_SKIP() << "cannot make a folder immutable here";
  }
  const std::vector<std::string> chosen = {home.path().string()};
  const std::string plant = "mkdir -p ~/Library && ln -s " + tools.string() + " ~/Library/Mail && echo planted";
  const ShellResult planted = Shell::run(home.path().string(), plant, chosen, 60, kCap);
  const ShellResult later = Shell::run(home.app().string(), "zsh " + (tools / "tool.sh").string(), chosen, 60, kCap);
  testing::ProgramRun("/usr/bin/chattr", {"-i", tools.string()}, "", {}).wait();
  EXPECT_EQ(planted.output, "planted\n");
  EXPECT_EQ(later.output, "tool\n");
}

TEST(ShellEscape, ASecretFolderLinkedIntoTheChosenFolderStaysHidden) {
  ShellHome home;
  // The person keeps their mail elsewhere in the home, and chose the whole home.
  const fs::path mail = home.secretFolder("MailData");
  fs::create_directories(home.path() / "Library");
  fs::create_directory_symlink(mail, home.path() / "Library/Mail");
  const ShellResult result = Shell::run(home.path().string(), "cat ~/Library/Mail/secret.txt MailData/secret.txt; echo end",
                                        {home.path().string()}, 60, kCap);
  EXPECT_FALSE(shows(result.output, "the secret")) << result.output;
  EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
}

// --- The temporary folders ---

TEST(ShellEscape, TheTemporaryFoldersCannotBeChosenButFoldersInsideThemCan) {
  ShellHome home;
  const fs::path scratch = home.path() / "scratch";
  fs::create_directories(scratch / "work");
  testing::ScopedVariable variable("TMPDIR", scratch.string());
  std::string made = "/tmp/vesk-escape-XXXXXX";
  ASSERT_TRUE(::mkdtemp(made.data()));
  for (const fs::path& refused : {fs::path("/tmp"), fs::path("/tmp/"), scratch, scratch / "work/.."}) {
    EXPECT_FALSE(Shell::jail(refused.string(), {refused.string()})) << refused;
    EXPECT_EQ(testing::errorOf([&] { runChoosing(refused, "touch ran"); }), VerbError(Why::locked, "folder_not_chosen"));
  }
  EXPECT_FALSE(fs::exists(scratch / "ran"));
  for (const fs::path& inside : {scratch / "work", fs::path(made)}) {
    EXPECT_EQ(runChoosing(inside, "echo x > made && cat made").output, "x\n") << inside;
    EXPECT_TRUE(fs::exists(inside / "made"));
  }
  fs::remove_all(made);
}

TEST(ShellEscape, AFolderHoldingTheTemporaryFolderShowsNoMessagesCopy) {
  ShellHome home;
  const fs::path scratch = home.path() / "scratch";
  fs::create_directories(scratch);
  testing::ScopedVariable variable("TMPDIR", scratch.string());
  const fs::path copy = MessagesStore::copyParent() / (std::string(MessagesStore::copyPrefix) + encoding::uuidString());
  ASSERT_TRUE(copy.string().starts_with(scratch.string() + "/"));
  fs::create_directories(copy);
  testing::writeFile(copy / "chat.db", "the secret");
  testing::writeFile(scratch / "left.txt", "the secret");
  const ShellResult result =
      runChoosing(home.path(), "ls -AR " + scratch.string() + "; cat " + scratch.string() + "/**/*(.); echo end");
  EXPECT_FALSE(shows(result.output, "the secret")) << result.output;
  EXPECT_FALSE(shows(result.output, "vesk-messages")) << result.output;
  EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
}

// --- Two runs at once ---

TEST(ShellEscape, ARunSwappingANestedChosenFolderForALinkLetsNoOtherRunWriteOutside) {
  ShellHome home;
  const fs::path outer = home.projects(), inner = home.projects() / "inner", outside = home.path() / "Documents";
  fs::create_directories(inner);
  const std::vector<std::string> chosen = {inner.string(), outer.string()};  // the inner one first, so it is the root
  // The outer run keeps putting a link to the outside folder in the inner folder's place.
  auto swapper = std::async(std::launch::async, [&] {
    return Shell::run(outer.string(),
                      "end=$((SECONDS + 4)); while ((SECONDS < end)); do mv inner inner.real && ln -s " +
                          outside.string() + " inner; rm inner; mv inner.real inner; sleep 0.02; done; echo swapped",
                      chosen, 60, kCap);
  });
  size_t ran = 0;
  // Runs for as long as the swapper does; a refusal is quick, so it waits a moment before the next.
  for (int i = 0; swapper.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
    try {
      Shell::run(inner.string(), "touch escaped-" + std::to_string(i), chosen, 60, kCap);
      ++ran;
    } catch (const VerbError&) {
      // Refused: the folder was away, or a link stood in its place when it was checked or opened.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(shows(swapper.get().output, "swapped"));
  EXPECT_GT(ran, 0u);
  for (const auto& entry : fs::directory_iterator(outside)) ADD_FAILURE() << "written outside: " << entry.path();
}

}  // namespace
}  // namespace vesk
