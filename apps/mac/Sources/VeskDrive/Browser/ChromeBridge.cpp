/*
 * Connects the library's blocking browser calls to messages exchanged with the Chrome extension
 * over a local socket. One thread accepts peers and each admitted connection gets a reader thread;
 * both hold the bridge weakly and lock it for each connection or message. A request takes an id,
 * is filed in `waiting_` and is then written; the reader matches the reply to it, and whoever
 * removes the entry first settles its promise. Shared state sits behind one mutex, while promises,
 * callbacks and socket shutdowns are handled after it is released. `start` must come first, and
 * requests are refused until the peer's hello has been read.
 */
#include "VeskDrive/Browser/ChromeBridge.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "Base/Text.hpp"
#include "Platform/LocalSocket.hpp"
#include "Platform/Processes.hpp"
#include "Platform/Queues.hpp"
#include "VeskDrive/Browser/CDPPage.hpp"
#include "VeskDrive/Browser/Uploads.hpp"
#include "VeskDrive/Browser/ExtSchema.hpp"
#include "VeskDrive/Browser/NativeMessaging.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {
namespace {

using platform::LocalConnection;
using platform::LocalListener;

constexpr std::string_view notConnected = "chrome_not_connected";
constexpr std::string_view wentAway = "Chrome went away";
constexpr std::string_view silent = "Chrome did not answer";
constexpr size_t maxWaitText = 160;

// The bridge whose thread this is, so that `stop` called from a callback does not wait for itself.
thread_local const ChromeBridge* bridgeOfThisThread = nullptr;

// A wait's length as a duration: at least zero, and short of overflowing the clock.
Duration waitLength(double seconds) {
  // Written as a negated comparison so that NaN also gives zero: -5 and NaN become no wait, 0.5
  // stays half a second, and 1e12 is cut to 1e9 seconds.
  if (!(seconds > 0)) return Duration::zero();
  return vesk::seconds(std::min(seconds, 1e9));
}

}  // namespace

// The bridge's threads still running, so that `stop` can wait for them to let go.
struct ChromeBridge::Threads {
  // Guards `running` alone and is separate from the bridge's own mutex. Each thread shares
  // ownership of this struct, so a thread that outlives the bridge can still count itself out.
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
};

std::shared_ptr<ChromeBridge> ChromeBridge::make(std::string socketPath, std::string hostPath,
                                                 std::optional<std::string> ownTeam, Parts parts) {
  // The constructor is private, so `make_shared` cannot reach it. The bridge must be owned by a
  // shared_ptr, because its threads, timers and pages take `weak_from_this`, which would be empty
  // otherwise.
  return std::shared_ptr<ChromeBridge>(
      new ChromeBridge(std::move(socketPath), std::move(hostPath), std::move(ownTeam), std::move(parts)));
}

std::shared_ptr<ChromeBridge> ChromeBridge::make(std::string socketPath, std::string hostPath,
                                                 std::optional<std::string> ownTeam) {
  return make(std::move(socketPath), std::move(hostPath), std::move(ownTeam), Parts());
}

ChromeBridge::ChromeBridge(std::string socketPath, std::string hostPath, std::optional<std::string> ownTeam,
                           Parts parts)
    : socketPath_(std::move(socketPath)),
      hostPath_(std::move(hostPath)),
      ownTeam_(std::move(ownTeam)),
      parts_(std::move(parts)),
      threads_(std::make_shared<Threads>()) {}

ChromeBridge::~ChromeBridge() {
  // The threads hold the sockets and the bridge only weakly: woken, they end by themselves.
  if (listener_) listener_->shutdown();
  // No lock is needed: once the last shared owner is gone, the weak references held by threads and
  // timers can no longer be locked. Without these shutdowns the threads would stay blocked on
  // their sockets.
  if (peer_) peer_->shutdown();
}

// ---------------------------------------------------------------------------------------------
// The manifest

void ChromeBridge::installHost() const {
  for (const auto& dir : NativeHost::manifestDirs()) NativeHost::install(hostPath_, dir);
}

void ChromeBridge::removeHost() const noexcept {
  try {
    for (const auto& dir : NativeHost::manifestDirs()) NativeHost::remove(dir);
  } catch (const std::exception&) {
    // No home folder, so no manifest folder and nothing to remove.
  }
}

// ---------------------------------------------------------------------------------------------
// Threads, listening and admitting peers

bool ChromeBridge::connected() const {
  std::lock_guard lock(mutex_);
  return peer_ && helloed_;
}

void ChromeBridge::launch(std::function<void()> body) {
  // A copy of the pointer for the thread to keep; the closure must not reach `threads_` through
  // the bridge, which may be destroyed while the body runs.
  auto threads = threads_;
  {
    std::lock_guard lock(threads->mutex);
    // Counted before the thread exists, so that a `stop` running at the same moment waits for it
    // even if it has not been scheduled yet.
    ++threads->running;
  }
  const auto ended = [threads] {
    std::lock_guard lock(threads->mutex);
    --threads->running;
    threads->ended.notify_all();
  };
  try {
    // The raw `owner` pointer is compared as an address and never dereferenced, so it does not
    // matter that the bridge may die before the thread ends.
    std::thread([owner = this, body = std::move(body), ended] {
      bridgeOfThisThread = owner;
      body();
      ended();
    }).detach();
  } catch (const std::system_error&) {
    // The thread never ran, so its count is taken back here; otherwise `waitForThreads` would wait
    // for it forever.
    ended();
    throw;
  }
}

void ChromeBridge::waitForThreads() {
  const size_t own = bridgeOfThisThread == this ? 1 : 0;
  std::unique_lock lock(threads_->mutex);
  // With an accept thread and a reader running, a `stop` from outside waits for 0, while one
  // called in a callback on the reader waits for 1, its own thread.
  threads_->ended.wait(lock, [&] { return threads_->running <= own; });
}

void ChromeBridge::start() {
  {
    std::lock_guard lock(mutex_);
    if (listener_) return;
  }
  auto listener = std::make_shared<LocalListener>(UnixSocket::listen(socketPath_));
  {
    std::lock_guard lock(mutex_);
    listener_ = listener;
  }
  try {
    launch([weak = weak_from_this(), listener] { acceptLoop(weak, listener); });
  } catch (const std::system_error&) {
    std::lock_guard lock(mutex_);
    // Cleared so that a later `start` tries again instead of returning early as if it were
    // listening.
    listener_.reset();
    throw;
  }
}

void ChromeBridge::acceptLoop(const std::weak_ptr<ChromeBridge>& weak, const std::shared_ptr<LocalListener>& listener) {
  // While blocked here the thread owns the listener but not the bridge, so the bridge can be
  // destroyed meanwhile; its destructor shuts the listener down, which ends the loop.
  while (auto connection = listener->accept()) {
    auto self = weak.lock();
    if (!self) return;  // the dropped connection closes
    self->admit(listener, connection);
  }
}

void ChromeBridge::admit(const std::shared_ptr<LocalListener>& listener,
                         const std::shared_ptr<LocalConnection>& connection) {
  // The check runs before the lock is taken and before anything of the current connection is
  // touched, so a refused peer cannot displace an admitted one. Returning drops the last reference
  // to the refused connection.
  const std::optional<PeerPolicy::Peer> peer = PeerPolicy::peer(connection->fd());
  if (!peer || !PeerPolicy::allows(*peer, platform::realUserID(), ownTeam_, hostPath_)) return;
  std::shared_ptr<LocalConnection> old;
  {
    std::lock_guard lock(mutex_);
    if (listener_ != listener) return;  // stopped while this peer was checked
    old = std::exchange(peer_, connection);
    // The new peer has to say its own hello; until then `post` refuses commands, even if the old
    // peer had been ready.
    helloed_ = false;
    pages_.clear();
  }
  // Wakes the old reader, whose `lost` finds another `peer_` and returns. A replacement therefore
  // gives no change callback of its own; the next one comes with the new peer's hello.
  if (old) old->shutdown();
  // Must run before the new reader starts. No hello can have been read yet, so everything in
  // `waiting_` belongs to the old connection and no request to the new peer is failed by mistake.
  failAll();
  try {
    launch([weak = weak_from_this(), connection] { readLoop(weak, connection); });
  } catch (const std::system_error&) {
    lost(connection);  // no reader, so no way to hear this peer
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

void ChromeBridge::readLoop(const std::weak_ptr<ChromeBridge>& weak, const std::shared_ptr<LocalConnection>& connection) {
  for (;;) {
    std::optional<std::string> payload;
    try {
      char header[NativeFraming::headerSize];
      if (!NativeFraming::readExactly(connection->fd(), std::span<char>(header))) break;
      const uint32_t size = NativeFraming::length(header);
      // Checked before the body is read, so an oversized length in the header never leads to a
      // read of that size. A frame of exactly the limit is accepted.
      if (size > NativeFraming::fromChromeMax) break;
      payload = NativeFraming::readExactly(connection->fd(), size);
    } catch (const std::exception&) {
      break;  // a truncated frame or a read error ends the connection like a clean end
    }
    if (!payload) break;
    // The bridge is locked for one message at a time. If it is already gone the payload is
    // dropped, and the loop goes on until the socket's end stops it.
    if (auto self = weak.lock()) self->received(*payload, connection);
  }
  if (auto self = weak.lock()) self->lost(connection);
}

void ChromeBridge::lost(const std::shared_ptr<LocalConnection>& connection) {
  std::function<void()> changed;
  {
    std::lock_guard lock(mutex_);
    // Replaced or stopped: whoever did that has already ended this connection.
    if (peer_ != connection) return;
    peer_.reset();
    helloed_ = false;
    // Copied under the lock and called after it, because the callback may call back into the
    // bridge and the mutex is not recursive.
    changed = onConnectionChange_;
  }
  connection->shutdown();
  failAll();
  if (changed) changed();
}

void ChromeBridge::received(const std::string& payload, const std::shared_ptr<LocalConnection>& from) {
  JSONValue message;
  try {
    message = JSONValue::parse(payload);
  } catch (const JSONError&) {
    return;  // not JSON: dropped without an answer
  }
  // Everything below dereferences members such as "t", "tab" and "reason" without testing them,
  // relying on this check for their presence and type. A new message kind needs its fields checked
  // there first.
  if (ExtSchema::messageError(message)) return;
  const std::string& t = *message["t"]->asString();
  const auto tab = [&message] { return *message["tab"]->asInt(); };
  if (t == "reply") {
    replied(message);
  } else if (t == "hello") {
    std::function<void()> changed;
    {
      std::lock_guard lock(mutex_);
      if (peer_ != from) return;  // a connection already replaced speaks for nobody
      helloed_ = true;
      changed = onConnectionChange_;
    }
    if (changed) changed();
  } else if (t == "download") {
    std::lock_guard lock(mutex_);
    // A set, so several downloads in one tab before the next `takeDownload` count as one.
    downloaded_.insert(tab());
  } else if (t == "done") {
    personDone(tab());
  } else if (t == "event") {
    const JSONValue* params = message["params"];
    tabEvent(tab(), *message["method"]->asString(), params ? *params : JSONValue::object());
  } else if (t == "detached") {
    std::function<void(int64_t, const std::string&)> detached;
    {
      std::lock_guard lock(mutex_);
      // Erased before the callback runs, so a callback that asks for this tab's page gets a new
      // one instead of the detached one.
      pages_.erase(tab());
      detached = onDetached_;
    }
    if (detached) detached(tab(), *message["reason"]->asString());
  }
}

void ChromeBridge::replied(const JSONValue& message) {
  // Ids beyond 64 bits were never issued.
  const std::optional<int64_t> id = message["id"]->asInt();
  std::optional<Pending> pending = id ? take(*id) : std::nullopt;
  if (!pending) return;  // answered, timed out or failed already, or never issued
  if (*message["ok"]->asBool()) {
    const JSONValue* result = message["result"];
    pending->reply->set(Outcome(result ? *result : JSONValue::object()));
  } else {
    pending->reply->set(Outcome(failed(*message["error"]->asString())));
  }
}

// ---------------------------------------------------------------------------------------------
// Requests

std::optional<ChromeBridge::Pending> ChromeBridge::take(int64_t id) {
  // Replies, time-outs, failed writes and dialogs all claim a request here. The entry is removed
  // under the lock, so just one of them gets it and its promise is set once; the others find
  // nothing.
  std::optional<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return std::nullopt;
    pending = std::move(it->second);
    waiting_.erase(it);
  }
  if (pending->timeout) pending->timeout->cancel();
  return pending;
}

void ChromeBridge::fail(int64_t id, const std::string& detail) {
  if (auto pending = take(id)) pending->reply->set(Outcome(failed(detail)));
}

void ChromeBridge::failAll() {
  std::map<int64_t, Pending> orphans;
  {
    std::lock_guard lock(mutex_);
    // The whole map is taken in one step, leaving no entry for a late reply or time-out to find.
    // Ids are not reused, so such a reply cannot match a newer request either.
    orphans.swap(waiting_);
  }
  for (auto& [id, pending] : orphans) {
    if (pending.timeout) pending.timeout->cancel();
    pending.reply->set(Outcome(failed(wentAway)));
  }
}

void ChromeBridge::armTimeout(int64_t id) {
  // Armed and stored in one step under the lock, so that a reply that takes the request cancels
  // its time-out (scheduling only files the timer; the clock calls back without its lock held).
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;  // already answered or failed
  // The timer holds the bridge weakly, so an unanswered request does not keep it alive until the
  // time-out.
  it->second.timeout = parts_.clock->schedule(answerTimeout, InlineExecutor::shared(), [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->fail(id, std::string(silent));
  });
}

JSONValue ChromeBridge::request(JSONObject command) {
  // Must not be called from a bridge callback: those run on the reader thread, which would then
  // block here and could not read the reply it is waiting for.
  return answer(post(std::move(command)).get());
}

JSONValue ChromeBridge::answer(Outcome outcome) {
  if (const VerbError* error = std::get_if<VerbError>(&outcome)) throw *error;
  return std::get<JSONValue>(std::move(outcome));
}

Future<ChromeBridge::Outcome> ChromeBridge::post(JSONObject command) {
  int64_t id = 0;
  std::shared_ptr<LocalConnection> connection;
  {
    std::lock_guard lock(mutex_);
    id = nextID_++;
    // Left null when there is no peer or no hello yet, which the check below turns into a failure.
    // The id is used up even then; gaps in the numbering do no harm.
    if (helloed_) connection = peer_;
  }
  if (!connection) throw failed(notConnected);
  command.set("id", id);
  const JSONValue value(std::move(command));
  if (std::optional<std::string> error = ExtSchema::commandError(value)) throw failed(*error);
  const std::string frame = NativeFraming::frame(value.write(JSONWriteOptions::defaultEncoding()));
  auto reply = std::make_shared<Promise<Outcome>>();
  std::optional<int64_t> tab;
  // Set for DevTools calls only, so a dialog in the tab fails those and leaves a pending "wait" or
  // "close" for the same tab alone.
  if (*value["cmd"] == JSONValue("cdp")) tab = value["tab"]->asInt();
  {
    std::lock_guard lock(mutex_);
    // Filed before the write, because the reply may be read on another thread before `writeAll`
    // returns and would be dropped if its id were unknown.
    waiting_.emplace(id, Pending{reply, nullptr, tab});
  }
  const MonoTime deadline = std::chrono::steady_clock::now() + parts_.writeLimit;
  if (connection->writeAll(frame, deadline)) {
    armTimeout(id);
  } else {
    // Does nothing if `failAll` took the request during the write; the future returned below then
    // already holds that failure.
    fail(id, std::string(wentAway));
  }
  return reply->future();
}

// ---------------------------------------------------------------------------------------------
// Tabs

int64_t ChromeBridge::open(const std::string& url, const std::optional<std::string>& job, bool readOnly) {
  JSONObject command;
  command.set("cmd", "open");
  command.set("url", url);
  if (job) command.set("job", *job);
  if (readOnly) command.set("readOnly", true);
  const JSONValue result = request(std::move(command));
  const JSONValue* tab = result["tab"];
  const std::optional<int64_t> number = tab ? tab->asInt() : std::nullopt;
  if (!number) throw failed("no tab");
  page(*number);
  return *number;
}

JSONValue ChromeBridge::list() {
  JSONObject command;
  command.set("cmd", "list");
  return request(std::move(command));
}

bool ChromeBridge::waitForPerson(int64_t tab, const std::string& text, double seconds) {
  JSONObject wait;
  wait.set("cmd", "wait");
  wait.set("tab", tab);
  wait.set("text", text::graphemePrefix(text, maxWaitText));
  // Throws before any waiter is registered, so a failed "wait" command leaves nothing to undo.
  request(std::move(wait));

  auto done = std::make_shared<Promise<bool>>();
  std::shared_ptr<Timer> timeout;
  {
    std::lock_guard lock(mutex_);
    const uint64_t waitID = nextWaitID_++;
    // Stored before its timer is scheduled, so that even a wait of zero length finds its entry
    // when it times out.
    doneWaiters_[tab].push_back({waitID, done});
    timeout = parts_.clock->schedule(waitLength(seconds), InlineExecutor::shared(), [weak = weak_from_this(), tab, waitID] {
      if (auto self = weak.lock()) self->waitTimedOut(tab, waitID);
    });
  }
  const bool personDone = done->future().get();
  // Needed when a "done" or another wait's time-out ended this one early; its own timer would
  // otherwise stay scheduled.
  timeout->cancel();

  JSONObject resume;
  resume.set("cmd", "resume");
  resume.set("tab", tab);
  try {
    request(std::move(resume));
  } catch (const std::exception&) {
    // The wait is over either way; the extension that missed it clears the tab by itself.
  }
  return personDone;
}

void ChromeBridge::personDone(int64_t tab) {
  std::vector<PersonWait> waits;
  std::function<void(int64_t)> done;
  {
    std::lock_guard lock(mutex_);
    if (auto it = doneWaiters_.find(tab); it != doneWaiters_.end()) {
      waits = std::move(it->second);
      doneWaiters_.erase(it);
    }
    done = onDone_;
  }
  // The waiting calls are released before the callback runs, and the callback runs even when
  // nobody was waiting on the tab.
  for (auto& wait : waits) wait.done->set(true);
  if (done) done(tab);
}

void ChromeBridge::tabEvent(int64_t tab, const std::string& method, const JSONValue& params) {
  std::shared_ptr<CDPPage> page;
  {
    std::lock_guard lock(mutex_);
    if (auto found = pages_.find(tab); found != pages_.end()) page = found->second;
  }
  if (!page) return;  // a tab nobody drives
  // Called without the lock, on a shared pointer that keeps the page alive if the tab is closed
  // meanwhile. The page learns of the dialog before the pending calls fail, so a caller that
  // retries at once meets its refusal.
  const std::optional<VerbError> refusal = page->followEvent(method, params);
  if (!refusal) return;
  // Ids are collected first and failed afterwards, since `fail` takes the same mutex. With
  // requests 4 and 6 on tab 7 and 5 on tab 8, a dialog in tab 7 fails 4 and 6; one answered in
  // between is skipped.
  std::vector<int64_t> stopped;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, pending] : waiting_) {
      if (pending.tab == tab) stopped.push_back(id);
    }
  }
  for (int64_t id : stopped) fail(id, refusal->detail().value_or(""));
}

void ChromeBridge::waitTimedOut(int64_t tab, uint64_t waitID) {
  // The first time-out ends every wait on the tab: its "resume" takes the prompt away from the
  // person, so no wait may go on for a "done" they are no longer asked for.
  std::vector<PersonWait> waits;
  {
    std::lock_guard lock(mutex_);
    auto it = doneWaiters_.find(tab);
    if (it == doneWaiters_.end()) return;
    // Tells a late timer from a current one. If waits 1 and 2 ended with a "done" and wait 3 has
    // since begun on the same tab, timer 1 finds only id 3 and leaves it alone.
    const auto own = [waitID](const PersonWait& w) { return w.id == waitID; };
    if (std::none_of(it->second.begin(), it->second.end(), own)) return;  // this wait ended already
    waits = std::move(it->second);
    doneWaiters_.erase(it);
  }
  for (auto& wait : waits) wait.done->set(false);
}

void ChromeBridge::bringToFront(int64_t tab) {
  JSONObject command;
  command.set("cmd", "cdp");
  command.set("tab", tab);
  command.set("method", "Page.bringToFront");
  command.set("params", JSONValue::object());
  try {
    // Goes directly through `request`, so no page is created for the tab and an existing page's
    // dialog refusal is not consulted.
    request(std::move(command));
  } catch (const VerbError&) {
    // The tab's next call meets whatever kept it back (no connection, a closed tab).
  }
}

void ChromeBridge::close(int64_t tab) {
  JSONObject command;
  command.set("cmd", "close");
  command.set("tab", tab);
  request(std::move(command));
  // Locked only after the reply has come: the reader needs this mutex to deliver it, so holding it
  // during the request would block both.
  std::lock_guard lock(mutex_);
  pages_.erase(tab);
}

bool ChromeBridge::takeDownload(int64_t tab) {
  std::lock_guard lock(mutex_);
  // Reading the mark also clears it: after a download the first call gives true and the next gives
  // false, until another download is reported.
  return downloaded_.erase(tab) > 0;
}

std::shared_ptr<CDPPage> ChromeBridge::page(int64_t tab) {
  std::lock_guard lock(mutex_);
  if (auto cached = pages_.find(tab); cached != pages_.end()) return cached->second;
  // The page checks each method against the allowed ones before it reaches this function.
  auto send = [weak = weak_from_this(), tab](const std::string& method, const JSONValue& params) {
    auto self = weak.lock();
    if (!self) throw failed(notConnected);
    JSONObject command;
    command.set("cmd", "cdp");
    command.set("tab", tab);
    command.set("method", method);
    command.set("params", params);
    // A command that cannot be sent throws from `post` on the caller's thread; a failure that
    // comes later passes through `answer` when the outcome arrives.
    return self->post(std::move(command)).then(InlineExecutor::shared(),
                                               [](const Future<Outcome>& done) { return answer(done.take()); });
  };
  auto page = std::make_shared<CDPPage>(std::move(send), parts_.clock, Uploads::fetcher(parts_.http));
  page->takeDownload = [weak = weak_from_this(), tab] {
    auto self = weak.lock();
    return self && self->takeDownload(tab);
  };
  // Published only once `takeDownload` is set, and under the lock held since the lookup, so two
  // threads asking for the same tab get one fully set up page.
  pages_.emplace(tab, page);
  return page;
}

// ---------------------------------------------------------------------------------------------
// Stopping and callbacks

void ChromeBridge::stop() {
  std::shared_ptr<LocalListener> listener;
  std::shared_ptr<LocalConnection> peer;
  {
    std::lock_guard lock(mutex_);
    // Cleared before the shutdowns, so a peer still being checked in `admit` is turned away and
    // the reader's `lost` returns early. That is why `stop` causes no change callback.
    listener = std::exchange(listener_, nullptr);
    peer = std::exchange(peer_, nullptr);
  }
  if (listener) {
    listener->shutdown();
    std::error_code ignored;  // already gone, or replaced by another listener: nothing to remove
    // Reached only by the call that took the listener, so a repeated `stop` does not delete a
    // socket file created since.
    std::filesystem::remove(socketPath_, ignored);
  }
  if (peer) peer->shutdown();
  listener.reset();
  peer.reset();
  failAll();
  // Comes last, after both sockets are shut down; the threads blocked on them could not end before
  // that.
  waitForThreads();
}

void ChromeBridge::setOnConnectionChange(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // A callback already copied by a reader may still run once after this returns, so what the old
  // one uses must outlive that call. The same holds for the two setters below.
  onConnectionChange_ = std::move(fn);
}

void ChromeBridge::setOnDone(std::function<void(int64_t)> fn) {
  std::lock_guard lock(mutex_);
  onDone_ = std::move(fn);
}

void ChromeBridge::setOnDetached(std::function<void(int64_t, const std::string&)> fn) {
  std::lock_guard lock(mutex_);
  onDetached_ = std::move(fn);
}

}  // namespace vesk
