/*
 * Builds the agent's object graph and runs the host application's operations on it. The live
 * factory gathers the real stores and services into one parts record; the constructor then builds
 * in dependency order, from pairing and registry through runner and connection to feed engine and
 * coordinator, and a second step attaches the callbacks. Start, stop and the final steps of
 * pairing, unpairing and switching touch the connection on the main queue, while work that may
 * block goes to the worker pool first. Each asynchronous operation holds a strong reference to the
 * root, so the root outlives the work it began.
 */
#include "VeskReach/Reach.hpp"

#include <utility>

#include "VeskReach/Files/FileUploader.hpp"
#include "VeskReach/Files/FolderPolicy.hpp"
#include "VeskReach/Notes/AppleScriptNotes.hpp"
#include "VeskReach/Notes/NotesVerbs.hpp"
#include "Platform/OperatingSystem.hpp"
#include "Platform/Paths.hpp"
#include "Platform/ReminderDatabase.hpp"
#include "VeskReach/Reminders/EventKitReminders.hpp"
#include "VeskReach/Reminders/RemindersVerbs.hpp"
#include "VeskReach/ServiceAddress.hpp"
#include "VeskReach/Verbs/Housekeeping.hpp"
#include "VeskReach/Verbs/SourceStatus.hpp"

namespace vesk {

namespace {

// Names the store that holds the device key and is also handed to the pairing. With a different
// value, entries saved under the old name are no longer found.
constexpr const char* keychainService = "orblyhq.mac.reach";
constexpr std::chrono::seconds forgetTimeout{60};

// The same outcome, delivered on the main queue.
template <class T>
Future<T> onMain(const Future<T>& future) {
  // The continuation receives the finished future, and `get()` either returns its value or throws
  // its error again, so failures cross to the main queue unchanged. Returning the call directly
  // also lets this compile for `Future<void>`.
  return future.then(MainQueue::shared(), [](const Future<T>& done) { return done.get(); });
}

}  // namespace

std::shared_ptr<Reach> Reach::live(std::string baseURL, std::string appVersion,
                                   std::optional<std::string> helperPath) {
  auto secrets = std::make_shared<KeychainStore>(keychainService);
  std::shared_ptr<const Signer> key = DeviceKey::loadOrCreate(*secrets, true);

  auto reminders = std::make_shared<EventKitReminders>(platform::ReminderDatabase::system());
  auto notes = std::make_shared<AppleScriptNotes>();
  std::string deviceName = platform::hostName().value_or("This Mac");
  auto settings = std::make_shared<Settings>(platform::FileDefaultsStore::standard());
  // Only the searcher is named, so the trash keeps its default from `FilesBackend`, the user's own
  // Trash.
  FilesBackend files{.searcher = std::make_shared<SpotlightSearch>()};

  auto journal = std::make_shared<Journal>(Journal::defaultPath());
  auto stateStore = std::make_shared<FeedStateStore>(paths::veskSupport() / "feeds");
  auto spool = std::make_shared<SpoolReader>(SpoolReader::defaultPath());
  std::vector<HookTarget> hookTargets = HookTarget::defaults(paths::home());

  // Reminders count as refused once access was answered with anything but full access; notes
  // once Notes refused this program's Apple events.
  auto refused = [reminders, notes](Source source) {
    // There is no refusal to report for files and agents, so they give false. The return after the
    // switch covers a value outside the enumeration.
    switch (source) {
      case Source::reminders:
        return reminders->permission() == Permission::denied;
      case Source::notes:
        return notes->refused();
      case Source::files:
      case Source::agents:
        return false;
    }
    return false;
  };
  auto requestReminders = [reminders] { return reminders->requestAccess(); };

  // The two lambdas above already hold their own copies of the reminders and notes pointers, so
  // moving the originals here leaves them valid. `makeSocket` and `clock` are not named and keep
  // the defaults declared in `Parts`.
  return make({.baseURL = std::move(baseURL),
               .appVersion = std::move(appVersion),
               .deviceName = std::move(deviceName),
               .settings = std::move(settings),
               .secrets = std::move(secrets),
               .key = std::move(key),
               .reminders = std::move(reminders),
               .notes = std::move(notes),
               .files = std::move(files),
               .journal = std::move(journal),
               .stateStore = std::move(stateStore),
               .spool = std::move(spool),
               .hookTargets = std::move(hookTargets),
               .helperPath = std::move(helperPath),
               .refused = std::move(refused),
               .requestReminders = std::move(requestReminders),
               .http = std::make_shared<HTTPClient>()});
}

std::shared_ptr<Reach> Reach::make(Parts parts) {
  // The constructor is private, which rules out `std::make_shared`. Wiring is a separate step
  // because `weak_from_this()` gives an empty pointer until a shared pointer owns the object.
  std::shared_ptr<Reach> reach(new Reach(std::move(parts)));
  reach->wire();
  return reach;
}

// `parts` is moved into `parts_` first, so everything after it must read `parts_`. This relies on
// `parts_` being declared first in the class, since members are initialised in declaration order.
Reach::Reach(Parts parts)
    : parts_(std::move(parts)),
      session_(std::make_shared<HTTPClient>()),
      pairing_(std::make_shared<Pairing>(parts_.baseURL, parts_.key, parts_.secrets, parts_.appVersion, parts_.http)),
      registry_(std::make_shared<VerbRegistry>()) {
  // The token is looked up on each call instead of being captured, so an uploader built before
  // pairing sees the token once there is one.
  auto uploader = std::make_shared<HTTPFileUploader>(parts_.baseURL, [pairing = pairing_] { return pairing->deviceToken(); });
  auto status = std::make_shared<LiveSourceStatus>(parts_.settings, parts_.refused, parts_.clock);
  // Builds a new policy from the current allowed paths on each call, so a changed folder choice
  // applies without rebuilding the verbs or the engine.
  auto policy = [settings = parts_.settings] { return FolderPolicy(settings->allowedPaths()); };

  // The registry is still empty here. Runner and connection share the same object, so they see the
  // verbs registered further down.
  runner_ = std::make_shared<AskRunner>(registry_, status, parts_.journal, rememberedAsks, parts_.clock);
  connection_ = Connection::make({.baseURL = parts_.baseURL,
                                  .pairing = pairing_,
                                  .signer = parts_.key,
                                  .settings = parts_.settings,
                                  .status = status,
                                  .registry = registry_,
                                  .runner = runner_,
                                  .app = parts_.appVersion,
                                  .makeSocket = parts_.makeSocket,
                                  .clock = parts_.clock});
  engine_ = std::make_shared<FeedEngine>(FeedEngine::Parts{
      .states = parts_.stateStore,
      .sink = connection_,
      .reminders = parts_.reminders,
      .notes = parts_.notes,
      .policy = policy,
      .shareAgentMessages = [settings = parts_.settings] { return settings->agentsShareMessages(); }});
  feeds_ = FeedCoordinator::make({.settings = parts_.settings,
                                  .status = status,
                                  .engine = engine_,
                                  .reminders = parts_.reminders,
                                  .spool = parts_.spool,
                                  .clock = parts_.clock});

  RemindersVerbs reminderVerbs(parts_.reminders);
  NotesVerbs noteVerbs(parts_.notes);
  FilesVerbs fileVerbs(policy, parts_.files.searcher, uploader, maxFileBytes, parts_.files.trash);
  std::vector<Verb> verbs = reminderVerbs.verbs();
  for (auto& verb : noteVerbs.verbs()) verbs.push_back(std::move(verb));
  for (auto& verb : fileVerbs.verbs()) verbs.push_back(std::move(verb));
  registry_->registerVerbs(std::move(verbs));
  // The verb objects are locals that end with the constructor, so each undoer keeps its own copy.
  registry_->addUndoer([reminderVerbs](const UndoAction& action) { return reminderVerbs.undo(action); });
  registry_->addUndoer([noteVerbs](const UndoAction& action) { return noteVerbs.undo(action); });
  registry_->addUndoer([fileVerbs](const UndoAction& action) { return fileVerbs.undo(action); });

  // The registry lives as long as the connection, which the engine and coordinator reach: the
  // housekeeping verbs hold them weakly so that no ownership cycle keeps them all alive.
  const DeviceInfo info{.name = parts_.deviceName, .os = Pairing::osName(), .app = parts_.appVersion};
  // Once the engine is gone, this gives an empty list instead of failing.
  auto agents = [engine = std::weak_ptr(engine_), clock = parts_.clock] {
    auto live = engine.lock();
    return live ? live->sessions(clock->wallNow()) : std::vector<AgentSession>{};
  };
  auto syncFull = [feeds = std::weak_ptr(feeds_)](Source source) {
    if (auto live = feeds.lock()) live->syncFull(source);
  };
  registry_->registerVerbs(
      Housekeeping::verbs(info, status, parts_.journal, registry_, std::move(agents), std::move(syncFull), parts_.clock));
}

// The callbacks, once the root is owned by a shared pointer. The connection and the settings
// outlive nothing they call back into: they hold the coordinator and the root weakly.
void Reach::wire() {
  std::weak_ptr<FeedCoordinator> feeds = feeds_;
  connection_->onConnectedChange = [feeds](bool live) {
    if (auto coordinator = feeds.lock()) coordinator->setConnected(live);
  };
  connection_->onRevoked = [weak = weak_from_this()] {
    // Unpairing must begin on the main queue, so the callback only posts it. The root is looked up
    // again when the posted work runs, and nothing happens if it has gone by then.
    MainQueue::shared().post([weak] {
      if (auto self = weak.lock()) self->disconnect();
    });
  };
  parts_.settings->observe([feeds] {
    if (auto coordinator = feeds.lock()) coordinator->reconcile();
  });
}

void Reach::start() {
  // Folder access is opened before the feeds are reconciled, since reconciling may start work that
  // reads those folders.
  parts_.settings->startAccessingFolders();
  // Without a token no session starts, but the feeds are still reconciled; confirming a pairing
  // starts the connection later.
  if (pairing_->deviceToken()) connection_->start();
  feeds_->reconcile();
}

void Reach::stop() {
  connection_->stop();
  feeds_->stop();
}

Future<void> Reach::disconnect() {
  // Session and feeds stop before the worker step begins to forget tokens and clear feed state, so
  // that they are not running on what is being deleted.
  connection_->stop();
  feeds_->stop();
  auto self = shared_from_this();
  return async(WorkerPool::shared(),
               [self] {
                 self->pairing_->forget();
                 for (Source source : allSources) self->engine_->clear(source);
                 HookInstaller::removeAll(self->parts_.hookTargets);
               })
      .then(MainQueue::shared(), [self](const Future<void>&) { self->connection_->refresh(); });
}

Future<PairConfirmed> Reach::confirmPairing() {
  auto self = shared_from_this();
  return async(WorkerPool::shared(), [self] { return self->pairing_->confirm(); })
      .then(MainQueue::shared(), [self](const Future<PairConfirmed>& confirmed) {
        // `get()` throws when the confirmation failed, so the connection starts only after a
        // successful pairing.
        PairConfirmed record = confirmed.get();
        self->connection_->start();
        return record;
      });
}

Future<SourceState> Reach::setSource(Source source, bool on) {
  auto self = shared_from_this();
  return async(WorkerPool::shared(),
               [self, source, on] {
                 // The access request runs only when reminders are being switched on, and it
                 // blocks, hence the worker pool. A refusal returns before `setOn`, so the stored
                 // switch keeps its value.
                 if (source == Source::reminders && on && !self->parts_.requestReminders()) {
                   return std::pair(SourceState::denied, false);
                 }
                 // Without a helper path, switching agents on matches neither branch: no hook
                 // entries are written, yet the switch is still stored.
                 if (source == Source::agents && on && self->parts_.helperPath) {
                   HookInstaller::installAll(*self->parts_.helperPath, self->parts_.hookTargets);
                 } else if (source == Source::agents && !on) {
                   HookInstaller::removeAll(self->parts_.hookTargets);
                 }
                 // A switch that changes is announced by the settings observer, which resends
                 // the state; one that stays as it was is resent here, so either way once.
                 const bool changed = self->parts_.settings->isOn(source) != on;
                 // Must come after the comparison above, which needs the old value.
                 self->parts_.settings->setOn(source, on);
                 return std::pair(on ? SourceState::on : SourceState::off, changed);
               })
      .then(MainQueue::shared(), [self](const Future<std::pair<SourceState, bool>>& result) {
        const auto [state, changed] = result.get();
        // Off to on gives (on, true) and is left to the observer; on while already on gives (on,
        // false) and refreshes here. A refusal gives (denied, false) and sends nothing, as nothing
        // was stored.
        if (state != SourceState::denied && !changed) self->connection_->refresh();
        return state;
      });
}

Future<void> Reach::forgetLastHour() {
  auto self = shared_from_this();
  return onMain(async(WorkerPool::shared(), [self] {
    const std::optional<std::string> token = self->pairing_->deviceToken();
    // Thrown inside the worker task, so the caller gets it through the future and not from the
    // call itself.
    if (!token) throw VerbError(Why::failed, "not connected");
    const HTTPResponse response = self->session_->send(
        {.method = "POST",
         .url = joinURL(self->parts_.baseURL, "v1/mac/forget-last-hour"),
         .headers = {{"Authorization", "Bearer " + *token}},
         .timeout = forgetTimeout});
    // 200 and 204 pass; 302, 401 and 500 all fail with the same error.
    if (response.status < 200 || response.status > 299) throw VerbError(Why::failed, "forget refused");
  }));
}

Future<void> Reach::undo(std::string id) {
  auto self = shared_from_this();
  return onMain(async(WorkerPool::shared(), [self, id = std::move(id)] {
    // The journal gets the registry because that is where the constructor put the undoers for
    // reminders, notes and files.
    self->parts_.journal->undo(id, *self->registry_, self->parts_.clock->wallNow());
  }));
}

Future<std::vector<AgentSession>> Reach::agentSessions() {
  auto self = shared_from_this();
  return onMain(async(WorkerPool::shared(), [self] { return self->engine_->sessions(self->parts_.clock->wallNow()); }));
}

}  // namespace vesk
