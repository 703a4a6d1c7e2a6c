// The native-messaging host's relay against socat relaying the same pipes and socket:
// throughput for 1 MiB frames in each direction, and the round trip of a small frame.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VeskDrive/Browser/NativeMessaging.hpp"

// Starts a relay process, the native host or socat, joined to this process by two pipes and one
// Unix socket connection, and times the bytes sent through it. A single World holds the temporary
// home and the listening socket that the benchmarks share, and every Relay accepts its child's
// connection from that listener. The two measuring functions start a relay of their own, warm it
// up, time their passes and leave a rate in a shared map under the benchmark's name. Once the
// benchmarks have run, main divides those rates.
extern char** environ;

namespace {

using namespace vesk;
namespace fs = std::filesystem;

void writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) throw std::runtime_error("write failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A pipe or socket may hand over fewer bytes than asked, so it reads until count is reached. End
// of file before that point is an error too, since callers know the exact size they wait for.
void readFully(int fd, std::string& into, size_t count) {
  into.resize(count);
  for (size_t filled = 0; filled < count;) {
    const ssize_t n = ::read(fd, into.data() + filled, count - filled);
    if (n <= 0) throw std::runtime_error("read failed");
    filled += static_cast<size_t>(n);
  }
}

// One relay process between "Chrome" (pipes on its standard input and output) and "the
// library" (the accepted end of the socket).
class Relay {
 public:
  // Returns only once the child has connected, so the listener must be listening before a Relay is
  // made.
  Relay(const std::vector<std::string>& argv, int listener) {
    int in[2], out[2];
    // Close-on-exec keeps this process's pipe ends out of the child. If the child inherited the
    // write end of its own input, closing chromeIn_ would never give it end of file. The dup2
    // copies on 0 and 1 lose the flag and survive.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The pointers lead into argv's own strings, which outlive the spawn; the null entry marks the
    // end of the list.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed here by now, so a read of chromeOut_ meets end of file if the
    // child exits, instead of waiting on a write end this process still holds.
    chromeIn_ = in[1];
    chromeOut_ = out[0];
    app_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (app_ < 0) throw std::runtime_error("no connection from " + argv[0]);
  }
  // Waiting for the child after the signal reaps it, so no relay runs on into the next benchmark.
  ~Relay() {
    ::close(chromeIn_);
    ::close(app_);
    ::close(chromeOut_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  int chromeIn() const { return chromeIn_; }
  int chromeOut() const { return chromeOut_; }
  int app() const { return app_; }

 private:
  pid_t pid_ = -1;
  int chromeIn_ = -1, chromeOut_ = -1, app_ = -1;
};

struct World {
  fs::path home;
  int listener = -1;
  std::string hostPath;

  // HOME is set before the socket path is asked for and before any child starts, since children
  // receive this process's environment. mkdtemp replaces the X's inside pattern, so home is taken
  // from it afterwards.
  World() {
    std::string pattern = (fs::temp_directory_path() / "vesk-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    listener = UnixSocket::listen(NativeHost::socketPath());
    hostPath = NativeHost::bundledHostPath();
  }
  ~World() {
    ::close(listener);
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }

  std::unique_ptr<Relay> start(bool socat) const {
    if (socat) {
      return std::make_unique<Relay>(
          std::vector<std::string>{"/usr/bin/socat", "STDIO", "UNIX-CONNECT:" + NativeHost::socketPath()}, listener);
    }
    return std::make_unique<Relay>(std::vector<std::string>{hostPath, "chrome-extension://bench/"}, listener);
  }
};

// Made on the first call, so a run whose filter selects no benchmark creates neither folder nor
// socket.
World& world() {
  static World w;
  return w;
}

// Bytes per second of the last measured run of each benchmark, for the ratios at the end.
std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

constexpr int kFramesPerBatch = 16;

void throughput(benchmark::State& state, const char* name, bool socat, bool toChrome) {
  const auto relay = world().start(socat);
  const std::string frame = NativeFraming::frame(std::string(NativeFraming::toChromeMax, 'x'));
  std::string batch;
  for (int i = 0; i < kFramesPerBatch; ++i) batch += frame;
  const int writeTo = toChrome ? relay->app() : relay->chromeIn();
  const int readFrom = toChrome ? relay->chromeOut() : relay->app();
  std::string received;
  const auto pass = [&] {
    // The writer needs its own thread: a batch of 16 frames of 1 MiB is far larger than the pipe
    // and socket buffers. Writing it all before reading would leave the relay stuck on its full
    // output and this process stuck on the relay's full input.
    std::thread writer([&] { writeFully(writeTo, batch); });
    readFully(readFrom, received, batch.size());
    writer.join();
  };
  pass();  // warms up both processes before anything is measured
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Ten iterations count as 160 frames, about 160 MiB. The warm-up pass is in neither the bytes
  // nor the seconds.
  const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(batch.size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  rates()[name] = bytes / seconds;
}

// One thread is enough here, because a frame this small fits in the buffers. It goes from Chrome's
// side to the library's, and the bytes received there are sent back.
void roundTrip(benchmark::State& state, const char* name, bool socat) {
  const auto relay = world().start(socat);
  const std::string frame = NativeFraming::frame(R"({"t":"cdp","id":42,"result":{"frameId":"F1"}})");
  std::string received;
  const auto pass = [&] {
    writeFully(relay->chromeIn(), frame);
    readFully(relay->app(), received, frame.size());
    writeFully(relay->app(), received);
    readFully(relay->chromeOut(), received, frame.size());
  };
  for (int i = 0; i < 100; ++i) pass();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Like the throughput figures, this is a rate, so in all three printed ratios a value above 1
  // means the host beat socat.
  rates()[name] = static_cast<double>(state.iterations()) / seconds;
}

void BM_HostToLibrary(benchmark::State& s) { throughput(s, "HostToLibrary", false, false); }
void BM_SocatToLibrary(benchmark::State& s) { throughput(s, "SocatToLibrary", true, false); }
void BM_HostToChrome(benchmark::State& s) { throughput(s, "HostToChrome", false, true); }
void BM_SocatToChrome(benchmark::State& s) { throughput(s, "SocatToChrome", true, true); }
void BM_HostRoundTrip(benchmark::State& s) { roundTrip(s, "HostRoundTrip", false); }
void BM_SocatRoundTrip(benchmark::State& s) { roundTrip(s, "SocatRoundTrip", true); }

// Real time is used because much of the work happens in the relay process, which this process's
// CPU time leaves out.
BENCHMARK(BM_HostToLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_SocatToLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_HostToChrome)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_SocatToChrome)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_HostRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SocatRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// With SIGPIPE ignored, writing to a relay that has died returns an error, which writeFully turns
// into an exception, instead of killing the benchmark.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto ratio = [](const char* name, const char* ours, const char* theirs) {
    const auto& r = rates();
    // A command-line filter may have left out either side, and at() would throw for a missing
    // name.
    if (r.contains(ours) && r.contains(theirs)) {
      std::printf("%s: vesk-chrome-host / socat = %.2f\n", name, r.at(ours) / r.at(theirs));
    }
  };
  ratio("1 MiB frames, Chrome to library (throughput)", "HostToLibrary", "SocatToLibrary");
  ratio("1 MiB frames, library to Chrome (throughput)", "HostToChrome", "SocatToChrome");
  ratio("small frame round trips per second", "HostRoundTrip", "SocatRoundTrip");
  return 0;
}
