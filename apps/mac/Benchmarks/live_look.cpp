// bench_live_look: reading the accessibility tree of the GTK fixture's window with 2000 rows on a
// private Xvfb display, through the live desktop with the app driver's own tree reader (1500 nodes
// depth first), against a bare libatspi walk that reads the same things of the same nodes one
// round trip after another. Also the app driver's settle on a window that no longer changes (wait
// 200 ms, wait 150 ms, compare the window's signatures, reading them only when the application
// told of a change), against its fixed waits alone (350 ms).
#include <atspi/atspi.h>

#include <thread>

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

void TreeLive(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readTree());
}

void TreeBareAtspi(benchmark::State& state) {
  AtspiAccessible* window = bareWindow();
  for (auto _ : state) {
    int budget = budgetStart;
    benchmark::DoNotOptimize(bareNode(window, budget, 0));
  }
  g_object_unref(window);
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
  if (const auto ratio = reporter.ratio("SettleStill/iterations:5", "SettleWaitsAlone/iterations:3"))
    std::printf("Settle on a still window: %.2fx its 350 ms of fixed waits (goal <= 1.5)\n", *ratio);
  driver.reset();
  desktop.reset();
  delete app;
  return 0;
}
