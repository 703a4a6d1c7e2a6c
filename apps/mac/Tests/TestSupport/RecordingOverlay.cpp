/*
 * Stands in for the live overlay by storing what each call passes and counting the calls.
 * makePanel hands out a panel and keeps a shared reference to it in panels, so a test can find it
 * again and read it back. The layout and press methods work on the drawing last set, reached
 * through banner(), and give or do nothing when there is no banner.
 */
#include "TestSupport/RecordingOverlay.hpp"

namespace vesk::testing {

void RecordingPanel::setContent(platform::OverlayDrawing drawing) {
  content = std::move(drawing);
  ++contentsSet;
}

void RecordingPanel::setFrame(platform::PanelFrame frame) { frames.push_back(frame); }

void RecordingPanel::orderFrontRegardless() {
  visible = true;
  ++orderedFront;
}

void RecordingPanel::orderOut() {
  visible = false;
  ++orderedOut;
}

// The pointer leads into content, so it holds only until the next setContent. Hiding the panel
// leaves the drawing in place.
const platform::OutlineDrawing* RecordingPanel::outline() const {
  return content ? std::get_if<platform::OutlineDrawing>(&*content) : nullptr;
}

const platform::BannerDrawing* RecordingPanel::banner() const {
  return content ? std::get_if<platform::BannerDrawing>(&*content) : nullptr;
}

std::optional<platform::ScreenRect> RecordingPanel::seedFrame() const {
  const platform::BannerDrawing* b = banner();
  if (!b || !b->seed) return std::nullopt;
  // Before the first setFrame the drawing's own height counts. A height of 36 and a seed of 16
  // give y = (36 - 16) / 2 = 10.
  const double height = frames.empty() ? b->height : frames.back().h;  // the row is centred in it
  return platform::ScreenRect{b->horizontalPadding, (height - b->seedSize) / 2, b->seedSize, b->seedSize};
}

std::optional<double> RecordingPanel::textStart() const {
  const platform::BannerDrawing* b = banner();
  if (!b) return std::nullopt;
  return b->horizontalPadding + (b->seed ? b->seedSize + b->seedGap : 0);
}

void RecordingPanel::pressFirst() {
  if (auto* b = banner(); b && b->first.action) b->first.action();
}

void RecordingPanel::pressSecond() {
  if (auto* b = banner(); b && b->second.action) b->second.action();
}

void RecordingPanel::pressEscape(int32_t into) {
  const platform::BannerDrawing* b = banner();
  if (!b || !visible || !b->escapeApp || b->escapeApp != into) return;
  // The first button is tried before the second, and the return keeps one key press to one action.
  for (const platform::OverlayButton* button : {&b->first, &b->second})
    if (button->escapeTriggers && button->action) return button->action();
}

std::shared_ptr<platform::OverlayPanel> RecordingOverlayBackend::makePanel(bool ignoresMouse) {
  // The panel takes its sizes here, so a later change of bannerFitting or bannerLeast reaches only
  // panels made after it.
  auto panel = std::make_shared<RecordingPanel>(ignoresMouse, ignoresMouse ? platform::ScreenSize{} : bannerFitting,
                                                ignoresMouse ? platform::ScreenSize{} : bannerLeast);
  panels.push_back(panel);
  return panel;
}

std::shared_ptr<RecordingPanel> RecordingOverlayBackend::outlinePanel() const {
  for (auto& p : panels)
    if (p->ignoresMouse) return p;
  return nullptr;
}

std::shared_ptr<RecordingPanel> RecordingOverlayBackend::bannerPanel() const {
  for (auto& p : panels)
    if (!p->ignoresMouse) return p;
  return nullptr;
}

}  // namespace vesk::testing
