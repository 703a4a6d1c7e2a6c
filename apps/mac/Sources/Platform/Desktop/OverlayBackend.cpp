#include "Platform/Desktop/OverlayBackend.hpp"

namespace vesk::platform {
namespace {

class HeadlessPanel final : public OverlayPanel {
 public:
  void setContent(OverlayDrawing drawing) override { drawing_ = std::move(drawing); }
  ScreenSize fittingSize() override { return {}; }
  void setFrame(PanelFrame frame) override { frame_ = frame; }
  void orderFrontRegardless() override { shown_ = true; }
  void orderOut() override { shown_ = false; }

 private:
  std::optional<OverlayDrawing> drawing_;
  PanelFrame frame_;
  bool shown_ = false;
};

class HeadlessBackend final : public OverlayBackend {
 public:
  std::shared_ptr<OverlayPanel> makePanel(bool) override { return std::make_shared<HeadlessPanel>(); }
  std::optional<double> firstScreenHeight() override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<OverlayBackend> OverlayBackend::live() { return std::make_shared<HeadlessBackend>(); }

}  // namespace vesk::platform
