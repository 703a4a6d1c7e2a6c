// The overlay's panels on X11 as GTK3 windows: override-redirect popups (undecorated, never
// focused, left out of window lists and cycling), raised above the other windows when shown. The
// X server has no compositor to blend a clear background, so the outline is a window shaped to
// its band (the driven window shows through the middle) whose input shape is empty (clicks pass
// through), and the banner is an opaque capsule-coloured bar. Captures never show either: they
// read the captured window's own pixmap. While a banner whose button Escape presses is shown, the
// person's Escape key without modifiers presses that button when it goes to a window of the app
// the banner marks or to the banner itself, and goes on to its window otherwise.
//
// GTK runs on a thread of its own, started with the first panel; the panels' operations, called
// on the main queue, are handed to it in order, and its button presses come back to the main
// queue. Without a display the panels keep their state and draw nothing.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Desktop/OverlayBackend.hpp"
#include "Platform/Desktop/OverlaySeedImage.hpp"
#include "Platform/Desktop/linux/AtspiAccessibility.hpp"
#include "Platform/Desktop/linux/X11Desktop.hpp"
#include "Platform/Queues.hpp"

#include <unistd.h>

namespace vesk::platform {
namespace {

// The GTK thread: started once, for the life of the process (GTK cannot be started twice).
class GtkThread {
 public:
  static GtkThread& shared() {
    static GtkThread* thread = new GtkThread();  // never destroyed: GTK outlives static teardown
    return *thread;
  }
  bool available() const { return available_; }
  std::optional<double> screenHeight() const { return available_ ? std::optional<double>(height_) : std::nullopt; }
  std::optional<double> screensWidth() const { return available_ ? std::optional<double>(width_) : std::nullopt; }

  // Runs `task` on the GTK thread after the tasks handed over before it. Always queued: GLib's
  // invoke would run it at once on a calling thread that manages to own the default context.
  void post(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &GtkThread::runTask, boxed, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
  template <class T>
  T call(std::function<T()> task) {
    std::promise<T> done;
    auto result = done.get_future();
    post([&] { done.set_value(task()); });
    return result.get();
  }

 private:
  GtkThread() {
    if (!std::getenv("DISPLAY")) return;
    std::promise<bool> started;
    auto ready = started.get_future();
    std::thread([this, &started] { loop(started); }).detach();
    available_ = ready.get();
  }

  void loop(std::promise<bool>& started) {
    if (!initialize()) {
      started.set_value(false);
      return;
    }
    GdkRectangle first{};
    if (GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0))
      gdk_monitor_get_geometry(monitor, &first);
    height_ = first.height;
    width_ = gdk_window_get_width(gdk_get_default_root_window());  // all the monitors together
    started.set_value(true);
    run();
  }

  // GTK's start, under the AT-SPI lane: it sets up types and sources on the default main context
  // that the accessibility calls of other threads use under that lane.
  static bool initialize() {
    std::lock_guard lock(atspiLane());
    // This process reads other applications over AT-SPI; its own windows stay off that bus.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    claimXErrorHandler();
    if (!gtk_init_check(nullptr, nullptr)) return false;
    claimXErrorHandler();  // GTK put in its own; ours passes GTK's errors on to it
    // Owned by this thread before any task can be handed over, and for good.
    return g_main_context_acquire(g_main_context_default());
  }

  // gtk_main, but dispatching under the AT-SPI lane (see atspiLane): only the wait for work
  // happens without it.
  static void run() {
    GMainContext* context = g_main_context_default();
    std::vector<GPollFD> fds(16);
    while (true) {
      gint priority = 0, timeout = -1, count = 0;
      {
        std::lock_guard lock(atspiLane());
        g_main_context_prepare(context, &priority);
        while ((count = g_main_context_query(context, priority, &timeout, fds.data(), static_cast<gint>(fds.size()))) >
               static_cast<gint>(fds.size()))
          fds.resize(static_cast<size_t>(count));
      }
      g_main_context_get_poll_func(context)(fds.data(), static_cast<guint>(count), timeout);
      std::lock_guard lock(atspiLane());
      if (g_main_context_check(context, priority, fds.data(), count)) g_main_context_dispatch(context);
    }
  }

  static gboolean runTask(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    (*task)();
    delete task;
    return G_SOURCE_REMOVE;
  }

  std::atomic<bool> available_{false};
  double height_ = 0;
  double width_ = 0;
};

// "#rrggbb" for Pango markup (its alpha goes in an attribute of its own).
std::string markupColour(const OverlayRGBA& c) {
  char text[16];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", int(std::lround(c.red * 255)) & 0xff,
                int(std::lround(c.green * 255)) & 0xff, int(std::lround(c.blue * 255)) & 0xff);
  return text;
}

// "rgba(...)" for CSS.
std::string hex(const OverlayRGBA& c) {
  char text[32];
  std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%.3f)", int(std::lround(c.red * 255)), int(std::lround(c.green * 255)),
                int(std::lround(c.blue * 255)), c.alpha);
  return text;
}

// The light or dark form of a colour, as GTK's theme preference says.
OverlayRGBA resolve(const OverlayColour& colour) {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark ? colour.dark : colour.light;
}

GtkWidget* gap(double width) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_size_request(box, static_cast<int>(std::lround(width)), -1);
  return box;
}

// Text in the system font, semibold, at its size and colour.
GtkWidget* textLabel(const OverlayText& text) {
  GtkWidget* label = gtk_label_new(nullptr);
  const OverlayRGBA colour = resolve(text.colour);
  gchar* markup = g_markup_printf_escaped(
      "<span font_size='%dpt' weight='600' foreground='%s' fgalpha='%d%%'>%s</span>",
      static_cast<int>(std::lround(text.size)), markupColour(colour).c_str(),
      std::clamp(static_cast<int>(std::lround(colour.alpha * 100)), 1, 100), text.text.c_str());
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  return label;
}

void styled(GtkWidget* widget, const std::string& css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  g_object_unref(provider);
}

void pressed(GtkButton*, gpointer data) {
  auto action = *static_cast<std::function<void()>*>(data);
  if (action) MainQueue::shared().post(std::move(action));
}

GtkWidget* button(const OverlayButton& b) {
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, static_cast<int>(std::lround(b.spacing)));
  if (b.symbol) {
    // The stop symbol as a filled square.
    gtk_container_add(GTK_CONTAINER(content), textLabel({"\u25A0", b.symbolSize, b.symbolColour}));
  }
  gtk_container_add(GTK_CONTAINER(content), textLabel(b.title));
  GtkWidget* widget = gtk_button_new();
  gtk_button_set_relief(GTK_BUTTON(widget), GTK_RELIEF_NONE);
  gtk_container_add(GTK_CONTAINER(widget), content);
  std::string css = "button { border-radius: 999px; min-height: " + std::to_string(std::lround(b.height)) +
                    "px; padding: 0 " + std::to_string(std::lround(b.horizontalPadding)) + "px; box-shadow: none; ";
  css += b.fill ? "background: " + hex(resolve(*b.fill)) + "; " : "background: none; ";
  if (b.border) {
    OverlayRGBA border = resolve(*b.border);
    border.alpha *= b.borderOpacity;
    css += "border: " + std::to_string(std::lround(b.borderWidth)) + "px solid " + hex(border) + "; ";
  } else {
    css += "border: none; ";
  }
  styled(widget, css + "}");
  auto* action = new std::function<void()>(b.action);
  g_signal_connect_data(widget, "clicked", G_CALLBACK(pressed), action,
                        [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                        GConnectFlags(0));
  return widget;
}

// The seed image in a cairo surface (premultiplied, native-endian ARGB), or none when cairo
// cannot hold one that large.
cairo_surface_t* seedSurface(const OverlaySeedImage& image) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width(), image.height());
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const auto* rgba = reinterpret_cast<const unsigned char*>(image.pixels().data());
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < image.width(); ++x, rgba += 4) {
      const uint32_t a = rgba[3];
      const auto premultiplied = [a](uint32_t c) { return (c * a + 127) / 255; };
      row[x] = a << 24 | premultiplied(rgba[0]) << 16 | premultiplied(rgba[1]) << 8 | premultiplied(rgba[2]);
    }
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

// The image scaled to fit the area, keeping its proportions, centred.
gboolean drawSeed(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* surface = static_cast<cairo_surface_t*>(data);
  const double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  const double iw = cairo_image_surface_get_width(surface), ih = cairo_image_surface_get_height(surface);
  const double scale = std::min(w / iw, h / ih);
  cairo_translate(cr, (w - iw * scale) / 2, (h - ih * scale) / 2);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  return FALSE;
}

// The seed framed at `size` x `size`: an image drawn into it; a view of another kind keeps only its
// place, since only an image can cross from the host application to this backend's GTK thread.
GtkWidget* seedView(const OverlaySeedView& seed, double size) {
  const int side = static_cast<int>(std::lround(size));
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, side, side);
  gtk_widget_set_valign(area, GTK_ALIGN_CENTER);
  const auto* image = dynamic_cast<const OverlaySeedImage*>(&seed);
  if (cairo_surface_t* surface = image ? seedSurface(*image) : nullptr) {
    // The area owns the surface (a copy of the pixels), so the seed itself is not kept here.
    g_object_set_data_full(G_OBJECT(area), "vesk-seed", surface,
                           [](gpointer s) { cairo_surface_destroy(static_cast<cairo_surface_t*>(s)); });
    g_signal_connect(area, "draw", G_CALLBACK(drawSeed), surface);
  }
  return area;
}

// `child` in a frame that takes what width it is given, up to the child's natural width, and cuts
// the child off at its trailing end below that.
GtkWidget* trailingCut(GtkWidget* child) {
  GtkWidget* viewport = gtk_viewport_new(nullptr, nullptr);
  gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
  gtk_container_add(GTK_CONTAINER(viewport), child);
  GtkWidget* clip = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(clip), GTK_POLICY_EXTERNAL, GTK_POLICY_NEVER);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(clip), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(clip), TRUE);
  gtk_container_add(GTK_CONTAINER(clip), viewport);
  return clip;
}

GtkWidget* banner(const BannerDrawing& d) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkWidget* lead = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  if (d.seed) {
    gtk_container_add(GTK_CONTAINER(lead), seedView(*d.seed, d.seedSize));
    gtk_container_add(GTK_CONTAINER(lead), gap(d.seedGap));
  }
  gtk_container_add(GTK_CONTAINER(lead), textLabel(d.text));
  gtk_container_add(GTK_CONTAINER(lead), gap(d.gapAfterText));
  // Given less width than it fits in, the gap after the text and the text give way first, then the
  // seed, cut off at their trailing end; the buttons never do. (Not an ellipsized label: Pango's
  // ellipsis at widths this small crashes now and then.)
  GtkWidget* cut = trailingCut(lead);
  gtk_widget_set_hexpand(cut, TRUE);
  gtk_container_add(GTK_CONTAINER(row), cut);
  gtk_container_add(GTK_CONTAINER(row), button(d.first));
  gtk_container_add(GTK_CONTAINER(row), gap(d.gapBetweenButtons));
  gtk_container_add(GTK_CONTAINER(row), button(d.second));
  gtk_widget_set_valign(row, GTK_ALIGN_CENTER);
  // An event box draws no CSS padding: the leading and trailing padding are the row's margins, so
  // that the seed (or the text) starts after them.
  gtk_widget_set_margin_start(row, static_cast<int>(std::lround(d.horizontalPadding)));
  gtk_widget_set_margin_end(row, static_cast<int>(std::lround(d.horizontalPadding)));
  GtkWidget* capsule = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(capsule), row);
  gtk_widget_set_size_request(capsule, -1, static_cast<int>(std::lround(d.height)));
  styled(capsule, "* { background-color: " + hex(resolve(d.background)) + "; padding: " +
                      std::to_string(std::lround(d.verticalPadding)) + "px 0; }");
  return capsule;
}

// The outline paints the band along the inside of its bounds.
gboolean drawOutline(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto& d = *static_cast<OutlineDrawing*>(data);
  const double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  const double inset = d.lineWidth / 2, r = std::max(0.0, std::min({d.cornerRadius, w / 2, h / 2}) - inset);
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - inset - r, inset + r, r, -M_PI / 2, 0);
  cairo_arc(cr, w - inset - r, h - inset - r, r, 0, M_PI / 2);
  cairo_arc(cr, inset + r, h - inset - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, inset + r, inset + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  const OverlayRGBA c = resolve(d.stroke);
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  cairo_set_line_width(cr, d.lineWidth);
  cairo_stroke(cr);
  return TRUE;
}

// One panel's window, used on the GTK thread only.
struct PanelWindow {
  GtkWidget* window = nullptr;
  bool ignoresMouse = false;
  std::unique_ptr<OutlineDrawing> outline;
  int lineWidth = 0;
  std::function<void()> onEscape;  // the action of the content's button that Escape presses
  int32_t escapeApp = 0;           // the process whose Escape presses it
  bool shown = false;
};

// The newest shown panel with a button that the person's Escape presses holds that key for the
// app it marks (see holdEscape: the key is judged off this thread, so a busy GTK thread never
// holds up the person's keyboard). GTK thread only.
class EscapeHolders {
 public:
  static EscapeHolders& shared() {
    static EscapeHolders* holders = new EscapeHolders();  // lives with the GTK thread
    return *holders;
  }

  // Brings the panel's place among the holders up to date with whether it is shown and has a
  // button for Escape, and hands the newest holder's app and button to the hold.
  void update(PanelWindow& p) {
    auto at = std::find(holders_.begin(), holders_.end(), &p);
    const bool holds = p.window && p.shown && p.onEscape && p.escapeApp;
    if (holds && at == holders_.end()) holders_.push_back(&p);
    if (!holds && at != holders_.end()) holders_.erase(at);
    const PanelWindow* newest = holders_.empty() ? nullptr : holders_.back();
    const unsigned long banner = newest ? gdk_x11_window_get_xid(gtk_widget_get_window(newest->window)) : 0;
    holdEscape(newest ? newest->escapeApp : 0, banner, newest ? newest->onEscape : nullptr);
  }

 private:
  std::vector<PanelWindow*> holders_;  // in the order they were shown; the last one answers
};

void shapeToBand(PanelWindow& p, int w, int h) {
  if (!p.outline) {
    gtk_widget_shape_combine_region(p.window, nullptr);
    return;
  }
  const int band = std::max(1, p.lineWidth);
  cairo_rectangle_int_t outer{0, 0, w, h}, inner{band, band, std::max(0, w - 2 * band), std::max(0, h - 2 * band)};
  cairo_region_t* region = cairo_region_create_rectangle(&outer);
  cairo_region_subtract_rectangle(region, &inner);
  gtk_widget_shape_combine_region(p.window, region);
  cairo_region_destroy(region);
}

void makeWindow(PanelWindow& p) {
  p.window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_accept_focus(GTK_WINDOW(p.window), FALSE);
  gtk_widget_set_app_paintable(p.window, p.ignoresMouse);
  g_signal_connect(p.window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
    GdkWindow* gdk = gtk_widget_get_window(w);
    // Marks the window as this process's, so that our input monitor leaves clicks on it alone.
    const long pid = ::getpid();
    gdk_property_change(gdk, gdk_atom_intern_static_string("_NET_WM_PID"), gdk_atom_intern_static_string("CARDINAL"), 32,
                        GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(&pid), 1);
  }), nullptr);
  if (p.ignoresMouse) {
    // An empty input shape: clicks go to whatever lies below.
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(p.window, none);
    cairo_region_destroy(none);
  }
  gtk_widget_realize(p.window);
}

void setContent(PanelWindow& p, const OverlayDrawing& drawing) {
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(p.window))) gtk_widget_destroy(child);
  if (const auto* outline = std::get_if<OutlineDrawing>(&drawing)) {
    p.outline = std::make_unique<OutlineDrawing>(*outline);
    p.lineWidth = static_cast<int>(std::lround(outline->lineWidth));
    p.onEscape = nullptr;
    GtkWidget* area = gtk_drawing_area_new();
    g_signal_connect(area, "draw", G_CALLBACK(drawOutline), p.outline.get());
    gtk_container_add(GTK_CONTAINER(p.window), area);
  } else {
    p.outline.reset();
    const auto& b = std::get<BannerDrawing>(drawing);
    gtk_container_add(GTK_CONTAINER(p.window), banner(b));
    p.onEscape = b.first.escapeTriggers ? b.first.action : b.second.escapeTriggers ? b.second.action : nullptr;
    p.escapeApp = b.escapeApp;
  }
  gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(p.window)));
  EscapeHolders::shared().update(p);
}

void setFrame(PanelWindow& p, PanelFrame frame, double screenHeight) {
  const int w = std::max(1, static_cast<int>(std::lround(frame.w)));
  const int h = std::max(1, static_cast<int>(std::lround(frame.h)));
  // From the window system's bottom-left origin to X's top-left one.
  gtk_window_move(GTK_WINDOW(p.window), static_cast<int>(std::lround(frame.x)),
                  static_cast<int>(std::lround(screenHeight - frame.y - frame.h)));
  gtk_widget_set_size_request(p.window, w, h);
  gtk_window_resize(GTK_WINDOW(p.window), w, h);
  shapeToBand(p, w, h);
  gtk_widget_queue_draw(p.window);
}

class GtkPanel final : public OverlayPanel {
 public:
  explicit GtkPanel(bool ignoresMouse) : window_(std::make_shared<PanelWindow>()) {
    window_->ignoresMouse = ignoresMouse;
    auto& gtk = GtkThread::shared();
    if (gtk.available()) gtk.post([window = window_] { makeWindow(*window); });
  }
  ~GtkPanel() override {
    onGtk([](PanelWindow& p) {
      gtk_widget_destroy(p.window);
      p.window = nullptr;
      EscapeHolders::shared().update(p);
    });
  }

  void setContent(OverlayDrawing drawing) override {
    onGtk([drawing](PanelWindow& p) { platform::setContent(p, drawing); });
  }
  ScreenSize fittingSize() override { return contentSize(/*least=*/false); }
  ScreenSize leastSize() override { return contentSize(/*least=*/true); }
  void setFrame(PanelFrame frame) override {
    const double height = GtkThread::shared().screenHeight().value_or(0);
    onGtk([frame, height](PanelWindow& p) { platform::setFrame(p, frame, height); });
  }
  void orderFrontRegardless() override {
    onGtk([](PanelWindow& p) {
      gtk_widget_show(p.window);
      gdk_window_raise(gtk_widget_get_window(p.window));
      p.shown = true;
      EscapeHolders::shared().update(p);
    });
  }
  void orderOut() override {
    onGtk([](PanelWindow& p) {
      gtk_widget_hide(p.window);
      p.shown = false;
      EscapeHolders::shared().update(p);
    });
  }

 private:
  ScreenSize contentSize(bool least) {
    auto& gtk = GtkThread::shared();
    if (!gtk.available()) return {};
    auto window = window_;
    return gtk.call<ScreenSize>([window, least] {
      GtkRequisition minimum{}, natural{};
      if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window->window)))
        gtk_widget_get_preferred_size(child, &minimum, &natural);
      const GtkRequisition& size = least ? minimum : natural;
      return ScreenSize{double(size.width), double(size.height)};
    });
  }
  void onGtk(std::function<void(PanelWindow&)> step) {
    auto& gtk = GtkThread::shared();
    if (!gtk.available()) return;
    gtk.post([window = window_, step = std::move(step)] {
      if (window->window) step(*window);
    });
  }
  std::shared_ptr<PanelWindow> window_;
};

class GtkBackend final : public OverlayBackend {
 public:
  std::shared_ptr<OverlayPanel> makePanel(bool ignoresMouse) override {
    return std::make_shared<GtkPanel>(ignoresMouse);
  }
  std::optional<double> firstScreenHeight() override { return GtkThread::shared().screenHeight(); }
  std::optional<double> screensWidth() override { return GtkThread::shared().screensWidth(); }
};

}  // namespace

std::shared_ptr<OverlayBackend> OverlayBackend::live() { return std::make_shared<GtkBackend>(); }

}  // namespace vesk::platform
