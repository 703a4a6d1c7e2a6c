// The limits a sandboxed run inherits from its starting thread, tried from a confined thread of
// this process against things this test made outside it: an abstract socket it listens on, a
// terminal it holds, a key in a session keyring of its own, its own process's signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "Platform/Encoding.hpp"
#include "Platform/linux/Confinement.hpp"

namespace vesk::platform {
namespace {

// Runs `work` on a new thread confined as a sandbox's starting thread is.
void onConfinedThread(const std::function<void()>& work) {
  std::thread thread([&] {
    confineCallingThread();
    work();
  });
  thread.join();
}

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

TEST(Confinement, AbstractSocketsAndSignalsOutsideAreRefused) {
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
  int connectError = 0, signalError = 0;
  onConfinedThread([&] {
    connectError = connectAbstract(name, SOCK_STREAM);
    signalError = errnoOf(::kill(::getppid(), 0));
  });
  EXPECT_EQ(connectError, EPERM);
  EXPECT_EQ(signalError, EPERM);
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0);  // nothing more arrived
  ::close(listener);
}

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
