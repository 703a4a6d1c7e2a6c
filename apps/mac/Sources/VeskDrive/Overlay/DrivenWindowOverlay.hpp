// The driven-window overlay: an amber outline just outside the window the app driver
// works in, and a banner near its bottom edge with Take Over and Stop, in two floating panels of
// the platform's OverlayBackend. Placed from a window rectangle in accessibility coordinates.
//
// Main queue only: every operation, and the button callbacks, run there; nothing blocks or fails.
#pragma once

#include <functional>
#include <memory>

#include "Platform/Desktop/OverlayBackend.hpp"
#include "VeskDrive/Screen.hpp"

namespace vesk {

class DrivenWindowOverlay final : public std::enable_shared_from_this<DrivenWindowOverlay> {
 public:
  // No panels (they are made on the first show), no callbacks, no seed.
  static std::shared_ptr<DrivenWindowOverlay> make(std::shared_ptr<platform::OverlayBackend> backend);
  DrivenWindowOverlay(const DrivenWindowOverlay&) = delete;
  DrivenWindowOverlay& operator=(const DrivenWindowOverlay&) = delete;

  // The window's rectangle in screen points (top-left origin, y downward) and its corner radius:
  // shows both panels around it, or moves them there, with fresh content. The banner takes its
  // fitting size, but no more width than the window has unless its buttons need more (its text
  // and seed give way first); centred on the window, but pulled back within the screens' width
  // when it would reach past their edge. `app`: the process that owns the window; the person's
  // Escape typed into it presses Take Over (none: Escape is left to the applications).
  void show(const Rect& around, double cornerRadius, int32_t app = 0);
  // Orders both panels out; they stay for the next show.
  void hide();

  // Read when a button is pressed, so a callback set later still takes effect.
  std::function<void()> onTakeOver;
  std::function<void()> onStop;  // set by the host application
  // Shown at the banner's leading end from the next show on; set by the host application.
  std::shared_ptr<platform::OverlaySeedView> seed;

  // The panels, once made (for tests and the host application).
  const std::shared_ptr<platform::OverlayPanel>& line() const { return line_; }
  const std::shared_ptr<platform::OverlayPanel>& banner() const { return banner_; }

 private:
  explicit DrivenWindowOverlay(std::shared_ptr<platform::OverlayBackend> backend);

  const std::shared_ptr<platform::OverlayBackend> backend_;
  std::shared_ptr<platform::OverlayPanel> line_;
  std::shared_ptr<platform::OverlayPanel> banner_;
};

}  // namespace vesk
