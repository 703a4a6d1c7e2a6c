/*
 * Checks the length-prefixed message framing over real pipes and a Unix socket pair: how a payload
 * is framed, how a stream may end, and how frames are split off a buffer. Most read tests fill a
 * pipe, close its write end and then look at both the result and the bytes left unread. The last
 * tests run a blocking read or write on a second thread and interrupt it with signals. They need a
 * fixed order: the thread publishes its id, the signals arrive while it sleeps, and only then does
 * the main thread supply or drain the bytes that let it finish.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "TestSupport/ChildProcess.hpp"
#include "VeskDrive/Browser/NativeMessaging.hpp"

namespace vesk {
namespace {

using namespace std::string_literals;

// Copies the length in the machine's own byte order, so it matches the little-endian wire format
// only on a little-endian machine. It lets a test announce a length without supplying that
// payload.
std::string header(uint32_t length) {
  std::string bytes(NativeFraming::headerSize, '\0');
  std::memcpy(bytes.data(), &length, bytes.size());
  return bytes;
}

// A pipe whose read end holds `bytes`, with the write end closed unless `keepOpen`.
struct Pipe {
  int read = -1, write = -1;
  // The bytes are written before anything reads them, so they must fit into the pipe's buffer or
  // the constructor would block.
  explicit Pipe(std::string_view bytes = {}, bool keepOpen = false) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
    testing::writeFully(write, bytes);
    if (!keepOpen) closeWrite();
  }
  ~Pipe() {
    ::close(read);
    closeWrite();
  }
  // Resetting to -1 makes a second call harmless. Otherwise the destructor could close an
  // unrelated descriptor that had been given the same number.
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

TEST(NativeFraming, FramesAsLittleEndianLengthThenPayload) {
  EXPECT_EQ(NativeFraming::frame(""), "\0\0\0\0"s);
  EXPECT_EQ(NativeFraming::frame("hello"), "\x05\0\0\0hello"s);
  // Three different length bytes reveal the order: 0x010203 goes out as 03 02 01 00.
  EXPECT_EQ(NativeFraming::frame(std::string(0x010203, 'x')).substr(0, 4), "\x03\x02\x01\0"s);
}

struct Truncated {};
struct Payload {
  std::string bytes;
};
// The stream ended before any header byte, which read reports as an empty optional and not as an
// error.
struct Nothing {};
using Outcome = std::variant<Payload, Nothing, Truncated, FramingError>;

TEST(NativeFraming, ReadsOnePayloadOrTellsHowTheStreamEnded) {
  struct Case {
    const char* name;
    std::string stream;
    uint32_t max;
    Outcome outcome;
    std::string leftUnread;
  };
  // An oversized length is refused on the header alone: with a limit of 10, header(11) throws and
  // its eleven payload bytes stay in the pipe. An end after at least one header byte counts as
  // truncation.
  const Case cases[] = {
      {"empty stream", "", 10, Nothing{}, ""},
      {"empty payload", header(0) + "next", 10, Payload{""}, "next"},
      {"payload at the limit", header(10) + "0123456789" + "next", 10, Payload{"0123456789"}, "next"},
      {"payload over the limit", header(11) + "0123456789A", 10, FramingError::tooBig(11), "0123456789A"},
      {"largest announced length", header(UINT32_MAX), NativeFraming::fromChromeMax, FramingError::tooBig(UINT32_MAX), ""},
      {"end inside the header", "\x05\0"s, 10, FramingError::truncated(), ""},
      {"end right after the header", header(5), 10, FramingError::truncated(), ""},
      {"end inside the payload", header(5) + "abc", 10, FramingError::truncated(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe(c.stream);
    try {
      const std::optional<std::string> payload = NativeFraming::read(pipe.read, c.max);
      if (payload) {
        EXPECT_EQ(std::get<Payload>(c.outcome).bytes, *payload);
      } else {
        EXPECT_TRUE(std::holds_alternative<Nothing>(c.outcome));
      }
    } catch (const FramingError& error) {
      // Must be an ASSERT, since std::get below would throw on any other alternative.
      ASSERT_TRUE(std::holds_alternative<FramingError>(c.outcome)) << error.what();
      EXPECT_EQ(std::get<FramingError>(c.outcome), error);
    }
    // Shows that read took no byte beyond its own frame. This finishes only because the pipe's
    // write end is already closed.
    EXPECT_EQ(testing::readToEnd(pipe.read), c.leftUnread);
  }
}

TEST(NativeFraming, ReadExactlyTellsACleanEndFromATruncation) {
  Pipe open("", /*keepOpen=*/true);
  EXPECT_EQ(NativeFraming::readExactly(open.read, 0), "");  // returns without waiting for bytes

  Pipe empty;
  EXPECT_EQ(NativeFraming::readExactly(empty.read, 5), std::nullopt);

  Pipe partial("abc");
  EXPECT_THROW(NativeFraming::readExactly(partial.read, 5), FramingError);
}

TEST(NativeFraming, ErrorsCompareByKindAndLength) {
  EXPECT_EQ(FramingError::tooBig(5), FramingError::tooBig(5));
  EXPECT_NE(FramingError::tooBig(5), FramingError::tooBig(6));
  EXPECT_NE(FramingError::tooBig(0), FramingError::truncated());
}

TEST(NativeFraming, SplitsTheCompleteFramesOffABuffer) {
  struct Case {
    const char* name;
    std::string buffer;
    std::vector<std::string> payloads;
    std::string left;
  };
  const std::string two = NativeFraming::frame("{}") + NativeFraming::frame("");
  // The limit of 10 applies to each payload, not to the buffer. Three bytes are less than a
  // header, so nothing is taken and they stay for the next call.
  const Case cases[] = {
      {"three bytes", "\x02\0\0"s, {}, "\x02\0\0"s},
      {"one frame and part of the next", NativeFraming::frame("{\"a\":1}") + "\x09\0\0"s, {"{\"a\":1}"}, "\x09\0\0"s},
      {"two frames", two, {"{}", ""}, ""},
      {"header of a frame still coming", two + header(10) + "01234", {"{}", ""}, header(10) + "01234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = c.buffer;
    EXPECT_EQ(NativeFraming::split(buffer, 10), c.payloads);
    EXPECT_EQ(buffer, c.left);
  }

  std::string buffer = NativeFraming::frame("ok") + header(11) + "0123456789A";
  try {
    NativeFraming::split(buffer, 10);
    ADD_FAILURE() << "an oversized frame was taken";
  } catch (const FramingError& error) {
    EXPECT_EQ(error, FramingError::tooBig(11));
  }
  // The complete frame before the oversized one is already off the buffer when split throws, while
  // the oversized frame stays, header included.
  EXPECT_EQ(buffer, header(11) + "0123456789A");
}

TEST(NativeFraming, WritingToAClosedSocketFailsWithoutKillingTheProcess) {
  struct sigaction defaultAction {}, previous{};
  // With the default action a SIGPIPE would end the whole test process, so reaching the catch
  // shows that the write reported EPIPE without raising it. The former action is put back at the
  // end because it is process-wide.
  defaultAction.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &defaultAction, &previous);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  try {
    NativeFraming::write(pair[0], "{}");
    ADD_FAILURE() << "the write succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EPIPE);
  }
  ::close(pair[0]);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// --- Interrupted system calls ---

std::atomic<int> signalsHandled{0};

// Delivers SIGUSR1 without SA_RESTART, so that blocked reads and writes fail with EINTR.
class Interruptions {
 public:
  Interruptions() {
    struct sigaction action {};
    action.sa_handler = [](int) { signalsHandled.fetch_add(1); };
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~Interruptions() { ::sigaction(SIGUSR1, &previous_, nullptr); }

  // Interrupts `thread` three times while it sleeps in a system call; stops when it ends.
  static void interrupt(pthread_t thread, pid_t tid, const std::atomic<bool>& ended) {
    for (int i = 0; i < 3; ++i) {
      while (!sleeping(tid)) {
        if (ended) return;
        std::this_thread::yield();
      }
      // Read before the signal is sent, so that the wait below cannot miss the handler. Without
      // that wait, the next round could find the thread still asleep and send a signal that merges
      // with the pending one.
      const int before = signalsHandled.load();
      ::pthread_kill(thread, SIGUSR1);
      while (signalsHandled.load() == before) std::this_thread::yield();
    }
  }

 private:
  static bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain spaces or a parenthesis. Searching from the end copes with "12 (a) b) S 1". An
    // unreadable file gives an empty line and counts as not sleeping.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'S';
  }
  struct sigaction previous_ {};
};

TEST(NativeFraming, RetriesReadsInterruptedBySignals) {
  Interruptions interruptions;
  Pipe pipe("", /*keepOpen=*/true);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ended{false};
  std::optional<std::string> payload;
  std::thread reader([&] {
    tid = ::gettid();
    try {
      payload = NativeFraming::read(pipe.read, 100);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    // Set after a failure too, or interrupt could wait forever for a thread that no longer sleeps.
    ended = true;
  });
  while (tid == 0) std::this_thread::yield();
  Interruptions::interrupt(reader.native_handle(), tid, ended);
  // The first bytes arrive only after the interruptions, so the read was waiting for its header
  // during each of them.
  testing::writeFully(pipe.write, NativeFraming::frame("whole"));
  reader.join();
  EXPECT_EQ(payload, "whole");
}

TEST(NativeFraming, RetriesWritesInterruptedBySignals) {
  Interruptions interruptions;
  Pipe pipe("", /*keepOpen=*/true);
  // A frame of 100,004 bytes cannot fit into the shrunken pipe, so the writer must block until
  // someone reads.
  ASSERT_GT(::fcntl(pipe.write, F_SETPIPE_SZ, 4096), 0);
  const std::string payload(100'000, 'w');
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ended{false};
  std::thread writer([&] {
    tid = ::gettid();
    try {
      NativeFraming::write(pipe.write, payload);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    ended = true;
    // Gives readToEnd its end of stream. The main thread joins only after draining the pipe, since
    // joining first would leave the writer blocked.
    pipe.closeWrite();
  });
  while (tid == 0) std::this_thread::yield();
  Interruptions::interrupt(writer.native_handle(), tid, ended);  // blocked on the full pipe
  EXPECT_TRUE(testing::readToEnd(pipe.read) == NativeFraming::frame(payload));
  writer.join();
}

}  // namespace
}  // namespace vesk
