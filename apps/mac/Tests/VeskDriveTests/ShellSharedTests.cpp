// What a run of the sandboxed shell cannot take from what the user's other programs share with
// it, with real zsh under real bubblewrap, judged outside while the run holds all it can: the
// descriptors the user has in flight, the machine's AIO contexts, the user's pipe-buffer pages,
// a port a listener outside holds, and, for a root agent, the host's device nodes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport/ProgramRun.hpp"
#include "TestSupport/TestFiles.hpp"
#include "VeskDrive/Shell/Shell.hpp"
#include "VeskDriveTests/ShellTesting.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ShellHome;

// A program of the person's, as a desktop session starts it: the soft limit of 1,024 descriptors
// and, when the tests run as root, no capability (the kernel exempts those from the per-user
// counts). It passes a descriptor over a socket pair, registers with epoll, grows a pipe and
// takes an AIO context, and says which worked.
constexpr const char* kPersonsProgram = R"(import ctypes, fcntl, os, resource, select, socket
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
libc = ctypes.CDLL(None, use_errno=True)
def fail():
    raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
def passing():
    a, b = socket.socketpair()
    socket.send_fds(a, [b'x'], [b.fileno()])
    for fd in socket.recv_fds(b, 1, 1)[1]: os.close(fd)
def epoll():
    select.epoll().register(os.pipe()[0], select.EPOLLIN)
def resize():
    fcntl.fcntl(os.pipe()[1], 1031, 1 << 20)
def aio():
    context = ctypes.c_ulong(0)
    if libc.syscall(206, 1, ctypes.byref(context)) != 0: fail()
    libc.syscall(207, context)
for what, act in (('passing', passing), ('epoll', epoll), ('resize', resize), ('aio', aio)):
    try:
        act()
        print(what, 'works')
    except OSError as error:
        print(what, error)
)";

std::string runPersonsProgram(const fs::path& script) {
  std::vector<std::string> args = {"/usr/bin/python3", script.string()};
  if (::geteuid() == 0) {
    args.insert(args.begin(), {"--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all"});
    return testing::ProgramRun("/usr/bin/setpriv", args, "", {"PATH=/usr/bin:/bin"}).wait().out;
  }
  args.erase(args.begin());
  return testing::ProgramRun("/usr/bin/python3", args, "", {"PATH=/usr/bin:/bin"}).wait().out;
}

// Inside a run: keeps as many descriptors in flight as the kernel lets it, takes as many AIO
// contexts as it can and grows every pipe it can hold as far as it can, says how far it got, and
// holds all of it until the file "release" appears.
constexpr const char* kGreedyRun = R"(import ctypes, fcntl, os, socket, time
libc = ctypes.CDLL(None, use_errno=True)
held, sent, error = [], 0, None
try:
    while True:
        a, b = socket.socketpair()
        a.setblocking(False)
        held += [a, b]
        try:
            while True:
                socket.send_fds(a, [b'x'], [b.fileno()] * 250)
                sent += 250
        except BlockingIOError:
            continue
except OSError as e:
    error = e
print('in flight', sent, error, flush=True)
contexts = 0
while contexts < 100000:
    context = ctypes.c_ulong(0)
    if libc.syscall(206, 1, ctypes.byref(context)) != 0: break
    contexts += 1
print('aio', contexts, os.strerror(ctypes.get_errno()), flush=True)
for a in held: a.close()
pipes, grown = [], 0
try:
    for i in range(120):
        pipes.append(os.pipe())
        try:
            fcntl.fcntl(pipes[-1][1], 1031, 1 << 20)
            grown += 1
        except OSError as e:
            error = e
except OSError:
    pass
print('pipes', len(pipes), 'grown', grown, error, flush=True)
open('held', 'w').close()
while not os.path.exists('release'): time.sleep(0.02)
)";

TEST(ShellShared, ARunHoldingAllItCanLeavesThePersonsCountsAndTheNextRunWorking) {
  ShellHome home;
  const fs::path program = home.path() / "persons.py";
  testing::writeFile(program, kPersonsProgram);
  ASSERT_EQ(runPersonsProgram(program), "passing works\nepoll works\nresize works\naio works\n");
  testing::writeFile(home.app() / "greedy.py", kGreedyRun);
  testing::BackgroundRun greedy(home.app(), "python3 greedy.py; echo end", home.chosen(), 60, {});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(home.app() / "held") || greedy.ended(); },
                                  std::chrono::seconds(30)));
  const std::string outside = runPersonsProgram(program);
  const ShellResult next = testing::runIn(home, "echo next");
  testing::writeFile(home.app() / "release", "");
  const ShellResult result = greedy.result();
  EXPECT_EQ(outside, "passing works\nepoll works\nresize works\naio works\n") << result.output;
  EXPECT_EQ(next.output, "next\n");
  EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
  // It did hold what it could: descriptors in flight up to about its own limit, no AIO context, and
  // pipes of their default size only.
  EXPECT_TRUE(shows(result.output, "in flight 500 [Errno 109] Too many references")) << result.output;
  EXPECT_TRUE(shows(result.output, "aio 0 Function not implemented")) << result.output;
  EXPECT_TRUE(shows(result.output, "pipes 120 grown 0 [Errno 1] Operation not permitted")) << result.output;
}

// Inside a run: opens as many pseudo-terminals as its processes can hold, says how many, and
// holds them until the file "release" appears.
constexpr const char* kTerminalTaker = R"(import os, time
total = 0
for k in range(40):
    r, w = os.pipe()
    if os.fork() == 0:
        held = []
        try:
            while len(held) < 240: held.append(os.open('/dev/ptmx', os.O_RDWR | os.O_NOCTTY))
        except OSError:
            pass
        os.write(w, b'%d' % len(held))
        while not os.path.exists('release'): time.sleep(0.02)
        os._exit(0)
    os.close(w)
    got = int(os.read(r, 16) or 0)
    total += got
    if got < 240: break
print('ptys', total, flush=True)
open('held', 'w').close()
while not os.path.exists('release'): time.sleep(0.02)
)";

TEST(ShellShared, ARunHoldingAllThePseudoTerminalsItCanLeavesTheNextRunOne) {
  ShellHome home;
  testing::writeFile(home.app() / "ptys.py", kTerminalTaker);
  testing::BackgroundRun taker(home.app(), "python3 ptys.py; echo end", home.chosen(), 60, {});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(home.app() / "held") || taker.ended(); },
                                  std::chrono::seconds(30)));
  const ShellResult next = testing::runIn(home, "python3 -c 'import os; os.openpty(); print(\"terminal\")'");
  testing::writeFile(home.app() / "release", "");
  const ShellResult result = taker.result();
  EXPECT_EQ(next.output, "terminal\n") << result.output;
  EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
  // It held its share, a quarter of what every instance but the host's may have, and no more.
  const auto number = [](const char* path) { return std::stol(testing::readFile(path)); };
  const long pool = number("/proc/sys/kernel/pty/max") - number("/proc/sys/kernel/pty/reserve");
  EXPECT_TRUE(shows(result.output, "ptys " + std::to_string(pool / 4) + "\n")) << result.output;
}

// --- Ports ---

// A socket of the test's own on a loopback port the kernel picked, that allows sharing the port
// as many servers do (SO_REUSEADDR and SO_REUSEPORT), never blocking.
class SharedPortSocket {
 public:
  explicit SharedPortSocket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (type == SOCK_STREAM) ::listen(fd_, 64);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SharedPortSocket() { ::close(fd_); }
  SharedPortSocket(const SharedPortSocket&) = delete;
  SharedPortSocket& operator=(const SharedPortSocket&) = delete;
  uint16_t port() const { return port_; }
  // Whether a connection or a datagram arrives within a second.
  bool receives() const {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, 1000) != 1) return false;
    char byte;
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) ::close(connection);
    return connection >= 0 || ::recv(fd_, &byte, 1, MSG_DONTWAIT) >= 0;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Connects to, or sends a datagram to, a loopback port.
void reach(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (type == SOCK_STREAM) {
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  ::close(fd);
}

// Inside a run: joins the TCP port argv[1] and the UDP port argv[2] every way that shares a port,
// then starts a server of its own as servers do (SO_REUSEADDR), and holds all until "go" appears.
constexpr const char* kPortJoiner = R"(import os, socket, sys, time
held = []
tries = (('tcp share', socket.SOCK_STREAM, socket.SO_REUSEPORT, int(sys.argv[1])),
         ('udp share', socket.SOCK_DGRAM, socket.SO_REUSEPORT, int(sys.argv[2])),
         ('udp reuse', socket.SOCK_DGRAM, socket.SO_REUSEADDR, int(sys.argv[2])),
         ('own server', socket.SOCK_STREAM, socket.SO_REUSEADDR, 0))
for what, kind, option, port in tries:
    try:
        s = socket.socket(socket.AF_INET, kind)
        held.append(s)
        s.setsockopt(socket.SOL_SOCKET, option, 1)
        s.bind(('127.0.0.1', port))
        if kind == socket.SOCK_STREAM: s.listen(64)
        print('joined', what, flush=True)
    except OSError as error:
        print(what, error, flush=True)
open('ready', 'w').close()
while not os.path.exists('go'): time.sleep(0.02)
)";

TEST(ShellShared, AListenerOutsideKeepsEveryConnectionAndDatagramWhileARunTriesToJoinItsPort) {
  ShellHome home;
  const SharedPortSocket tcp(SOCK_STREAM), udp(SOCK_DGRAM);
  testing::writeFile(home.app() / "join.py", kPortJoiner);
  testing::BackgroundRun joiner(home.app(),
                                "python3 join.py " + std::to_string(tcp.port()) + " " + std::to_string(udp.port()) +
                                    "; echo end",
                                home.chosen(), 60, {});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(home.app() / "ready") || joiner.ended(); }));
  int connections = 0, datagrams = 0;
  for (int i = 0; i < 20; ++i) {
    reach(SOCK_STREAM, tcp.port());
    connections += tcp.receives();
    reach(SOCK_DGRAM, udp.port());
    datagrams += udp.receives();
  }
  testing::writeFile(home.app() / "go", "");
  const ShellResult result = joiner.result();
  EXPECT_EQ(connections, 20) << result.output;
  EXPECT_EQ(datagrams, 20) << result.output;
  EXPECT_FALSE(shows(result.output, "joined tcp share")) << result.output;
  EXPECT_FALSE(shows(result.output, "joined udp")) << result.output;
  EXPECT_TRUE(shows(result.output, "joined own server\n")) << result.output;  // its own servers still start
  EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
}

// --- The host's device nodes ---

struct NodeState {
  mode_t mode;
  uid_t owner;
  gid_t group;
  timespec modified, changed;
  bool operator==(const NodeState& other) const {
    return mode == other.mode && owner == other.owner && group == other.group &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

NodeState stateOf(const std::string& node) {
  struct stat status {};
  ::stat(node.c_str(), &status);
  return {status.st_mode, status.st_uid, status.st_gid, status.st_mtim, status.st_ctim};
}

TEST(ShellShared, AsRootTheHostsDeviceNodesKeepTheirModesOwnersAndTimes) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the owner of the host's device nodes could change them";
  ShellHome home;
  const std::vector<std::string> nodes = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};
  std::vector<NodeState> before;
  for (const std::string& node : nodes) before.push_back(stateOf(node));
  // Each by its path, and the one the run is handed as its input through its descriptor.
  std::string command;
  for (const std::string& node : nodes) {
    command += "chmod 0666 " + node + "; chown 0:0 " + node + "; touch -c -d 2001-01-01 " + node + ";";
  }
  command += " python3 -c 'import os, stat; os.utime(0, (1, 1)); os.fchmod(0, 0o666);"
             " print(\"changed input\" if stat.S_ISCHR(os.fstat(0).st_mode) else \"input is no device\")';"
             " python3 -c 'import os; os.utime(\"/proc/1/fd/0\", (1, 1)); print(\"changed first input\")';"
             " echo x > /dev/null && head -c 4 /dev/zero | wc -c && echo end";
  const ShellResult result = testing::runIn(home, command);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeState after = stateOf(nodes[i]);
    EXPECT_TRUE(after == before[i]) << nodes[i];
    if (!(after == before[i])) ::chmod(nodes[i].c_str(), before[i].mode & 07777);  // the host's mode back
  }
  EXPECT_FALSE(shows(result.output, "changed")) << result.output;
  EXPECT_TRUE(result.output.ends_with("4\nend\n")) << result.output;  // the devices still work
}

}  // namespace
}  // namespace vesk
