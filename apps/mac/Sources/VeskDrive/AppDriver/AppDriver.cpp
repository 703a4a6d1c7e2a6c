// The driver's state, finding an app, the window capture and the look.
#include "VeskDrive/AppDriver/AppDriver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Base/Text.hpp"
#include "Platform/Queues.hpp"

namespace vesk {

using platform::RunningApp;

// Builds the driver and turns an app's id or name into a look: `look` finds the process, reads its
// front window's tree, takes the picture and keeps the result for later actions. Change counts
// taken around the tree read and after the pixels tell `takePicture` whether the window must be
// read again, and `remember` compares the two reads before it lets the image stay. Worker threads
// share the per-process table, so it is used in short sections under `lock_`, between the slow
// desktop calls. Each entry is tied to a launch date, so a reused pid starts empty.
std::shared_ptr<AppDriver> AppDriver::make(Parts parts) {
  return std::shared_ptr<AppDriver>(new AppDriver(std::move(parts)));
}

std::shared_ptr<AppDriver> AppDriver::live(std::shared_ptr<DriveSettings> settings) {
  auto desktop = platform::Desktop::live();
  return make({std::move(settings), desktop, platform::OverlayBackend::live(), Clock::system()});
}

// Private, so that `make` puts each driver into a `shared_ptr`: `look` calls `weak_from_this`,
// which needs a shared owner.
AppDriver::AppDriver(Parts parts)
    : settings_(std::move(parts.settings)),
      desktop_(std::move(parts.desktop)),
      clock_(std::move(parts.clock)),
      overlay_(DrivenWindowOverlay::make(std::move(parts.overlay))) {}

bool AppDriver::accessibilityAllowed() { return desktop_->permissions().accessibilityTrusted(); }

bool AppDriver::screenRecordingAllowed() { return desktop_->permissions().screenCaptureAllowed(); }

std::optional<std::string> AppDriver::jpeg(const platform::RGBImage& image, double quality) {
  return platform::encodeJPEG(image, quality);
}

AppDriver::Process& AppDriver::process(int32_t pid, const std::optional<WallTime>& launchDate) {
  auto [it, made] = processes_.try_emplace(pid);
  // Replacing the whole entry also drops the take-over time, so a new process under an old pid is
  // not refused for what happened to the earlier one. Two absent launch dates count as the same
  // process.
  if (!made && it->second.launchDate != launchDate) it->second = Process{};
  it->second.launchDate = launchDate;
  return it->second;
}

void AppDriver::forgetEnded() {
  std::vector<std::pair<int32_t, std::optional<WallTime>>> known;
  {
    std::lock_guard lock(lock_);
    for (const auto& [pid, p] : processes_) known.emplace_back(pid, p.launchDate);
  }
  // Asked outside the lock: the desktop may take a moment.
  std::erase_if(known, [&](const auto& k) { return desktop_->apps().stillRunning(k.first, k.second); });
  std::lock_guard lock(lock_);
  for (const auto& [pid, launchDate] : known) {
    auto it = processes_.find(pid);
    // Compared again because the lock was free in between: another thread may have put a newer
    // process under this pid, and its entry must stay.
    if (it != processes_.end() && it->second.launchDate == launchDate) processes_.erase(it);
  }
}

std::optional<int32_t> AppDriver::driving() const {
  std::lock_guard lock(lock_);
  if (!driving_) return std::nullopt;
  return driving_->pid;
}

RunningApp AppDriver::find(const std::string& app) {
  const std::vector<RunningApp> running = desktop_->apps().running();
  // Takes `lock_` itself, so `find` must be called without it.
  forgetEnded();

  // Points into `running`, which has to stay unchanged until the match is returned as a copy.
  std::vector<const RunningApp*> regular;
  for (const RunningApp& a : running)
    if (a.policy == platform::ActivationPolicy::regular) regular.push_back(&a);

  const RunningApp* match = nullptr;
  // All bundle ids are tried before any name, so an app merely named like another's id cannot win
  // by standing earlier in the list. Among equals the first one wins.
  for (const RunningApp* a : regular) {
    if (a->bundleID && *a->bundleID == app) {
      match = a;
      break;
    }
  }
  if (!match) {
    const std::string wanted = text::lowercase(app);
    for (const RunningApp* a : regular) {
      if (a->name && text::lowercase(*a->name) == wanted) {
        match = a;
        break;
      }
    }
  }
  if (!match) throw VerbError(Why::notFound, "app not running");

  // The user's list, read from "orbly.mac.drive.never" at every call.
  const std::vector<std::string> never = settings_->neverApps();
  const auto id = match->bundleID ? std::optional<std::string_view>(*match->bundleID) : std::nullopt;
  const auto name = match->name ? std::optional<std::string_view>(*match->name) : std::nullopt;
  // Judged on the app found, with both its id and its name, so it makes no difference which of the
  // two the caller used.
  if (NeverList::refuses(id, name, never) || match->pid == desktop_->apps().ownPID())
    throw VerbError(Why::locked, "never_list");
  return *match;
}

std::optional<platform::JPEGImage> AppDriver::capture(int32_t pid, const Rect& frame, const Covering& covering) {
  const std::vector<platform::WindowInfo> windows = desktop_->windows().onScreenWindows();
  const platform::WindowInfo* best = nullptr;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (const platform::WindowInfo& w : windows) {
    if (w.pid != pid || w.layer != 0) continue;
    // The sum of the four differences: a frame (100, 50, 800, 600) against a window (104, 50, 800,
    // 590) gives 4 + 10 = 14, close enough. On a tie the earlier window in the list stays.
    const double distance = std::fabs(w.frame.x - frame.x) + std::fabs(w.frame.y - frame.y) +
                            std::fabs(w.frame.w - frame.w) + std::fabs(w.frame.h - frame.h);
    if (!best || distance < bestDistance) {
      best = &w;
      bestDistance = distance;
    }
  }
  // Written as a negated "less than" so that a distance that is not a number is refused too.
  if (!best || !(bestDistance < 40)) return std::nullopt;
  const double width = best->frame.w;
  // A window 2000 points wide gets 0.64 and one of 800 gets 1.6, both 1280 pixels; one of 500
  // stops at 2.0, so 1000 pixels. The first case keeps a width near 0 out of the division.
  const double scale = width <= 1 ? 2.0 : std::min(1280.0 / width, 2.0);
  const auto pixelsWide = static_cast<int64_t>(width * scale);
  const auto pixelsHigh = static_cast<int64_t>(best->frame.h * scale);
  const uint32_t id = best->id;
  const Rect shown{best->frame.x, best->frame.y, best->frame.w, best->frame.h};
  platform::BeforeEncoding edit;
  // Holds locals by reference, so it may run only while `captureJPEG` does. `covering` is called
  // inside it, when the pixels already exist.
  if (covering) edit = [&](platform::RGBImage& pixels) { cover(pixels, covering(), shown, scale); };
  std::optional<platform::JPEGImage> shot = desktop_->windows().captureJPEG(id, pixelsWide, pixelsHigh, 0.6, edit);
  // A window's number passes to another app's window once the app has closed it: a picture taken
  // while that happened may show the other app, and is not kept.
  const std::vector<platform::WindowInfo> after = desktop_->windows().onScreenWindows();
  const auto same = [&](const platform::WindowInfo& w) { return w.id == id && w.pid == pid; };
  if (std::none_of(after.begin(), after.end(), same)) return std::nullopt;
  return shot;
}

void AppDriver::cover(platform::RGBImage& pixels, const std::vector<Rect>& boxes, const Rect& window, double scale) {
  // A pixel's margin round each box: the capture is scaled, and a field's frame may be a little
  // tighter than what it draws.
  constexpr double margin = 2;
  for (const Rect& box : boxes) {
    if (box.w <= 0 || box.h <= 0) continue;
    const auto edge = [&](double at, double origin, int size) {
      // The part of a box outside the picture is cut off here, which keeps the fill below inside
      // the buffer.
      return static_cast<int>(std::clamp(std::floor((at - origin) * scale), 0.0, static_cast<double>(size)));
    };
    // At scale 2 with the window at x 100, a box at x 110 of width 50 fills columns 16 to 125,
    // while the box itself spans 20 to 119. The extra 1 on the far edges offsets the rounding
    // down.
    const int left = edge(box.x - margin, window.x, pixels.width);
    const int right = edge(box.x + box.w + margin + 1, window.x, pixels.width);
    const int top = edge(box.y - margin, window.y, pixels.height);
    const int bottom = edge(box.y + box.h + margin + 1, window.y, pixels.height);
    for (int y = top; y < bottom; ++y) {
      // Three bytes a pixel, with no padding between rows.
      const size_t row = static_cast<size_t>(y) * static_cast<size_t>(pixels.width) * 3;
      std::fill(pixels.pixels.begin() + static_cast<std::ptrdiff_t>(row + static_cast<size_t>(left) * 3),
                pixels.pixels.begin() + static_cast<std::ptrdiff_t>(row + static_cast<size_t>(right) * 3),
                static_cast<char>(coverShade));
    }
  }
}

AppDriver::Picture AppDriver::takePicture(int32_t pid, const platform::AXElementRef& window, const AXNode& tree,
                                          std::optional<uint64_t> before, const ElementIDs& wasSecure) {
  Picture picture;
  if (!screenRecordingAllowed()) return picture;
  platform::Accessibility& accessibility = desktop_->accessibility();
  const std::optional<uint64_t> read = accessibility.changeCount(pid);  // the tree has been read
  // Judged while the pixels wait to be encoded: the secret boxes of the reads before and after
  // the picture are covered, so that the timing of the reads cannot let one through.
  const Covering covering = [&] {
    std::vector<Rect> boxes = AXMap::secretBoxes(tree, wasSecure);
    const std::optional<uint64_t> taken = accessibility.changeCount(pid);
    const bool stillSinceRead = read && taken && *read == *taken;
    // Counts of 7 before the read, 7 after it and 7 after the pixels make the first boxes enough.
    // With 7, 8, 8 the tree may mix two states, so the window is read again; a missing count is
    // treated the same way.
    if (stillSinceRead && before && *before == *taken) return boxes;  // nothing changed at all
    picture.again = readWindow(pid, window);
    for (const Rect& box : AXMap::secretBoxes(*picture.again, wasSecure)) boxes.push_back(box);
    return boxes;
  };
  try {
    // A capture that throws costs only the picture; the look still goes out with its elements.
    picture.shot = capture(pid, tree.frame, covering);
  } catch (const std::exception&) {
    picture.again.reset();
  }
  return picture;
}

std::shared_ptr<const AppDriver::LastLook> AppDriver::remember(const RunningApp& running, const std::string& app,
                                                               const platform::AXElementRef& window,
                                                               const AXNode& tree, Picture picture) {
  const Rect& f = tree.frame;
  // Used without a picture and never enlarging: 2560 points give 0.5, 800 points stay at 1.
  double scale = f.w <= 1 ? 1.0 : std::min(1280.0 / f.w, 1.0);
  int64_t width = static_cast<int64_t>(f.w * scale);
  int64_t height = static_cast<int64_t>(f.h * scale);
  std::optional<std::string> image;
  if (picture.shot) {
    // Taken from the picture's real width, so that element frames match its pixels and `aim` can
    // divide by the same factor: 1280 pixels for 800 points give 1.6.
    scale = static_cast<double>(picture.shot->width) / std::max(1.0, f.w);
    width = picture.shot->width;
    height = picture.shot->height;
    image = std::move(picture.shot->bytes);
  }
  AXMap::Handles replaced;  // the old table goes after the lock is released
  std::lock_guard lock(lock_);
  // One locked section from here to the end, so that no thread finds the handles of one look
  // beside the screen of another.
  Process& p = process(running.pid, running.launchDate);
  std::vector<Element> unlisted;
  auto [built, handles] = AXMap::screen(tree, Point{f.x, f.y}, scale, std::move(image), width, height,
                                        running.name.value_or(app), p.wasSecure, &unlisted, &p.secrets);
  // `picture.shot` still tests true although its bytes were moved out. The guard acts before
  // `built` is stored, so the kept look and the answer agree.
  if (picture.shot && picture.again && AXMap::changedForGuard(tree, *picture.again, p.wasSecure, &p.secrets))
    PasswordGuard::withhold(built);
  replaced = std::exchange(p.handles, std::move(handles));
  auto last = std::make_shared<const LastLook>(LastLook{std::move(built), Point{f.x, f.y}, scale, window, std::move(unlisted)});
  p.last = last;
  return last;
}

Screen AppDriver::look(const std::string& app) {
  if (!accessibilityAllowed()) throw VerbError(Why::denied, "accessibility");
  const RunningApp running = find(app);
  const int32_t pid = running.pid;

  const platform::AXElementRef window = frontWindow(desktop_->accessibility(), pid);
  if (!window) throw VerbError(Why::notFound, "no window");
  // An app looked at is likely to be acted on: following its changes from now lets the settle
  // after the action tell a still window without reading it.
  const std::optional<uint64_t> before = desktop_->accessibility().changeCount(pid);
  // Has to follow the count above: a change during the read then shows as a difference between
  // `before` and the later counts.
  const AXNode tree = readWindow(pid, window);
  ElementIDs wasSecure;
  {
    std::lock_guard lock(lock_);
    // Copied, because the picture takes too long to hold the lock for.
    wasSecure = process(running.pid, running.launchDate).wasSecure;
  }
  std::shared_ptr<const LastLook> last =
      remember(running, app, window, tree, takePicture(pid, window, tree, before, wasSecure));

  std::weak_ptr<AppDriver> weak = weak_from_this();
  const Driven driven{pid, running.launchDate};
  // Waits for the main queue, so `beginOnMain` has run before the caller gets the screen. Called
  // on the main queue, it would wait for itself.
  MainQueue::shared().runSync([weak, driven, f = tree.frame] {
    if (auto self = weak.lock()) self->beginOnMain(driven, f);
  });
  // A copy; the kept look is const and stays as later actions need it.
  return last->screen;
}

}  // namespace vesk
