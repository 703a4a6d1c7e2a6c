// The agent's root: builds every agent object for this computer, wires them together and drives
// them for the host application (start and stop, unpairing, pairing, source switches, forgetting
// the last hour, undo and the coding-agent sessions).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeskReach/Agents/AgentSession.hpp"
#include "VeskReach/Agents/HookInstaller.hpp"
#include "VeskReach/Agents/SpoolReader.hpp"
#include "Platform/Clock.hpp"
#include "VeskReach/Connection/Connection.hpp"
#include "VeskReach/Connection/SocketTransport.hpp"
#include "VeskReach/DeviceKey.hpp"
#include "VeskReach/Feeds/FeedCoordinator.hpp"
#include "VeskReach/Feeds/FeedEngine.hpp"
#include "VeskReach/Feeds/FeedState.hpp"
#include "VeskReach/Files/FilesVerbs.hpp"
#include "VeskReach/Files/SpotlightSearch.hpp"
#include "Platform/Future.hpp"
#include "VeskReach/Verbs/Journal.hpp"
#include "VeskReach/Notes/NotesStore.hpp"
#include "VeskReach/Pairing.hpp"
#include "VeskReach/Protocol.hpp"
#include "VeskReach/Reminders/RemindersStore.hpp"
#include "VeskReach/Settings.hpp"
#include "VeskReach/Verbs/AskRunner.hpp"
#include "VeskReach/Verbs/VerbRegistry.hpp"

namespace vesk {

// The file services the files verbs use: search, and moving an item to the Trash.
struct FilesBackend {
  std::shared_ptr<FileSearcher> searcher;
  std::shared_ptr<platform::Trash> trash = platform::Trash::user();
};

class Reach final : public std::enable_shared_from_this<Reach> {
 public:
  // Every outside service, ready-made.
  struct Parts {
    std::string baseURL;
    std::string appVersion;
    std::string deviceName;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<const Signer> key;
    std::shared_ptr<RemindersStore> reminders;
    std::shared_ptr<NotesStore> notes;
    FilesBackend files;
    std::shared_ptr<Journal> journal;
    std::shared_ptr<FeedStateStore> stateStore;
    std::shared_ptr<SpoolReader> spool;
    std::vector<HookTarget> hookTargets;
    std::optional<std::string> helperPath;  // the hook program; none: no hook entries are written
    std::function<bool(Source)> refused;    // the operating system's refusal; any thread
    std::function<bool()> requestReminders;  // asks for Reminders access; blocks; not on the main queue
    std::shared_ptr<HTTPTransport> http;     // for pairing only
    Connection::SocketFactory makeSocket = [] { return makeBeastSocket(); };
    std::shared_ptr<Clock> clock = Clock::system();
  };

  // The root for this computer and user: keychain, reminders database, notes, user defaults and
  // the files under Application Support and the home folder. Throws the key store's error when
  // no device key can be loaded or stored, having built nothing else.
  static std::shared_ptr<Reach> live(std::string baseURL, std::string appVersion,
                                     std::optional<std::string> helperPath);
  // Builds and wires everything; opens no socket and starts no feed.
  static std::shared_ptr<Reach> make(Parts parts);

  Reach(const Reach&) = delete;
  Reach& operator=(const Reach&) = delete;

  // What the host application reads.
  const std::shared_ptr<Settings>& settings() const { return parts_.settings; }
  const std::shared_ptr<Journal>& journal() const { return parts_.journal; }
  const std::shared_ptr<Pairing>& pairing() const { return pairing_; }
  const std::shared_ptr<VerbRegistry>& registry() const { return registry_; }
  const std::shared_ptr<AskRunner>& runner() const { return runner_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }
  const std::shared_ptr<FeedEngine>& engine() const { return engine_; }
  const std::shared_ptr<FeedCoordinator>& feeds() const { return feeds_; }
  const std::string& deviceName() const { return parts_.deviceName; }

  // Every operation below is called on the main queue; the futures complete there.

  // Opens access to the chosen folders, starts the session when a device token is stored, and
  // brings the feeds in line.
  void start();
  // Stops the session and every feed; pairing and stored state are kept.
  void stop();
  // Unpairs: stops everything, forgets the tokens, deletes every feed's state and the
  // coding-agent sessions, and takes the hook entries out. The journal and settings stay.
  // Never fails.
  Future<void> disconnect();
  // Completes the pairing in progress and starts the session; the pairing's error otherwise.
  Future<PairConfirmed> confirmPairing();
  // Switches a source; reminders first ask for access and give denied, storing nothing, when
  // refused. Switching agents writes or removes the hook entries. Never fails.
  Future<SourceState> setSource(Source source, bool on);
  // Asks the service to forget the last hour. Fails with VerbError failed "not connected"
  // without a device token, "forget refused" for an answer other than 2xx, or the transport's
  // error.
  Future<void> forgetLastHour();
  // Undoes a journal entry; the journal's error otherwise.
  Future<void> undo(std::string id);
  // The live coding-agent sessions, newest first.
  Future<std::vector<AgentSession>> agentSessions();

 private:
  explicit Reach(Parts parts);
  void wire();

  Parts parts_;
  std::shared_ptr<HTTPTransport> session_;  // the shared session, for forgetting the last hour
  std::shared_ptr<Pairing> pairing_;
  std::shared_ptr<VerbRegistry> registry_;
  std::shared_ptr<AskRunner> runner_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<FeedEngine> engine_;
  std::shared_ptr<FeedCoordinator> feeds_;
};

}  // namespace vesk
