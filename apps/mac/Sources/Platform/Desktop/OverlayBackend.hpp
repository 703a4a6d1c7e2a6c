// Floating panels drawn over other applications' windows (borderless non-activating NSPanels with
// hosting views on a Mac; undecorated, always-on-top GTK3 windows on X11): what the driven-window
// overlay (VeskDrive/Overlay) draws with. The backend draws two fixed kinds of content, an outline
// and a banner, described here down to their sizes and colours, and calls the banner's buttons'
// actions when the person presses them.
//
// Threads: every operation, and every button action, runs on the main queue. Blocking: none of
// them waits; drawing happens when the window system asks for it. Failure: nothing throws; a
// backend without a window system keeps the panels' state and shows nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Platform/Desktop/Geometry.hpp"

namespace vesk::platform {

// An sRGB colour with alpha.
struct OverlayRGBA {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  bool operator==(const OverlayRGBA&) const = default;
};

// A colour resolved when drawn: `dark` when the panel's appearance is dark (its best match among
// the dark and the light appearance is the dark one), `light` otherwise.
struct OverlayColour {
  OverlayRGBA light;
  OverlayRGBA dark;
  bool operator==(const OverlayColour&) const = default;
};

// A view that the host application puts at the banner's leading end (an image, say); what it is
// and how it draws is between the host application and the backend.
class OverlaySeedView {
 public:
  virtual ~OverlaySeedView() = default;
};

// A rounded rectangle with continuous corners filling the panel, stroked along the inside of its
// bounds (a stroke border).
struct OutlineDrawing {
  double cornerRadius = 0;
  double lineWidth = 0;
  OverlayColour stroke;
  bool operator==(const OutlineDrawing&) const = default;
};

// Text in the system font, semibold.
struct OverlayText {
  std::string text;
  double size = 12;
  OverlayColour colour;
  bool operator==(const OverlayText&) const = default;
};

// A plain-style button: its content on a continuous capsule, `horizontalPadding` either side of
// the content, `height` high.
struct OverlayButton {
  std::optional<std::string> symbol;  // a system symbol before the title ("stop.fill")
  double symbolSize = 0;
  OverlayColour symbolColour;
  double spacing = 0;  // between symbol and title
  OverlayText title;
  double horizontalPadding = 0;
  double height = 0;
  std::optional<OverlayColour> fill;  // a filled capsule
  std::optional<OverlayColour> border;  // a capsule stroked along the inside of its bounds
  double borderOpacity = 1;
  double borderWidth = 0;
  // The person's Escape key without modifiers presses it while its panel is shown and the key goes
  // to a window of the banner's `escapeApp` (that app then does not get it). Typed into any other
  // application, Escape reaches that application.
  bool escapeTriggers = false;
  std::function<void()> action;  // called on the main queue when pressed
};

// From the leading end, centred vertically, without spacing: the seed (when set) framed at
// seedSize x seedSize and `seedGap` after it; the text; a fixed gap; the first button; a fixed
// gap; the second button. The whole row has `verticalPadding` above and below and
// `horizontalPadding` either side, is `height` high, lies on a filled continuous capsule of
// `background` and takes its ideal size.
struct BannerDrawing {
  // The process whose window the banner marks (see OverlayButton::escapeTriggers); 0 for none.
  int32_t escapeApp = 0;
  std::shared_ptr<OverlaySeedView> seed;
  double seedSize = 0;
  double seedGap = 0;
  OverlayText text;
  double gapAfterText = 0;
  OverlayButton first;
  double gapBetweenButtons = 0;
  OverlayButton second;
  double verticalPadding = 0;
  double horizontalPadding = 0;
  double height = 0;
  OverlayColour background;
};

using OverlayDrawing = std::variant<OutlineDrawing, BannerDrawing>;

// A frame in the window-system convention: origin at the bottom-left of the primary screen, y
// growing upward, in points.
using PanelFrame = ScreenRect;

// One floating panel: non-activating, borderless, not opaque, with a clear background and no
// shadow, at the floating window level, on every space and beside full-screen windows, left out
// of window cycling, and never shown in screen captures (WindowList::captureJPEG).
class OverlayPanel {
 public:
  virtual ~OverlayPanel() = default;
  // Replaces the panel's content with a new view drawing `drawing`.
  virtual void setContent(OverlayDrawing drawing) = 0;
  // The size the current content fits in (its ideal size).
  virtual ScreenSize fittingSize() = 0;
  // The least size the current content is drawn whole in: for a banner, its buttons, gaps and
  // padding, with no room for its text and seed.
  virtual ScreenSize leastSize() = 0;
  // Moves and resizes the panel and draws it at once. A banner given less width than it fits in
  // gives way with its text first, then its seed (cut off at the text's end); its buttons always
  // show whole, so it is not to be given less than its least size.
  virtual void setFrame(PanelFrame frame) = 0;
  // Shows the panel above the other windows, whichever application is active.
  virtual void orderFrontRegardless() = 0;
  // Hides the panel; it keeps its content and frame for the next orderFrontRegardless.
  virtual void orderOut() = 0;
};

class OverlayBackend {
 public:
  virtual ~OverlayBackend() = default;
  // A new panel, hidden. With `ignoresMouse` clicks pass through it to the window below;
  // without, the panel receives them (and the application under it does not).
  virtual std::shared_ptr<OverlayPanel> makePanel(bool ignoresMouse) = 0;
  // The height of the first screen's frame in points; absent when there is no screen.
  virtual std::optional<double> firstScreenHeight() = 0;
  // How far the screens reach to the right of the first screen's left edge, in points; absent
  // when there is no screen.
  virtual std::optional<double> screensWidth() = 0;

  // This machine's backend: on Linux GTK3 windows on $DISPLAY (linux/GtkOverlay.cpp); without a
  // display, panels that draw nothing on a desktop without screens.
  static std::shared_ptr<OverlayBackend> live();
};

}  // namespace vesk::platform
