// Ask round trip over a real loopback WebSocket: the service sends an ask, the agent runs a
// trivial verb with the journal on and answers "done". The floor is a bare Beast echo of a
// message of the same size.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "BenchSupport.hpp"
#include "VeskReach/Connection/Connection.hpp"
#include "Platform/Defaults.hpp"
#include "VeskReach/DeviceKey.hpp"
#include "VeskReach/Verbs/Journal.hpp"
#include "VeskReach/Pairing.hpp"
#include "VeskReach/Settings.hpp"
#include "VeskReach/Verbs/AskRunner.hpp"
#include "VeskReach/Verbs/SourceStatus.hpp"
#include "VeskReach/Verbs/VerbRegistry.hpp"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace vesk;

// The six zeros are a slot that BM_AskRoundTrip overwrites with a counter of the same width. The
// echo floor sends this text as it is, so both benchmarks send messages of equal length.
const std::string askText = R"({"t":"ask","id":"a-000000","verb":"echo","args":{"text":"hello there"}})";

// Port 0 lets the system pick a free port, which callers read back from local_endpoint(). The
// acceptor is already listening when it is returned, so a client may connect before accept() is
// called.
tcp::acceptor listen(net::io_context& ioc) {
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return acceptor;
}

// This function plays the service, and the agent under test connects to it from the same process.
// The acceptor comes first because the agent's base URL needs its port.
void BM_AskRoundTrip(benchmark::State& state) {
  // The process id in the name keeps two runs at the same time from sharing a journal.
  auto folder = std::filesystem::temp_directory_path() / ("vesk-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);

  net::io_context ioc;
  auto acceptor = listen(ioc);
  std::string base = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";

  auto keys = std::make_shared<MemoryStore>();
  // The store lives in memory and gets its token before Pairing is handed the store.
  keys->set("bench-token", Pairing::deviceTokenKey);
  std::shared_ptr<const Signer> signer = DeviceKey::loadOrCreate(*keys, false);
  auto pairing = std::make_shared<Pairing>(base, signer, keys, "bench", nullptr);
  auto settings = std::make_shared<Settings>(std::make_shared<platform::MemoryDefaultsStore>());
  auto status = std::make_shared<LiveSourceStatus>(settings, [](Source) { return false; });
  auto registry = std::make_shared<VerbRegistry>();
  registry->registerVerbs({Verb{.name = "echo", .run = [](const JSONValue& args) {
                                  return VerbOutput{.result = args, .summary = "Echoed"};
                                }}});
  auto journal = std::make_shared<Journal>(folder / "journal.jsonl");
  auto runner = std::make_shared<AskRunner>(registry, status, journal, 500);
  auto connection = Connection::make({.baseURL = base, .pairing = pairing, .signer = signer, .settings = settings,
                                      .status = status, .registry = registry, .runner = runner, .app = "bench",
                                      .makeSocket = [] { return makeBeastSocket(); }});
  MainQueue::shared().runSync([&] { connection->start(); });

  // Waits for the agent's TCP connection; the accept() on the stream then answers its WebSocket
  // handshake.
  websocket::stream<tcp::socket> ws(acceptor.accept());
  ws.accept();
  ws.write(net::buffer(std::string(R"({"t":"challenge","nonce":"n"})")));
  beast::flat_buffer buffer;
  // The agent's two opening messages must be taken off the socket here, or the loop would count
  // them as answers to the first asks.
  ws.read(buffer);  // hello
  buffer.clear();
  ws.read(buffer);  // state
  buffer.clear();

  size_t n = 0;
  for (auto _ : state) {
    std::string ask = askText;
    std::string id = std::to_string(++n);
    // Writes the number over the end of the zeros: for n = 42 the last two are replaced, giving
    // "a-000042". The length of the message stays the same.
    ask.replace(ask.find("000000") + 6 - id.size(), id.size(), id);
    ws.write(net::buffer(ask));
    ws.read(buffer);
    // Beast appends to the buffer on each read, so it is emptied every time.
    buffer.clear();
  }
  MainQueue::shared().runSync([&] { connection->stop(); });
  beast::error_code ignored;
  ws.next_layer().close(ignored);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_AskRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_BareEchoFloor(benchmark::State& state) {
  net::io_context ioc;
  auto acceptor = listen(ioc);
  auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      ws.read(buffer, ec);
      // This is also the normal way out: the client's close makes the read return an error and
      // ends the thread.
      if (ec) return;
      ws.text(true);
      ws.write(buffer.data(), ec);
      if (ec) return;
      // Without this, the next echo would send the earlier messages again in front of the new one.
      buffer.clear();
    }
  });
  net::io_context clientContext;
  websocket::stream<tcp::socket> client(clientContext);
  client.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  client.handshake("127.0.0.1", "/");
  beast::flat_buffer buffer;
  for (auto _ : state) {
    client.write(net::buffer(askText));
    client.read(buffer);
    buffer.clear();
  }
  // Closing has to come before the join, since the server thread sits in its read until the
  // connection ends.
  client.close(websocket::close_code::normal);
  server.join();
}
BENCHMARK(BM_BareEchoFloor)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the registered ones in full, so a change to MinTime(2.0) above has to be
  // repeated here.
  if (auto r = reporter.ratio("BM_AskRoundTrip/min_time:2.000/real_time", "BM_BareEchoFloor/min_time:2.000/real_time"))
    std::printf("ask round trip over the loopback session: %.2fx the time of a bare Beast echo (goal: at most 2x)\n", *r);
  benchmark::Shutdown();
  return 0;
}
