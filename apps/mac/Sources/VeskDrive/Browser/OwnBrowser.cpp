#include "VeskDrive/Browser/OwnBrowser.hpp"

#include <atomic>
#include <thread>
#include <utility>

#include "Platform/Paths.hpp"
#include "VeskDrive/Action.hpp"
#include "VeskDrive/Browser/CDPPage.hpp"
#include "VeskDrive/Browser/PageSecrets.hpp"
#include "VeskDrive/Browser/Uploads.hpp"
#include "Platform/Queues.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view closedText = "Vesk's browser closed";
constexpr std::string_view silentText = "Vesk's browser did not answer";

// Attaches, flattened under the session it is sent to, every frame that runs in a process of its
// own (a frame of another site), so that the page's guard can read what it shows.
const JSONValue& attachFrames() {
  static const JSONValue params = JSONValue::object({
      {"autoAttach", true},
      {"waitForDebuggerOnStart", false},
      {"flatten", true},
      {"filter", JSONValue::array({JSONValue::object({{"type", "iframe"}}), JSONValue::object({{"exclude", true}})})},
  });
  return params;
}

// One command on the wire: the JSON object and its closing NUL byte.
std::string command(int64_t id, const std::string& method, const JSONValue& params,
                    const std::optional<std::string>& session) {
  JSONObject object;
  object.set("id", id);
  object.set("method", method);
  object.set("params", params);
  if (session) object.set("sessionId", *session);
  std::string message = JSONValue(std::move(object)).write(JSONWriteOptions::defaultEncoding());
  message.push_back('\0');
  return message;
}

// The string under `key` of an object, or the empty string.
std::string stringOr(const JSONValue& object, std::string_view key, std::string fallback) {
  const std::string* text = object.stringAt(key);
  return text ? *text : fallback;
}

// One tab of the list.
JSONValue listed(const JSONValue& info) {
  const JSONValue* url = info["url"];
  const JSONValue* title = info["title"];
  return JSONValue::object({
      {"tab", "k:" + stringOr(info, "targetId", "")},
      {"url", !url ? JSONValue("") : url->asString() ? JSONValue(WebURL::withoutCredentials(*url->asString())) : *url},
      {"title", title ? *title : JSONValue("")},
  });
}

}  // namespace

std::shared_ptr<OwnBrowser> OwnBrowser::make(fs::path dataDir, Parts parts) {
  return std::shared_ptr<OwnBrowser>(new OwnBrowser(std::move(dataDir), std::move(parts)));
}

std::shared_ptr<OwnBrowser> OwnBrowser::make(fs::path dataDir) { return make(std::move(dataDir), Parts()); }

OwnBrowser::OwnBrowser(fs::path dataDir, Parts parts) : dataDir_(std::move(dataDir)), parts_(std::move(parts)) {}

std::optional<std::string> OwnBrowser::chromeBinary() { return platform::chromeBinary(); }

std::vector<std::string> OwnBrowser::arguments(const fs::path& dataDir, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--user-data-dir=" + dataDir.string(),
                                "--remote-debugging-pipe",
                                "--headless=new",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--window-size=1280,800"};
  for (auto& arg : platform::chromePlatformArguments()) args.push_back(std::move(arg));
  args.insert(args.end(), extra.begin(), extra.end());
  args.emplace_back("about:blank");
  return args;
}

pid_t OwnBrowser::pid() const {
  std::lock_guard lock(mutex_);
  return process_ ? process_->pid() : 0;
}

OwnBrowser::Held OwnBrowser::held() const {
  std::lock_guard lock(mutex_);
  return {sessions_.size(), pages_.size(), frames_.size(), openers_.size()};
}

// ---------------------------------------------------------------------------------------------
// The browser process and its pipe

std::shared_ptr<platform::BrowserProcess> OwnBrowser::launch() {
  std::lock_guard start(startMutex_);
  {
    std::lock_guard lock(mutex_);
    if (process_) return process_;
  }
  const std::optional<std::string> program = parts_.binary();
  if (!program) throw VerbError(Why::notFound, "chrome_not_installed");
  paths::ensureFolder(dataDir_, 0700);
  std::shared_ptr<platform::BrowserProcess> process;
  try {
    process = parts_.start(*program, arguments(dataDir_, parts_.extraArguments), dataDir_);
  } catch (const platform::BrowserProcess::StartError& e) {
    throw failed(e.step() == platform::BrowserProcess::StartError::Step::pipe ? "pipe" : "chrome did not start");
  }
  {
    std::lock_guard lock(mutex_);
    process_ = process;
  }
  std::thread([weak = weak_from_this(), process] { readReplies(weak, process); }).detach();
  return process;
}

JSONValue OwnBrowser::call(const std::string& method, const JSONValue& params,
                           const std::optional<std::string>& session) {
  return post(method, params, session).get();
}

Future<JSONValue> OwnBrowser::post(const std::string& method, const JSONValue& params,
                                   const std::optional<std::string>& session) {
  return postTo(launch(), method, params, session);
}

Future<JSONValue> OwnBrowser::postTo(const Process& to, const std::string& method, const JSONValue& params,
                                     const std::optional<std::string>& session) {
  int64_t id = 0;
  Process process;
  auto reply = std::make_shared<Promise<JSONValue>>();
  const std::string attaching = method == "Target.attachToTarget" ? stringOr(params, "targetId", "") : "";
  {
    // Checked and registered at once: a browser that ends after this fails the reply with the
    // rest of what waits on it, and one that ended before leaves `process` null.
    std::lock_guard lock(mutex_);
    id = nextID_++;
    if (to && to == process_) process = to;
    waiting_.emplace(id, Pending{reply, nullptr, session, attaching});
  }
  const std::string message = command(id, method, params, session);
  // The deadline runs from before the write: a browser that stopped reading its pipe blocks the
  // write, and is then of no more use, so it is ended when the deadline finds the write unfinished.
  auto written = std::make_shared<std::atomic<bool>>(false);
  auto timeout = parts_.clock->schedule(answerTimeout, InlineExecutor::shared(),
                                        [weak = weak_from_this(), id, process, written] {
                                          auto self = weak.lock();
                                          if (!self) return;
                                          self->fail(id, std::string(silentText));
                                          if (process && !*written) self->abandon(process);
                                        });
  {
    std::lock_guard lock(mutex_);
    if (auto it = waiting_.find(id); it != waiting_.end()) it->second.timeout = timeout;
    else timeout->cancel();  // already failed: the timer has nothing left to do
  }
  const bool sent = process && process->write(message);
  *written = true;
  if (!sent) fail(id, std::string(closedText));
  return reply->future();
}

void OwnBrowser::abandon(const std::shared_ptr<platform::BrowserProcess>& process) {
  process->abandon();
  ended(process);  // forgotten now: the next command starts another browser
}

std::optional<OwnBrowser::Pending> OwnBrowser::take(int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return std::nullopt;
  Pending pending = std::move(it->second);
  waiting_.erase(it);
  return pending;
}

void OwnBrowser::fail(int64_t id, const std::string& detail) {
  if (auto pending = take(id)) {
    if (pending->timeout) pending->timeout->cancel();
    pending->reply->setException(std::make_exception_ptr(failed(detail)));
  }
}

void OwnBrowser::readReplies(const std::weak_ptr<OwnBrowser>& weak,
                             const std::shared_ptr<platform::BrowserProcess>& process) {
  std::string pending;
  size_t scanned = 0;  // bytes of `pending` known to hold no NUL
  while (auto bytes = process->read()) {
    pending += *bytes;
    size_t start = 0;
    for (size_t nul; (nul = pending.find('\0', scanned)) != std::string::npos; start = scanned = nul + 1) {
      JSONValue message;
      try {
        message = JSONValue::parse(std::string_view(pending).substr(start, nul - start));
      } catch (const JSONError&) {
        continue;  // frames that are not JSON carry nothing we could act on
      }
      if (auto self = weak.lock()) self->received(process, std::move(message));
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
  process->reap();
  if (auto self = weak.lock()) self->ended(process);
}

void OwnBrowser::bringToFront(const Process& process, const std::string& session) {
  {
    std::lock_guard lock(mutex_);
    if (front_ == session) return;
    front_ = session;
  }
  try {
    postTo(process, "Page.bringToFront", JSONValue::object(), session).get();
  } catch (const VerbError&) {
    // The call that follows meets whatever ended the tab or the browser.
  }
}

void OwnBrowser::received(const Process& process, JSONValue message) {
  const JSONValue* idValue = message["id"];
  const std::optional<int64_t> id = idValue ? idValue->asInt() : std::nullopt;
  if (!id) return event(process, message);
  std::optional<Pending> pending = take(*id);
  if (!pending) return;  // timed out, failed, or never sent
  if (pending->timeout) pending->timeout->cancel();
  if (const JSONValue* error = message["error"]) {
    pending->reply->setException(std::make_exception_ptr(failed(stringOr(*error, "message", "chrome refused"))));
  } else if (JSONValue* result = message.asObject() ? message.asObject()->find("result") : nullptr) {
    // A tab's session is known from its attach's answer on, before any later event about it
    // (its closing among them) is read.
    if (const std::string* session = result->stringAt("sessionId"); session && !pending->attaching.empty()) {
      std::lock_guard lock(mutex_);
      if (process_ == process) sessions_[pending->attaching] = *session;
    }
    pending->reply->set(std::move(*result));  // an accessibility tree runs to megabytes
  } else {
    pending->reply->set(JSONValue::object());
  }
}

// Of the events, only a tab's dialogs, the pages that tabs open, the frames attached and what
// detaches or closes are followed.
void OwnBrowser::event(const Process& process, const JSONValue& message) {
  static const JSONValue none = JSONValue::object();
  const std::string method = stringOr(message, "method", "");
  const std::string session = stringOr(message, "sessionId", "");
  const JSONValue& params = message["params"] ? *message["params"] : none;
  if (method.starts_with("Page.javascriptDialog") && !session.empty()) {
    dialogEvent(process, method, session, params);
  } else if (method == "Target.targetCreated" && session.empty()) {
    popupOpened(process, params);
  } else if (method == "Target.attachedToTarget") {
    frameAttached(process, params);
  } else if (method == "Target.detachedFromTarget" || method == "Target.targetDestroyed") {
    targetGone(method, params);
  }
}

void OwnBrowser::dialogEvent(const Process& process, const std::string& method, const std::string& session,
                             const JSONValue& params) {
  std::shared_ptr<CDPPage> page;
  std::shared_ptr<CDPPage> teller;  // the page whose answers tell of the dialog
  {
    std::lock_guard lock(mutex_);
    for (const auto& [target, id] : sessions_) {
      if (id != session) continue;
      if (auto found = pages_.find(target); found != pages_.end()) page = teller = found->second;
      if (auto opener = openers_.find(target); opener != openers_.end()) {
        if (auto found = pages_.find(opener->second); found != pages_.end()) teller = found->second;
      }
    }
  }
  if (!page) return;
  if (method != "Page.javascriptDialogOpening") {
    page->followEvent(method, params);
    return;
  }
  // Nobody but the agent sees this browser: the page answers the dialog itself, off this thread,
  // which must go on reading for the answer to come back.
  WorkerPool::shared().post([weak = weak_from_this(), from = std::weak_ptr(process), page = std::move(page),
                             teller = std::move(teller), params, session] {
    try {
      // A page that raised many dialogs since its last answer raises them in a loop that may
      // never end: its running script is stopped once this one is answered, or every call on the
      // tab would wait on the loop. The stop is answered only then, so it is not waited for.
      auto self = weak.lock();
      if (self && teller->dialogsOverflow())
        (void)self->postTo(from.lock(), "Runtime.terminateExecution", JSONValue::object(), session);
      page->answerDialogItself(params, *teller);
    } catch (const VerbError&) {
      // The browser or the tab ended, or the dialog went first: what waits on the tab meets that.
    }
  });
}

void OwnBrowser::frameAttached(const Process& process, const JSONValue& params) {
  const std::string session = stringOr(params, "sessionId", "");
  const JSONValue* info = params["targetInfo"];
  if (session.empty() || !info || stringOr(*info, "type", "") != "iframe") return;
  {
    std::lock_guard lock(mutex_);
    frames_[stringOr(*info, "targetId", "")] = session;
  }
  // Frames inside the frame are attached too. Sent from a worker: this reader thread must go on
  // reading the answers.
  WorkerPool::shared().post([weak = weak_from_this(), from = std::weak_ptr(process), session] {
    if (auto self = weak.lock()) self->postTo(from.lock(), "Target.setAutoAttach", attachFrames(), session);
  });
}

// A detached session is named by its id, a closed target by its target id. A page that a tab
// opened and closed before it was attached is known only by its opener.
void OwnBrowser::targetGone(const std::string& method, const JSONValue& params) {
  const bool closed = method == "Target.targetDestroyed";
  const std::string gone = stringOr(params, closed ? "targetId" : "sessionId", "");
  if (gone.empty()) return;
  const auto matches = [&](const std::string& target, const std::string& session) {
    return (closed ? target : session) == gone;
  };
  std::lock_guard lock(mutex_);
  std::erase_if(frames_, [&](const auto& frame) { return matches(frame.first, frame.second); });
  std::vector<std::string> tabs;
  for (const auto& [target, session] : sessions_)
    if (matches(target, session)) tabs.push_back(target);
  if (closed) tabs.push_back(gone);
  for (const std::string& target : tabs) {
    sessions_.erase(target);
    pages_.erase(target);
    openers_.erase(target);
  }
}

std::optional<std::string> OwnBrowser::frameSession(const std::string& frameID) const {
  std::lock_guard lock(mutex_);
  auto found = frames_.find(frameID);
  return found == frames_.end() ? std::nullopt : std::optional(found->second);
}

std::vector<PageFrame> OwnBrowser::readFrames(const Process& process, const std::string& tab,
                                              const std::vector<FrameOwner>& owners) {
  // Which frame each owner shows, asked of the session its document was read in, all at once.
  std::vector<std::pair<const FrameOwner*, Future<JSONValue>>> described;
  for (const FrameOwner& owner : owners) {
    const std::optional<std::string> session = owner.source.empty() ? tab : frameSession(owner.source);
    if (session) {
      const JSONValue params = JSONValue::object({{"backendNodeId", owner.owner}});
      described.emplace_back(&owner, postTo(process, "DOM.describeNode", params, *session));
    }
  }
  std::vector<PageFrame> frames;
  std::vector<std::pair<PageFrame, Future<JSONValue>>> snapshots;
  for (auto& [owner, answer] : described) {
    std::optional<JSONValue> node;
    try {
      node = answer.take();
    } catch (const VerbError&) {
      continue;  // gone, or never known: what it shows cannot be read
    }
    const JSONValue* info = (*node)["node"];
    const std::string* frameID = info ? info->stringAt("frameId") : nullptr;
    if (!frameID) {
      frames.push_back({*owner, "", std::nullopt});  // an image or a plugin: no document
      continue;
    }
    if (const std::optional<std::string> session = frameSession(*frameID)) {
      snapshots.emplace_back(PageFrame{*owner, *frameID, std::nullopt},
                             postTo(process, "DOMSnapshot.captureSnapshot",
                                  JSONValue::object({{"computedStyles", JSONValue::array({"-webkit-text-security"})}}),
                                  *session));
    }
  }
  for (auto& [frame, answer] : snapshots) {
    try {
      frame.snapshot = answer.take();
      frames.push_back(std::move(frame));
    } catch (const VerbError&) {
      // A frame that went away meanwhile: left unread.
    }
  }
  return frames;
}

void OwnBrowser::ended(const std::shared_ptr<platform::BrowserProcess>& process) {
  std::map<int64_t, Pending> orphans;
  {
    std::lock_guard lock(mutex_);
    if (process_ != process) return;
    process_.reset();
    front_.clear();
    orphans.swap(waiting_);
    sessions_.clear();
    pages_.clear();
    frames_.clear();
    openers_.clear();
  }
  for (auto& [id, pending] : orphans) {
    if (pending.timeout) pending.timeout->cancel();
    pending.reply->setException(std::make_exception_ptr(failed(closedText)));
  }
}

void OwnBrowser::quit() {
  std::shared_ptr<platform::BrowserProcess> process;
  {
    std::lock_guard lock(mutex_);
    process = process_;
  }
  if (process) process->terminate();
}

// ---------------------------------------------------------------------------------------------
// Tabs

std::string OwnBrowser::open(const std::string& url) {
  const Process process = launch();
  const JSONValue created = postTo(process, "Target.createTarget", JSONValue::object({{"url", url}})).get();
  const JSONValue* targetID = created["targetId"];
  if (!targetID || !targetID->asString()) throw failed("no tab");
  attach(process, *targetID->asString());
  try {
    // The pages that a tab opens are told of, so that they are attached as they open, and the
    // pages and frames that close, so that they are let go.
    postTo(process, "Target.setDiscoverTargets", JSONValue::object({{"discover", true}})).get();
  } catch (const VerbError&) {
    // The tab works without it; a browser that ended fails the tab's next call anyway.
  }
  return *targetID->asString();
}

void OwnBrowser::attach(const Process& process, const std::string& targetID) {
  const JSONValue attached =
      postTo(process, "Target.attachToTarget", JSONValue::object({{"targetId", targetID}, {"flatten", true}})).get();
  const JSONValue* sessionID = attached["sessionId"];
  if (!sessionID || !sessionID->asString()) throw failed("no session");
  // The session was stored as the answer was read. The page is made now, so that a dialog the
  // tab shows before its first look is known to it; "no such tab" when it closed meanwhile.
  page(targetID);
  prepare(process, *sessionID->asString());
}

void OwnBrowser::popupOpened(const Process& process, const JSONValue& params) {
  const JSONValue* info = params["targetInfo"];
  const std::string opener = info ? stringOr(*info, "openerId", "") : "";
  if (!info || stringOr(*info, "type", "") != "page" || opener.empty()) return;
  {
    // Its dialogs are told by the tab that opened the first of a chain of pages.
    std::lock_guard lock(mutex_);
    const auto first = openers_.find(opener);
    openers_[stringOr(*info, "targetId", "")] = first != openers_.end() ? first->second : opener;
  }
  // A page opened by a tab shares its opener's thread: a dialog it shows stops the opener too,
  // so it is attached, and its dialogs answered, like any tab. Off this thread, which must go on
  // reading for the answers to come back.
  WorkerPool::shared().post([weak = weak_from_this(), from = std::weak_ptr(process),
                             target = stringOr(*info, "targetId", "")] {
    auto self = weak.lock();
    if (!self) return;
    try {
      self->attach(from.lock(), target);
    } catch (const VerbError&) {
      // The page closed first, or the browser ended: there is nothing left to answer.
    }
  });
}

void OwnBrowser::prepare(const Process& process, const std::string& session) {
  // The tab's page events tell of its dialogs. Emulated focus keeps a tab behind a newer one
  // rendering and answering at full speed, as a tab in front does.
  const std::pair<const char*, JSONValue> steps[] = {
      {"Page.enable", JSONValue::object()},
      {"Emulation.setFocusEmulationEnabled", JSONValue::object({{"enabled", true}})},
      {"Target.setAutoAttach", attachFrames()},
  };
  for (const auto& [method, params] : steps) {
    try {
      postTo(process, method, params, session).get();
    } catch (const VerbError&) {
      // The tab works without it; a browser that ended fails the tab's next call anyway.
    }
  }
}

JSONValue OwnBrowser::list() {
  const JSONValue targets = call("Target.getTargets", JSONValue::object());
  JSONArray tabs;
  if (const JSONValue* infos = targets["targetInfos"]; infos && infos->asArray()) {
    for (const JSONValue& info : *infos->asArray()) {
      const JSONValue* type = info["type"];
      const JSONValue* url = info["url"];
      if (!type || !type->asString() || *type->asString() != "page") continue;
      if (url && url->asString() && *url->asString() == "about:blank") continue;
      tabs.push_back(listed(info));
    }
  }
  return JSONValue::object({{"tabs", JSONValue(std::move(tabs))}});
}

void OwnBrowser::close(const std::string& targetID) {
  call("Target.closeTarget", JSONValue::object({{"targetId", targetID}}));
  std::lock_guard lock(mutex_);
  sessions_.erase(targetID);
  pages_.erase(targetID);
  openers_.erase(targetID);
}

std::shared_ptr<CDPPage> OwnBrowser::page(const std::string& targetID) {
  std::lock_guard lock(mutex_);
  if (auto cached = pages_.find(targetID); cached != pages_.end()) return cached->second;
  auto session = sessions_.find(targetID);
  if (session == sessions_.end()) throw VerbError(Why::notFound, "no such tab");
  // The page's methods were checked against the allowed ones before they reach this function.
  // They go to the browser that has the tab, never to one started after it ended.
  const std::weak_ptr<platform::BrowserProcess> from = process_;
  auto send = [weak = weak_from_this(), from, sessionID = session->second](const std::string& method,
                                                                           const JSONValue& params) {
    auto self = weak.lock();
    const Process process = from.lock();
    if (!self || !process) throw failed(closedText);
    self->bringToFront(process, sessionID);
    return self->postTo(process, method, params, sessionID);
  };
  auto page = std::make_shared<CDPPage>(std::move(send), parts_.clock, Uploads::fetcher(parts_.http));
  page->readFrames = [weak = weak_from_this(), from, sessionID = session->second](const std::vector<FrameOwner>& owners) {
    auto self = weak.lock();
    return self ? self->readFrames(from.lock(), sessionID, owners) : std::vector<PageFrame>{};
  };
  pages_.emplace(targetID, page);
  return page;
}

}  // namespace vesk
