#include "VeskDrive/Overlay/DrivenWindowOverlay.hpp"

#include <algorithm>

#include "VeskDrive/Overlay/OverlayViews.hpp"

namespace vesk {

std::shared_ptr<DrivenWindowOverlay> DrivenWindowOverlay::make(std::shared_ptr<platform::OverlayBackend> backend) {
  return std::shared_ptr<DrivenWindowOverlay>(new DrivenWindowOverlay(std::move(backend)));
}

DrivenWindowOverlay::DrivenWindowOverlay(std::shared_ptr<platform::OverlayBackend> backend)
    : backend_(std::move(backend)) {}

void DrivenWindowOverlay::show(const Rect& around, double cornerRadius, int32_t app) {
  // The window system's coordinates start at the bottom-left of the first screen.
  const double screenHeight = backend_->firstScreenHeight().value_or(0);
  const platform::PanelFrame outline{around.x - 3, screenHeight - around.y - around.h - 3, around.w + 6,
                                     around.h + 6};

  if (!line_) line_ = backend_->makePanel(/*ignoresMouse=*/true);
  line_->setContent(Outline{cornerRadius}.body());
  line_->setFrame(outline);
  line_->orderFrontRegardless();

  if (!banner_) banner_ = backend_->makePanel(/*ignoresMouse=*/false);
  std::weak_ptr<DrivenWindowOverlay> weak = weak_from_this();
  WorkingBanner view{seed,
                     [weak] {
                       if (auto self = weak.lock()) {
                         if (auto callback = self->onTakeOver) callback();
                       }
                     },
                     [weak] {
                       if (auto self = weak.lock()) {
                         if (auto callback = self->onStop) callback();
                       }
                     }};
  platform::BannerDrawing drawing = view.body();
  drawing.escapeApp = app;
  banner_->setContent(std::move(drawing));
  const platform::ScreenSize fits = banner_->fittingSize();
  // Centred on the window and no wider than it (a small window's banner gives up its text, then
  // its seed), but always wide enough for its buttons; its bottom edge 16 points above the window's.
  const double width = std::max({0.0, banner_->leastSize().width, std::min(around.w, fits.width)});
  double x = outline.x + outline.w / 2 - width / 2;
  // Its buttons stay on screen: a banner reaching past the screens' edge is pulled back.
  const double screens = backend_->screensWidth().value_or(0);
  if (width <= screens) x = std::clamp(x, 0.0, screens - width);
  banner_->setFrame({x, outline.y + 3 + 16, width, fits.height});
  banner_->orderFrontRegardless();
}

void DrivenWindowOverlay::hide() {
  if (line_) line_->orderOut();
  if (banner_) banner_->orderOut();
}

}  // namespace vesk
