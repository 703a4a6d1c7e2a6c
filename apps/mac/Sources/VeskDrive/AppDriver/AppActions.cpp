// One action on an app's front window, its refusals, the front step, settling,
// giving the front back, the fresh look and the action-log line.
#include "Platform/Queues.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"
#include "VeskDrive/DriveActLog.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

namespace {

// Carries one action from request to answer: `act` is the shell that logs and answers, and
// `perform` runs the ordered steps inside it. A `Step` holds the working values: `prepare` takes
// them from the process's last look under the lock, `aim` turns the target into a screen point,
// and the input functions then work from the step. The order matters: a look must exist before a
// point can be worked out, the front app must be noted before another takes its place, and the
// front goes back once the window has settled. Failures travel as exceptions to `act`, which logs
// them and throws them on.
std::string frontName(platform::RunningApps& apps) {
  const auto front = apps.frontmost();
  if (!front || !front->name) return "?";
  return *front->name;
}

}  // namespace

Screen AppDriver::act(const std::string& app, const std::optional<Target>& target, const Action& action,
                      const CancelToken& token) {
  // Read before `perform`, since the action may change which app is in front; the log line then
  // tells what the action met.
  const std::string frontBefore = frontName(desktop_->apps());
  const int64_t idle = DriveActLog::wholeIdleSeconds(desktop_->idle().secondsSinceLastInput());

  std::optional<Screen> answer;
  std::exception_ptr error;
  std::string outcome = "ok";
  // Whatever leaves `perform` is held until the log line is written. Afterwards exactly one of
  // `answer` and `error` is set, which is what allows `*answer` to be read at the end.
  try {
    answer = perform(app, target, action, token);
  } catch (const VerbError& e) {
    // A take-over refusal becomes the wire name of `locked` followed by "/taken_over"; an error
    // without detail ends in the slash.
    outcome = std::string(toWire(e.why())) + "/" + e.detail().value_or("");
    error = std::current_exception();
  } catch (...) {
    outcome = "error";
    error = std::current_exception();
  }

  DriveActLog::Entry entry;
  entry.at = Wire::iso(clock_->wallNow());
  entry.app = app;
  entry.act = std::string(action.kind());
  entry.target = target ? std::string(target->kind()) : "none";
  entry.outcome = std::move(outcome);
  entry.mode = std::string(toWire(settings_->driveMode()));
  entry.frontBefore = frontBefore;
  // Read after `perform` has tried to give the front back, so a difference from `frontBefore`
  // means the front app changed across the whole action.
  entry.frontAfter = frontName(desktop_->apps());
  entry.idleSeconds = idle;
  try {
    DriveActLog::append(entry, DriveActLog::defaultPath());
  } catch (const std::exception&) {
    // No home folder: the line is lost, the action's answer stays.
  }

  // Rethrown with its own type, so the caller still gets the `VerbError` with its reason and
  // detail.
  if (error) std::rethrow_exception(error);
  return std::move(*answer);
}

Screen AppDriver::perform(const std::string& app, const std::optional<Target>& target, const Action& action,
                          const CancelToken& token) {
  if (!accessibilityAllowed()) throw VerbError(Why::denied, "accessibility");
  // The steps keep this pid and launch date, while each `look` finds the app again by the text in
  // `app`.
  const platform::RunningApp running = find(app);
  lookFirst(app, running);
  Step step = prepare(running, target, token);
  aim(step);
  step.mode = settings_->driveMode();
  // Must come before `bringToFront`: read later it could name the driven app itself, and
  // `giveFrontBack` would have nobody to return to.
  const std::optional<platform::RunningApp> previous = desktop_->apps().frontmost();
  bringToFront(step, action, previous);
  // `step.source` is a bare pointer, so this owner has to live until the input has been posted.
  const std::shared_ptr<platform::EventSource> source = desktop_->input().makeSource();
  step.source = source.get();
  apply(step, action);
  // The app reads its input in order: once it answers after the input, it has handled all of it.
  if (step.posted) (void)desktop_->input().awaitHandled(step.pid, handledWithin);
  settle(step.pid, token);
  giveFrontBack(step, previous);
  return lookAfter(app, running);
}

void AppDriver::lookFirst(const std::string& app, const platform::RunningApp& running) {
  bool looked = false;
  {
    // The lock ends with this block because `look` takes it again, and the mutex is not recursive.
    std::lock_guard lock(lock_);
    auto it = processes_.find(running.pid);
    if (it != processes_.end() && it->second.launchDate == running.launchDate) {
      // The bound is strict: 14.9 s after the take-over is refused, exactly 15 s is let through.
      if (it->second.touched && clock_->now() - *it->second.touched < takeOverLock)
        throw VerbError(Why::locked, "taken_over");
      looked = it->second.last != nullptr;
    }
  }
  if (!looked) (void)look(app);
}

AppDriver::Step AppDriver::prepare(const platform::RunningApp& running, const std::optional<Target>& target,
                                   const CancelToken& token) {
  Step step;
  step.pid = running.pid;
  step.target = target;
  step.token = &token;
  std::lock_guard lock(lock_);
  Process& p = process(running.pid, running.launchDate);
  if (!p.last) throw VerbError(Why::notFound, "no window");  // the app ended under the look
  // Shared with the table: a look on another thread may replace `p.last`, and this action goes on
  // aiming by the one it started with.
  step.look = p.last;
  step.wasSecure = p.wasSecure;
  if (target) {
    if (auto* id = target->as<Target::Id>()) {
      auto handle = p.handles.find(id->id);
      if (handle != p.handles.end()) step.handle = handle->second;
    }
  }
  return step;
}

void AppDriver::aim(Step& step) {
  const LastLook& look = *step.look;
  if (step.target) {
    if (auto* point = step.target->as<Point>()) {
      // Screen units back to points: with origin (100, 50) and scale 0.5, the target (200, 100)
      // lands at (500, 250).
      step.point = {look.origin.x + point->x / look.scale, look.origin.y + point->y / look.scale};
    } else {
      const std::string& id = step.target->as<Target::Id>()->id;
      auto element = std::find_if(look.screen.elements.begin(), look.screen.elements.end(),
                                  [&](const Element& e) { return e.id == id; });
      if (element == look.screen.elements.end())
        throw VerbError(Why::notFound, "no element " + id + " on the last look");
      step.element = *element;
      const Rect& f = element->frame;
      // The middle of the element: with the same origin and scale, a frame at (20, 40) sized 60 by
      // 20 gives (200, 150).
      step.point = {look.origin.x + (f.x + f.w * 0.5) / look.scale, look.origin.y + (f.y + f.h * 0.5) / look.scale};
    }
  }
  if (!step.element) step.handle = nullptr;  // only an id target has a handle
  if (step.target && look.window) {
    // A window moved since the look takes the point with it: the press lands where the look
    // showed it. A window that does not say where it is now is taken as it was.
    const auto now = look.window->attribute("AXPosition");
    const auto* at = now.ok() ? std::get_if<platform::ScreenPoint>(&*now.value) : nullptr;
    // Shifts by the window's movement only: origin x 100 then and 130 now turns 500 into 530.
    if (at) step.point = {step.point.x + at->x - look.origin.x, step.point.y + at->y - look.origin.y};
  }
}

void AppDriver::bringToFront(const Step& step, const Action& action,
                             const std::optional<platform::RunningApp>& previous) {
  const bool typesOrKeys = action.as<Action::Type>() || action.as<Action::Key>();
  // An unknown front app counts as another app, so the step is taken then too.
  if (step.mode == DriveMode::front && typesOrKeys && (!previous || previous->pid != step.pid)) {
    auto element = desktop_->accessibility().application(step.pid);
    if (element->setAttribute("AXFrontmost", true) != platform::AXError::success) {
      (void)desktop_->apps().activate(step.pid);
    }
    wait(frontWait, *step.token);
  }
}

void AppDriver::apply(Step& step, const Action& action) {
  if (auto* type = action.as<Action::Type>()) {
    typing(step, type->text);
  } else if (auto* key = action.as<Action::Key>()) {
    keyChord(step, key->key);
  } else if (auto* scrolling = action.as<Action::Scroll>()) {
    scroll(step, scrolling->direction, scrolling->px);
  } else if (action.as<Action::Press>()) {
    press(step);
  } else if (action.as<Action::Hover>()) {
    hover(step);
  } else {
    throw VerbError(Why::failed, std::string(action.kind()) + " is for the browser");
  }
}

void AppDriver::giveFrontBack(const Step& step, const std::optional<platform::RunningApp>& previous) {
  platform::RunningApps& apps = desktop_->apps();
  const auto now = apps.frontmost();
  // The driven app must still be in front: if a third app has come forward meanwhile, it keeps the
  // front.
  if (step.mode == DriveMode::front && previous && previous->pid != step.pid && now && now->pid == step.pid) {
    if (previous->pid == apps.ownPID()) {
      // `runSync` returns after the block has run, so capturing `apps` by reference holds.
      MainQueue::shared().runSync([&apps] { apps.activateSelf(); });
    } else if (desktop_->accessibility().application(previous->pid)->setAttribute("AXFrontmost", true) !=
               platform::AXError::success) {
      (void)apps.activate(previous->pid);
    }
  }
}

// Only a `notFound` with the process gone becomes an empty screen. An app that still runs without
// a window also gives `notFound`, and that is thrown on.
Screen AppDriver::lookAfter(const std::string& app, const platform::RunningApp& running) {
  try {
    return look(app);
  } catch (const VerbError& e) {
    // The action made the app quit (its Quit item, its last window closed): it happened, and the
    // answer is a look at nothing.
    if (e.why() != Why::notFound || desktop_->apps().app(running.pid)) throw;
    Screen gone;
    gone.app = running.name.value_or(app);
    return gone;
  }
}

}  // namespace vesk
