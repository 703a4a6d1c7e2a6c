// vesk-chrome-host run for real: Chrome's side on its pipes, the library's side on a socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/ChildProcess.hpp"
#include "VeskDrive/Browser/NativeMessaging.hpp"
#include "TestSupport/TempHome.hpp"

namespace vesk {
namespace {

using testing::ChildProcess;
using testing::readToEnd;
using testing::readUpTo;
using testing::writeFully;

// The start test ties exit status to this argument: 2 when the host refuses it, 1 when it accepts
// it but cannot connect.
const std::string kOrigin = "chrome-extension://pjnbkdlhaemgocfipjnbkdlhaemgocfi/";
const std::string kSocketSuffix = "/Library/Application Support/Vesk/chrome.sock";

// A frame header announcing `length` payload bytes.
std::string header(uint32_t length) {
  // The length goes out in native byte order, so header(10) is 0a 00 00 00 on a little-endian
  // machine. It can announce payload that is never sent, which NativeFraming::frame cannot do.
  std::string bytes(NativeFraming::headerSize, '\0');
  std::memcpy(bytes.data(), &length, bytes.size());
  return bytes;
}

// Accepts the next connection, failing the test when none comes within ten seconds.
int acceptWithin(int listener) {
  pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 10'000) != 1) {
    ADD_FAILURE() << "no connection arrived";
    return -1;
  }
  // With close-on-exec, a program started later inherits no copy of this socket that would hold
  // the connection open after the test closes it.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(ChromeHostStart, OriginDecidesWhetherItConnects) {
  testing::TempHome home;  // nobody listens at its socket path
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{}, 2},
      {{"https://vesk.example"}, 2},
      {{"CHROME-EXTENSION://pjnbkdlhaemgocfipjnbkdlhaemgocfi/"}, 2},
      {{""}, 2},
      {{"chrome-extension://"}, 1},
      {{kOrigin, "--parent-window=0"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{VESK_CHROME_HOST_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess host(VESK_CHROME_HOST_PATH, argv);
    EXPECT_EQ(host.wait(), c.status) << (c.args.empty() ? "(no argument)" : c.args[0]);
    // Standard output is the channel to Chrome, so even a failed start must leave it empty.
    EXPECT_EQ(readToEnd(host.out()), "");
    EXPECT_EQ(host.readErrToEnd(), "");
  }
}

// A host started by "Chrome" and connected to "the library".
class ChromeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The socket must be listening before the host starts, since a host that finds no listener
    // exits with status 1.
    listener_ = UnixSocket::listen(NativeHost::socketPath());
    host_.emplace(VESK_CHROME_HOST_PATH, std::vector<std::string>{VESK_CHROME_HOST_PATH, kOrigin});
    app_ = acceptWithin(listener_);
    ASSERT_GE(app_, 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp's assertion failed, and then app_ is still -1.
    if (app_ >= 0) ::close(app_);
    ::close(listener_);
  }

  ChildProcess& host() { return *host_; }
  int app() const { return app_; }
  void closeApp() {
    ::close(app_);
    // Forgetting the descriptor keeps TearDown from closing it twice, which could hit an unrelated
    // file that had reused the number.
    app_ = -1;
  }
  // Writes on another thread, so that the test can read the other end meanwhile.
  static std::jthread writeInBackground(int fd, std::string bytes) {
    // The thread owns its copy of the bytes, so a caller may pass a temporary. The jthread joins
    // when destroyed, so it cannot outlive the test body.
    return std::jthread([fd, bytes = std::move(bytes)] { writeFully(fd, bytes); });
  }

 private:
  // Declared before host_, so it is built first and destroyed last, after the child has been
  // killed or reaped.
  testing::TempHome home_;
  int listener_ = -1;
  std::optional<ChildProcess> host_;
  int app_ = -1;
};

TEST_F(ChromeHostTest, RelaysFramesBothWaysUntouched) {
  // The empty payload is a header alone, the 300,000 bytes exceed a default pipe buffer, and the
  // last one would break a host that parsed what it relays.
  const std::vector<std::string> payloads{R"({"t":"hello","url":"https://a.example/x"})", "", std::string(300'000, 'x'),
                                          "not json at all \x01\xff"};
  std::string frames;
  for (const auto& p : payloads) frames += NativeFraming::frame(p);

  auto toLibrary = writeInBackground(host().in(), frames);
  auto toChrome = writeInBackground(app(), frames);
  // Nobody reads the host's output until the library side has every frame, so a full pipe towards
  // Chrome must not hold up the other direction. Comparing inside EXPECT_TRUE keeps a mismatch
  // from printing 300 KB.
  EXPECT_TRUE(readUpTo(app(), frames.size()) == frames);
  EXPECT_TRUE(readUpTo(host().out(), frames.size()) == frames);
  toLibrary.join();
  toChrome.join();

  host().closeIn();
  EXPECT_EQ(host().wait(), 0);
  EXPECT_EQ(host().readErrToEnd(), "");
}

TEST_F(ChromeHostTest, PassesOneMebibyteToChromeAndDropsLonger) {
  const std::string exact(NativeFraming::toChromeMax, 'a');
  const std::string longer(NativeFraming::toChromeMax + 1, 'b');
  auto writer = writeInBackground(
      app(), NativeFraming::frame(exact) + NativeFraming::frame(longer) + NativeFraming::frame(R"({"after":1})"));
  EXPECT_TRUE(readUpTo(host().out(), 4 + exact.size()) == NativeFraming::frame(exact));
  // The 15 bytes are a 4-byte header and the 11 bytes of {"after":1}. They match only if the host
  // consumed the whole oversized payload and passed on none of it.
  EXPECT_EQ(readUpTo(host().out(), 15), NativeFraming::frame(R"({"after":1})"));
  writer.join();
  closeApp();
  EXPECT_EQ(readToEnd(host().out()), "");
  EXPECT_EQ(host().wait(), 0);
}

TEST_F(ChromeHostTest, AcceptsSixtyFourMebibytesFromChrome) {
  // This is the largest payload accepted from Chrome; the ChromeAnnouncesOverLimit ending covers
  // one byte more.
  const std::string frame = NativeFraming::frame(std::string(NativeFraming::fromChromeMax, 'c'));
  auto writer = writeInBackground(host().in(), frame);
  EXPECT_TRUE(readUpTo(app(), frame.size()) == frame);
  writer.join();
  host().closeIn();
  EXPECT_EQ(host().wait(), 0);
}

// Every way a run ends: status 0, nothing more relayed, nothing printed on standard error.
struct Ending {
  // Also becomes the test's name suffix, so it must be unique and made of characters GoogleTest
  // allows there.
  const char* name;
  // Gets the bare socket descriptor and must not close it: the test still reads from it and
  // TearDown closes it. Endings on the library's side therefore use shutdown.
  std::function<void(ChildProcess& host, int app)> act;
  // Set when act has closed the host's output pipe; out() is then -1 and there is nothing to read.
  bool chromeClosedItsEnd = false;
};
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class ChromeHostEnding : public ChromeHostTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ChromeHostEnding, EndsWithStatusZeroRelayingNothingMore) {
  const Ending& ending = GetParam();
  ending.act(host(), app());
  // Waiting first shows that no ending waits for bytes that never come.
  EXPECT_EQ(host().wait(), 0);
  EXPECT_EQ(host().readErrToEnd(), "");
  // The host has exited, so its end of the socket is closed and this read cannot block.
  EXPECT_EQ(readToEnd(app()), "");
  if (!ending.chromeClosedItsEnd) {
    EXPECT_EQ(readToEnd(host().out()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ChromeHostEnding,
    ::testing::Values(
        Ending{"ChromeClosesInput", [](ChildProcess& host, int) { host.closeIn(); }},
        Ending{"LibraryClosesSocket", [](ChildProcess&, int app) { ::shutdown(app, SHUT_WR); }},
        Ending{"ChromeStopsInsideHeader", [](ChildProcess& host, int) {
                 // Two of the header's four bytes. The explicit size is needed because the second
                 // one is a null.
                 writeFully(host.in(), std::string("\x05\x00", 2));
                 host.closeIn();
               }},
        Ending{"LibraryStopsInsidePayload", [](ChildProcess&, int app) {
                 writeFully(app, header(10) + "12345");
                 ::shutdown(app, SHUT_WR);
               }},
        Ending{"ChromeAnnouncesOverLimit",
               [](ChildProcess& host, int) { writeFully(host.in(), header(NativeFraming::fromChromeMax + 1)); }},
        Ending{"LibraryAnnouncesOverLimit",
               [](ChildProcess&, int app) { writeFully(app, header(NativeFraming::fromChromeMax + 1)); }},
        Ending{"ChromeStopsReading",
               [](ChildProcess& host, int app) {
                 host.closeOut();  // the next write to Chrome meets a broken pipe
                 writeFully(app, NativeFraming::frame("{}"));
               },
               true}),
    [](const ::testing::TestParamInfo<Ending>& ending) { return std::string(ending.param.name); });

TEST(ChromeHostSocketPath, TriesA103BytePathAndRefusesA104BytePath) {
  testing::TempDir dir;
  for (const size_t length : {size_t{103}, size_t{104}}) {
    // A home folder whose socket path has exactly `length` bytes.
    const size_t homeLength = length - kSocketSuffix.size();
    // The suffix has 45 bytes, so the home must have 58 for a path of 103 and 59 for 104. The
    // temporary folder has to be short enough to leave room, since the subtraction below is
    // unsigned.
    std::string home = (dir.path() / std::to_string(length)).string();
    home.append(homeLength - home.size(), 'h');
    const std::string path = home + kSocketSuffix;
    ASSERT_EQ(path.size(), length);

    // Linux itself takes paths up to 107 bytes, so the listener binds either one.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    ChildProcess host(VESK_CHROME_HOST_PATH, {VESK_CHROME_HOST_PATH, kOrigin}, {"HOME=" + home});
    if (length == 103) {
      const int app = acceptWithin(listener);
      EXPECT_GE(app, 0);
      host.closeIn();
      EXPECT_EQ(host.wait(), 0);
      ::close(app);
    } else {
      EXPECT_EQ(host.wait(), 1);
      // A connection made before the host exited would still be queued on the listener, so a poll
      // without waiting is conclusive here.
      pollfd pending{.fd = listener, .events = POLLIN, .revents = 0};
      EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the host connected";
    }
    ::close(listener);
  }
}

}  // namespace
}  // namespace vesk
