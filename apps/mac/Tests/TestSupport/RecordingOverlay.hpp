// An overlay backend that draws nothing and records what the overlay asked of it: the panels,
// their content, frames and order, so tests check where the outline and banner went and press
// the banner's buttons. Main queue only, like the live backend; tests read it through runSync.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/OverlayBackend.hpp"

namespace vesk::testing {

class RecordingPanel final : public platform::OverlayPanel {
 public:
  RecordingPanel(bool ignores, platform::ScreenSize fits, platform::ScreenSize leastFits)
      : ignoresMouse(ignores), fitting(fits), least(leastFits) {}

  void setContent(platform::OverlayDrawing drawing) override;
  platform::ScreenSize fittingSize() override { return fitting; }
  platform::ScreenSize leastSize() override { return least; }
  void setFrame(platform::PanelFrame frame) override;
  void orderFrontRegardless() override;
  void orderOut() override;

  const bool ignoresMouse;
  platform::ScreenSize fitting;  // what fittingSize answers
  platform::ScreenSize least;    // what leastSize answers
  std::optional<platform::OverlayDrawing> content;
  int contentsSet = 0;
  std::vector<platform::PanelFrame> frames;  // every frame set, in order
  bool visible = false;
  int orderedFront = 0;
  int orderedOut = 0;

  // The current banner's buttons, as a person's press (does nothing without a banner).
  void pressFirst();
  void pressSecond();
  // The person's Escape key typed into a window of process `into`: presses the button it triggers
  // while the panel is shown and marks that process's window.
  void pressEscape(int32_t into);
  const platform::OutlineDrawing* outline() const;
  const platform::BannerDrawing* banner() const;
  // The current banner laid out as its drawing says, from the panel's top-left corner at its last
  // frame: the seed's frame (none without a seed) and where the text starts.
  std::optional<platform::ScreenRect> seedFrame() const;
  std::optional<double> textStart() const;
};

class RecordingOverlayBackend final : public platform::OverlayBackend {
 public:
  std::shared_ptr<platform::OverlayPanel> makePanel(bool ignoresMouse) override;
  std::optional<double> firstScreenHeight() override { return screenHeight; }
  std::optional<double> screensWidth() override { return screenWidth; }

  std::optional<double> screenHeight = 1000.0;
  std::optional<double> screenWidth = 2000.0;
  platform::ScreenSize bannerFitting{300, 36};  // the fitting size of panels that receive the mouse
  platform::ScreenSize bannerLeast{0, 36};      // and their least size
  std::vector<std::shared_ptr<RecordingPanel>> panels;  // in the order they were made

  // The panel that ignores the mouse (the outline) and the one that does not (the banner).
  std::shared_ptr<RecordingPanel> outlinePanel() const;
  std::shared_ptr<RecordingPanel> bannerPanel() const;
};

}  // namespace vesk::testing
