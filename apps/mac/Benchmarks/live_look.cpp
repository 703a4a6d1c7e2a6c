// bench_live_look: reading the accessibility tree of the GTK fixture's window with 2000 rows on a
// private Xvfb display, through the live desktop with the app driver's own tree reader (1500 nodes
// depth first), against a bare libatspi walk that reads the same things of the same nodes one
// round trip after another. Also the app driver's settle on a window that no longer changes (wait
// 200 ms, wait 150 ms, compare the window's signatures, reading them only when the application
// told of a change), against its fixed waits alone (350 ms). And the application's own floor: the
// four calls a node that any reader needs (role, states, properties, extents) for the same 1500
// nodes, all sent at once on a connection of their own; and, beside each tree read, the CPU time
// the application itself spent answering it.
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Desktop/linux/LinuxDesktop.hpp"
#include "TestSupport/PrivateDesktop.hpp"
#include "TestSupport/RecordingOverlay.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"

namespace {

using vesk::platform::AXElementRef;
using vesk::platform::AXValue;

constexpr int budgetStart = 1500;
constexpr int maxDepth = 40;

std::shared_ptr<vesk::platform::Desktop> desktop;
vesk::testing::FixtureApp* app = nullptr;

std::shared_ptr<vesk::AppDriver> driver;

AXElementRef frontWindow() {
  auto r = desktop->accessibility().application(app->pid())->attribute("AXFocusedWindow");
  return r.ok() ? std::get<AXElementRef>(*r.value) : nullptr;
}

size_t countOf(const vesk::AXNode& node) {
  size_t n = 1;
  for (const vesk::AXNode& c : node.children) n += countOf(c);
  return n;
}

// The app driver's tree reader on the front window; the number of nodes read.
size_t readTree() {
  int budget = budgetStart;
  return countOf(vesk::AppDriver::read(frontWindow(), budget, 0));
}

// The same reads straight on libatspi.
std::string text(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

size_t bareNode(AtspiAccessible* node, int& budget, int depth) {
  --budget;
  const AtspiRole role = atspi_accessible_get_role(node, nullptr);
  std::string label = text(atspi_accessible_get_name(node, nullptr));
  if (label.empty()) label = text(atspi_accessible_get_description(node, nullptr));
  if (label.empty()) {
    if (GHashTable* attributes = atspi_accessible_get_attributes(node, nullptr)) g_hash_table_unref(attributes);
  }
  size_t bytes = label.size();
  if (role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY) {
    AtspiText* t = atspi_accessible_get_text_iface(node);
    bytes += text(atspi_text_get_text(t, 0, -1, nullptr)).size();
    g_object_unref(t);
  }
  g_object_unref(atspi_accessible_get_state_set(node));
  if (depth < maxDepth && budget >= 1) {
    const int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count && budget > 0; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
      if (!child) continue;
      bytes += bareNode(child, budget, depth + 1);
      g_object_unref(child);
    }
  }
  if (AtspiComponent* c = atspi_accessible_get_component_iface(node)) {
    g_free(atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr));
    g_object_unref(c);
  }
  return bytes;
}

// The bus name and object path of each node the walk reads, in its order.
void collectNodes(AtspiAccessible* node, int& budget, int depth,
                  std::vector<std::pair<std::string, std::string>>& nodes) {
  --budget;
  nodes.emplace_back(ATSPI_OBJECT(node)->app->bus_name, ATSPI_OBJECT(node)->path);
  if (depth >= maxDepth || budget < 1) return;
  const int count = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < count && budget > 0; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    collectNodes(child, budget, depth + 1, nodes);
    g_object_unref(child);
  }
}

// A connection to the accessibility bus of its own, made as the reader's side connection is; null
// when the bus cannot be reached.
GDBusConnection* a11yConnection() {
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(session);
  if (!reply) return nullptr;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_variant_unref(reply);
  return connection;
}

AtspiAccessible* bareWindow() {
  AtspiAccessible* found = nullptr;
  AtspiAccessible* root = atspi_get_desktop(0);
  for (int i = 0; !found && i < atspi_accessible_get_child_count(root, nullptr); ++i) {
    AtspiAccessible* a = atspi_accessible_get_child_at_index(root, i, nullptr);
    if (a && static_cast<int>(atspi_accessible_get_process_id(a, nullptr)) == app->pid())
      found = atspi_accessible_get_child_at_index(a, 0, nullptr);
    if (a) g_object_unref(a);
  }
  g_object_unref(root);
  return found;
}

// The CPU time a process has used so far (user and system), in milliseconds.
double processCPU(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: the state is the first, utime the 12th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks * 1000 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The application's CPU time a run of the benchmark, as a counter beside the benchmark's own time.
struct AppCPU {
  benchmark::State& state;
  double start = processCPU(app->pid());
  ~AppCPU() {
    state.counters["app_cpu_ms"] = (processCPU(app->pid()) - start) / static_cast<double>(state.iterations());
  }
};

void TreeLive(benchmark::State& state) {
  AppCPU cpu{state};
  for (auto _ : state) benchmark::DoNotOptimize(readTree());
}

void TreeBareAtspi(benchmark::State& state) {
  AtspiAccessible* window = bareWindow();
  AppCPU cpu{state};
  for (auto _ : state) {
    int budget = budgetStart;
    benchmark::DoNotOptimize(bareNode(window, budget, 0));
  }
  g_object_unref(window);
}

// Every node's four calls sent before the first reply is read; the time until the last reply.
void TreeAppFloor(benchmark::State& state) {
  AtspiAccessible* window = bareWindow();
  std::vector<std::pair<std::string, std::string>> nodes;
  int budget = budgetStart;
  collectNodes(window, budget, 0, nodes);
  g_object_unref(window);
  GDBusConnection* connection = a11yConnection();
  if (!connection) {
    state.SkipWithError("the accessibility bus cannot be reached");
    return;
  }
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  size_t calls = 0;
  AppCPU cpu{state};
  for (auto _ : state) {
    size_t waiting = 0;
    const GAsyncReadyCallback replied = [](GObject* source, GAsyncResult* result, gpointer pending) {
      if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr))
        g_variant_unref(reply);
      --*static_cast<size_t*>(pending);
    };
    // No time-out: each would be a source of the context, looked at on every turn of its loop.
    const auto send = [&](const std::string& bus, const std::string& path, const char* iface, const char* method,
                          GVariant* args) {
      ++waiting;
      g_dbus_connection_call(connection, bus.c_str(), path.c_str(), iface, method, args, nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr, replied, &waiting);
    };
    for (const auto& [bus, path] : nodes) {
      send(bus, path, "org.a11y.atspi.Accessible", "GetRole", nullptr);
      send(bus, path, "org.a11y.atspi.Accessible", "GetState", nullptr);
      send(bus, path, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", "org.a11y.atspi.Accessible"));
      send(bus, path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u));
    }
    calls = waiting;
    while (waiting > 0) g_main_context_iteration(context, TRUE);
  }
  state.counters["calls"] = static_cast<double>(calls);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(connection);
}

// The app driver's settle after an action on a window that did not change.
void SettleStill(benchmark::State& state) {
  for (auto _ : state) driver->settle(app->pid(), vesk::CancelToken());
}

void SettleWaitsAlone(benchmark::State& state) {
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(350));
}

BENCHMARK(TreeLive)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(TreeBareAtspi)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(TreeAppFloor)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(SettleStill)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(SettleWaitsAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vesk::testing::PrivateDesktop::shared();
  app = new vesk::testing::FixtureApp({"--rows", "2000"});
  desktop = vesk::platform::makeLinuxDesktop();
  desktop->apps().activate(app->pid());
  driver = vesk::AppDriver::make({std::make_shared<vesk::DriveSettings>(
                                      std::make_shared<vesk::platform::MemoryDefaultsStore>()),
                                  desktop, std::make_shared<vesk::testing::RecordingOverlayBackend>(),
                                  vesk::Clock::system()});
  vesk::testing::eventually([] { return frontWindow() != nullptr; });
  atspi_init();
  // The first walk makes the application build its accessible objects (the rows' cells): done
  // once here, so that both sides read objects that exist.
  (void)driver->look("vesk-gtk-fixture");  // as before an action: the driver follows the app's changes
  if (readTree() != budgetStart) std::fprintf(stderr, "the window holds fewer than %d nodes\n", budgetStart);
  vesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (const auto ratio = reporter.ratio("TreeLive/iterations:10", "TreeBareAtspi/iterations:10"))
    std::printf("Tree of 1500 nodes: %.2fx a bare libatspi walk of the same reads (goal: under 200 ms)\n", *ratio);
  if (const auto ratio = reporter.ratio("TreeLive/iterations:10", "TreeAppFloor/iterations:10")) {
    std::printf("Tree of 1500 nodes: %.2fx four calls a node all sent at once (app_cpu_ms: the application's own "
                "CPU time)\n",
                *ratio);
  }
  if (const auto ratio = reporter.ratio("SettleStill/iterations:5", "SettleWaitsAlone/iterations:3"))
    std::printf("Settle on a still window: %.2fx its 350 ms of fixed waits (goal <= 1.5)\n", *ratio);
  driver.reset();
  desktop.reset();
  delete app;
  return 0;
}
