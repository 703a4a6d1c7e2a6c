// The root of computer use: owns the settings, the link to the user's Chrome, the private
// browser, the app driver and the Messages store, and turns them into the thirteen verbs the
// agent runs for the service. The host application builds one with `live`, hands the agent's
// verb registry to `registerIn`, and calls `start` once.
//
// Threads: the verbs run on the agent's worker threads, several at once, also on one tab or app;
// each blocks its thread until its driver is done. Every other operation may run on any thread.
// Failures: the verbs throw VerbError; a switched-off group answers off with no detail before
// any argument is read; errors of the drivers pass through unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Base/JSONValue.hpp"
#include "Platform/AppleScript.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Workspace.hpp"
#include "VeskDrive/Action.hpp"
#include "VeskDrive/DriveSettings.hpp"
#include "VeskDrive/Shell/Shell.hpp"
#include "VeskReach/Verbs/VerbRegistry.hpp"

namespace vesk {

class AppDriver;
class CDPPage;
class ChromeBridge;
class MessagesStore;
class OwnBrowser;

class Drive final : public std::enable_shared_from_this<Drive> {
 public:
  // One browser tab as the service names it: "c:" and the extension's decimal tab id for a tab
  // of the user's Chrome, "k:" and the DevTools target id for a tab of the private browser.
  struct Tab {
    struct Theirs {
      int64_t id = 0;
      bool operator==(const Theirs&) const = default;
    };
    struct Own {
      std::string target;
      bool operator==(const Own&) const = default;
    };
    std::variant<Theirs, Own> value;

    bool operator==(const Tab&) const = default;
    std::string text() const;
  };

  // The five collaborators, and what the verbs use of the machine besides them.
  struct Parts {
    std::shared_ptr<DriveSettings> settings;
    std::shared_ptr<ChromeBridge> chrome;
    std::shared_ptr<OwnBrowser> own;
    std::shared_ptr<AppDriver> apps;
    std::shared_ptr<MessagesStore> messages;
    std::shared_ptr<platform::Workspace> workspace = platform::Workspace::system();  // browser.show
    // messages.send; null: the platform's engine, taken at each send.
    std::shared_ptr<platform::AppleScriptEngine> scripts = nullptr;
    Shell::Parts shell{};                            // shell.run
    std::shared_ptr<Clock> clock = Clock::system();  // browser.open's wait, and "now" for "since"
  };

  // The verbs, in the order `verbs()` gives them.
  static constexpr std::string_view verbNames[] = {
      "browser.open",  "browser.show", "power.ask", "browser.wait",    "browser.list",  "browser.look", "browser.act",
      "browser.close", "app.look",     "app.act",   "messages.search", "messages.send", "shell.run"};

  // Opens nothing and writes nothing: the live collaborators for this user, in their usual
  // places (the private browser's profile in Application Support/Vesk/Chrome, the Messages
  // folder in ~/Library/Messages). Never fails.
  static std::shared_ptr<Drive> live(std::shared_ptr<DriveSettings> settings);
  // Any collaborator may be missing: the verbs that need it fail with a clear error, and
  // browser.list lists what there is. Throws std::invalid_argument without settings, workspace
  // or clock, which every Drive needs.
  static std::shared_ptr<Drive> make(Parts parts);
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  // Writes the native-messaging manifest when the browser switch is on (a failure is ignored),
  // then listens for the host program, whatever the switch. Listens once: a later call while a
  // listener is open does nothing. A socket that cannot be opened leaves no listener and is not
  // reported. Blocks briefly on the file system.
  void start();

  // Adds the thirteen verbs to the agent's registry.
  void registerIn(VerbRegistry& registry);
  // The thirteen verbs, new at each call, each holding this Drive; none gated by a source.
  std::vector<Verb> verbs();

  const std::shared_ptr<DriveSettings>& settings() const { return parts_.settings; }
  const std::shared_ptr<ChromeBridge>& chrome() const { return parts_.chrome; }
  const std::shared_ptr<OwnBrowser>& own() const { return parts_.own; }
  const std::shared_ptr<AppDriver>& apps() const { return parts_.apps; }
  const std::shared_ptr<MessagesStore>& messages() const { return parts_.messages; }

  // Set by the host application: shows the person where a switch is turned on. Called by
  // power.ask on the verb's thread (a callback that touches the user interface moves to the main
  // queue itself). Any thread; read and written under a lock.
  void setShowPower(std::function<void(DriveSwitch)> callback);
  std::function<void(DriveSwitch)> showPower() const;

  // Parses a tab string. Throws VerbError not_found "bad tab": "c:" needs a decimal integer
  // (optional sign, ASCII digits, within 64 bits), "k:" a target id of at least one character.
  static Tab tab(std::string_view text);
  // The page object of a tab. A tab of the user's Chrome is refused while the user keeps their
  // Chrome out of computer use (locked "their_chrome_off"), and is brought to the front first
  // (blocks for one round trip to the extension); a private tab that the private browser did
  // not open fails not_found "no such tab".
  std::shared_ptr<CDPPage> page(const Tab& tab);
  // The "since" argument: a string must be an ISO 8601 date-time (else failed "bad since");
  // absent or of another JSON type, 30 days before now.
  WallTime since(const JSONValue& args) const;
  // The summary sentence of an action on a window or tab called `name`.
  static std::string say(const Action& action, std::string_view name);

 private:
  using Body = VerbOutput (Drive::*)(const JSONValue& args);

  explicit Drive(Parts parts);
  Verb verb(std::string_view name, std::optional<DriveSwitch> gate, Body body);
  // Throws off (no detail) when the switch is off.
  void gate(DriveSwitch which) const;

  // The browser verbs and power.ask.
  VerbOutput browserOpen(const JSONValue& args);
  VerbOutput browserShow(const JSONValue& args);
  VerbOutput powerAsk(const JSONValue& args);
  VerbOutput browserWait(const JSONValue& args);
  VerbOutput browserList(const JSONValue& args);
  VerbOutput browserLook(const JSONValue& args);
  VerbOutput browserAct(const JSONValue& args);
  VerbOutput browserClose(const JSONValue& args);
  // The app, Messages and shell verbs.
  VerbOutput appLook(const JSONValue& args);
  VerbOutput appAct(const JSONValue& args);
  VerbOutput messagesSearch(const JSONValue& args);
  VerbOutput messagesSend(const JSONValue& args);
  VerbOutput shellRun(const JSONValue& args);

  // The user's Chrome, through the bridge. `theirsAllowed` is the user's choice to let computer
  // use into their Chrome; `theirsConnected` whether the extension is there and said hello.
  bool theirsAllowed() const;
  bool theirsConnected() const;
  // Throws locked "their_chrome_off" unless the user lets computer use into their Chrome.
  void requireTheirs() const;
  // The bridge; throws failed "chrome_not_connected" for a Drive built without one.
  ChromeBridge& bridge() const;
  // The other collaborators; each throws failed "no_private_browser", "no_app_driver" or
  // "no_messages_store" for a Drive built without it.
  OwnBrowser& ownBrowser() const;
  AppDriver& appDriver() const;
  MessagesStore& messagesStore() const;
  // The manifest and the listener; false when the socket could not be opened.
  bool listen();

  const Parts parts_;
  mutable std::mutex mutex_;  // guards showPower_; never held across a call out
  std::function<void(DriveSwitch)> showPower_;
  std::mutex startMutex_;  // makes a start one step: the check, the listener and listening_
  bool listening_ = false;
};

}  // namespace vesk
