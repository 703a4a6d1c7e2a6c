// The limits a sandboxed run inherits from its starting thread, tried from a confined thread of
// this process against things this test made outside it: an abstract socket it listens on, a
// terminal it holds, a key in a session keyring of its own, its own process's signals; and the
// seccomp program run by hand for the system call ABIs this kernel does not offer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Encoding.hpp"
#include "Platform/linux/Confinement.hpp"

namespace vesk::platform {
namespace {

// Runs `work` on a new thread confined as a sandbox's starting thread is, relying on the Landlock
// version `landlock`.
void onConfinedThread(const std::function<void()>& work, int landlock = landlockVersion()) {
  std::thread thread([&] {
    confineCallingThread(landlock);
    work();
  });
  thread.join();
}

// The Landlock versions a run may meet: this kernel's, with the scopes, and none at all.
const int kLandlockCases[] = {landlockVersion(), 0};

// The errno of a call that returned -1; 0 when it succeeded.
int errnoOf(long result) { return result < 0 ? errno : 0; }

// An abstract unix socket address of a name of its own.
sockaddr_un abstractAddress(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path + 1, name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

int connectAbstract(const std::string& name, int type) {
  socklen_t length = 0;
  const sockaddr_un address = abstractAddress(name, length);
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  const int error = errnoOf(::connect(fd, reinterpret_cast<const sockaddr*>(&address), length));
  ::close(fd);
  return error;
}

TEST(Confinement, TheKernelOffersTheScopes) {
  // CI and development machines run kernels of 6.12 and later; the sandbox refuses to run below.
  EXPECT_GE(landlockVersion(), kLandlockScopesVersion);
}

TEST(Confinement, TheLandlockScopesRefuseAbstractSocketsAndSignalsOutside) {
  const std::string name = "vesk-confinement-test-" + encoding::randomHex(8);
  socklen_t length = 0;
  const sockaddr_un address = abstractAddress(name, length);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(connectAbstract(name, SOCK_STREAM), 0);  // reachable from an ordinary thread
  ASSERT_GE(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0);

  // Another process, one this test may signal (its own process is in the same thread group as
  // the confined thread, which Landlock never scopes).
  ASSERT_EQ(::kill(::getppid(), 0), 0);
  for (const int landlock : kLandlockCases) {
    // A socket made before the thread was confined, as no sandboxed process can make one: with
    // the scopes it still reaches nothing outside; without them only the seccomp wall stands, and
    // the PID namespace keeps a run's signals in.
    const int made = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int connectError = 0, signalError = 0;
    onConfinedThread(
        [&] {
          connectError = errnoOf(::connect(made, reinterpret_cast<const sockaddr*>(&address), length));
          signalError = errnoOf(::kill(::getppid(), 0));
        },
        landlock);
    ::close(made);
    const bool scoped = landlock >= kLandlockScopesVersion;
    EXPECT_EQ(connectError, scoped ? EPERM : 0) << landlock;
    EXPECT_EQ(signalError, scoped ? EPERM : 0) << landlock;
    const int arrived = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_EQ(arrived >= 0, !scoped) << landlock;
    if (arrived >= 0) ::close(arrived);
  }
  ::close(listener);
}

// Whether a socket call succeeded, closing what it made; the errno when it failed.
int socketError(long result, const int* pair = nullptr) {
  if (result < 0) return errno;
  if (pair) {
    ::close(pair[0]);
    ::close(pair[1]);
  } else {
    ::close(static_cast<int>(result));
  }
  return 0;
}

TEST(Confinement, NoSocketCanBeMadeButTheNetworksAndConnectedPairs) {
  struct Attempt {
    const char* what;
    std::function<int()> call;
    int error;
  };
  int pair[2];
  const Attempt attempts[] = {
      {"unix stream", [] { return socketError(::socket(AF_UNIX, SOCK_STREAM, 0)); }, EPERM},
      {"unix datagram", [] { return socketError(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }, EPERM},
      {"unix seqpacket", [] { return socketError(::socket(AF_UNIX, SOCK_SEQPACKET, 0)); }, EPERM},
      // The kernel reads the family as an int: high bits must not hide it.
      {"unix, high bits", [] { return socketError(::syscall(SYS_socket, (1L << 32) | AF_UNIX, SOCK_STREAM, 0)); }, EPERM},
      {"pair, datagram", [&] { return socketError(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), pair); }, EPERM},
      {"pair, raw", [&] { return socketError(::socketpair(AF_UNIX, SOCK_RAW, 0, pair), pair); }, EPERM},
      {"pair, stream", [&] { return socketError(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), pair); }, 0},
      {"pair, seqpacket", [&] { return socketError(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), pair); }, 0},
      {"tcp", [] { return socketError(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }, 0},
      {"udp6", [] { return socketError(::socket(AF_INET6, SOCK_DGRAM, 0)); }, 0},
      // What a name lookup asks the kernel.
      {"netlink route", [] { return socketError(::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE)); }, 0},
      // Processes' own netlink messages, and the other families that lead elsewhere than the network.
      {"netlink user", [] { return socketError(::socket(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK)); }, EPERM},
      {"vsock", [] { return socketError(::socket(AF_VSOCK, SOCK_STREAM, 0)); }, EPERM},
      {"packet", [] { return socketError(::socket(AF_PACKET, SOCK_DGRAM, 0)); }, EPERM},
      {"an unknown family", [] { return socketError(::socket(AF_MAX + 1, SOCK_STREAM, 0)); }, EPERM},
      {"pair, another family", [&] { return socketError(::socketpair(AF_INET, SOCK_STREAM, 0, pair), pair); }, EPERM},
      {"io_uring_setup", [] { char params[120] = {}; return socketError(::syscall(425, 4, params)); }, EPERM},
      {"io_uring_enter", [] { return socketError(::syscall(426, 0, 0, 0, 0, nullptr, 0)); }, EPERM},
      {"io_uring_register", [] { return socketError(::syscall(427, 0, 0, nullptr, 0)); }, EPERM},
  };
  for (const int landlock : kLandlockCases) {
    onConfinedThread(
        [&] {
          for (const Attempt& attempt : attempts) EXPECT_EQ(attempt.call(), attempt.error) << attempt.what << ", Landlock " << landlock;
        },
        landlock);
  }
}

#if defined(__x86_64__)
// Runs a classic BPF program on one system call, as the kernel's seccomp does; gives its answer.
uint32_t runFilter(const std::vector<sock_filter>& program, const seccomp_data& call) {
  uint32_t accumulator = 0;
  for (size_t at = 0; at < program.size(); ++at) {
    const sock_filter& op = program[at];
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        std::memcpy(&accumulator, reinterpret_cast<const char*>(&call) + op.k, sizeof accumulator);
        break;
      case BPF_ALU | BPF_AND | BPF_K: accumulator &= op.k; break;
      case BPF_JMP | BPF_JA: at += op.k; break;
      case BPF_JMP | BPF_JEQ | BPF_K: at += accumulator == op.k ? op.jt : op.jf; break;
      case BPF_JMP | BPF_JGE | BPF_K: at += accumulator >= op.k ? op.jt : op.jf; break;
      case BPF_RET | BPF_K: return op.k;
      default: ADD_FAILURE() << "unknown instruction " << op.code; return 0;
    }
  }
  ADD_FAILURE() << "the program ran off its end";
  return 0;
}

TEST(Confinement, TheOtherSystemCallABIsAreJudgedAlike) {
  // This kernel runs no 32-bit programs, so the program itself is run on the 32-bit and x32 calls.
  constexpr uint32_t allow = SECCOMP_RET_ALLOW, deny = SECCOMP_RET_ERRNO | EPERM;
  struct Case {
    const char* what;
    uint32_t architecture, number;
    uint64_t first, second;
    uint32_t answer;
  };
  const Case cases[] = {
      {"i386 socket, unix", AUDIT_ARCH_I386, 359, AF_UNIX, SOCK_STREAM, deny},
      {"i386 socket, tcp", AUDIT_ARCH_I386, 359, AF_INET, SOCK_STREAM, allow},
      {"i386 socket, vsock", AUDIT_ARCH_I386, 359, AF_VSOCK, SOCK_STREAM, deny},
      {"i386 socketpair, datagram", AUDIT_ARCH_I386, 360, AF_UNIX, SOCK_DGRAM, deny},
      {"i386 socketpair, stream", AUDIT_ARCH_I386, 360, AF_UNIX, SOCK_STREAM, allow},
      {"i386 socketcall socket", AUDIT_ARCH_I386, 102, 1 /* SYS_SOCKET */, 0, deny},
      {"i386 socketcall socketpair", AUDIT_ARCH_I386, 102, 8 /* SYS_SOCKETPAIR */, 0, deny},
      {"i386 socketcall connect", AUDIT_ARCH_I386, 102, 3 /* SYS_CONNECT */, 0, allow},
      {"i386 io_uring_setup", AUDIT_ARCH_I386, 425, 4, 0, deny},
      {"i386 keyctl", AUDIT_ARCH_I386, 288, 11, 0, deny},
      {"i386 ioctl TIOCSTI", AUDIT_ARCH_I386, 54, 0, TIOCSTI, deny},
      {"i386 getpid", AUDIT_ARCH_I386, 20, 0, 0, allow},
      {"x32 socket", AUDIT_ARCH_X86_64, 0x40000000 | 41, AF_INET, SOCK_STREAM, SECCOMP_RET_ERRNO | ENOSYS},
      {"x86-64 socket, unix", AUDIT_ARCH_X86_64, 41, AF_UNIX, SOCK_STREAM, deny},
      {"another architecture", AUDIT_ARCH_AARCH64, 198, AF_INET, SOCK_STREAM, SECCOMP_RET_KILL_PROCESS},
  };
  const std::vector<sock_filter> program = confinementFilter();
  for (const Case& c : cases) {
    seccomp_data call{};
    call.arch = c.architecture;
    call.nr = static_cast<int>(c.number);
    call.args[0] = c.first;
    call.args[1] = c.second;
    EXPECT_EQ(runFilter(program, call), c.answer) << c.what;
  }
}
#endif

TEST(Confinement, TheKeyringCallsAreRefusedOnEveryNumber) {
  // A session keyring of this test's own, holding one key.
  ASSERT_GE(::syscall(SYS_keyctl, 1 /* KEYCTL_JOIN_SESSION_KEYRING */, nullptr), 0);
  const std::string description = "vesk-confinement-" + encoding::randomHex(8);
  const long key = ::syscall(SYS_add_key, "user", description.c_str(), "the secret", 10, -3 /* session */);
  ASSERT_GT(key, 0);
  struct Attempt {
    const char* what;
    long number;
    int error;
  };
  const Attempt attempts[] = {{"keyctl", SYS_keyctl, EPERM},
                              {"add_key", SYS_add_key, EPERM},
                              {"request_key", SYS_request_key, EPERM},
                              {"keyctl, x32", SYS_keyctl | 0x40000000, ENOSYS}};
  char buffer[64] = {};
  onConfinedThread([&] {
    for (const Attempt& attempt : attempts) {
      long result = 0;
      if (attempt.number == SYS_add_key) {
        result = ::syscall(attempt.number, "user", "planted", "x", 1, -3);
      } else if (attempt.number == SYS_request_key) {
        result = ::syscall(attempt.number, "user", description.c_str(), nullptr, 0);
      } else {
        result = ::syscall(attempt.number, 11 /* KEYCTL_READ */, key, buffer, sizeof buffer);
      }
      EXPECT_EQ(errnoOf(result), attempt.error) << attempt.what;
    }
  });
  EXPECT_EQ(std::string(buffer), "");
}

TEST(Confinement, TypingIntoATerminalIsRefusedButOtherTerminalCallsWork) {
  int controller = -1, terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  int injectError = 0, linuxError = 0, sizeError = 0;
  onConfinedThread([&] {
    char key = 'x';
    injectError = errnoOf(::ioctl(terminal, TIOCSTI, &key));
    char selection = 2;  // TIOCL_SETSEL's subcode: the call is refused before it is looked at
    linuxError = errnoOf(::ioctl(terminal, TIOCLINUX, &selection));
    winsize size{};
    sizeError = errnoOf(::ioctl(terminal, TIOCGWINSZ, &size));
  });
  EXPECT_EQ(injectError, EPERM);
  EXPECT_EQ(linuxError, EPERM);
  EXPECT_EQ(sizeError, 0);
  // Nothing was typed: the terminal has no input waiting.
  int waiting = -1;
  ASSERT_EQ(::ioctl(terminal, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0);
  ::close(terminal);
  ::close(controller);
}

}  // namespace
}  // namespace vesk::platform
