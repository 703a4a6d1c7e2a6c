// The library's end of the link to the browser extension in the user's own Chrome. It listens on
// the native-messaging socket, admits only the host program that passes the peer check (the
// newest admitted connection replaces the current one), speaks the extension link (ExtSchema.hpp)
// and matches replies to commands by id. It opens, lists, waits on and closes the user's tabs and
// gives one page object per tab, whose DevTools calls travel as "cdp" commands. Tabs are the
// extension's numbers; the verbs name them "c:" and the number.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Base/JSONValue.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Future.hpp"
#include "Platform/HTTPClient.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

class CDPPage;
namespace platform {
class LocalConnection;
class LocalListener;
}  // namespace platform

// Every operation may run on any thread, several at once. The blocking ones (requests and what
// is built on them) run on a worker, never on the main queue. Their failures are VerbError with
// why failed: "chrome_not_connected" (no peer, or it has not said hello yet), the extension
// link's check text ("bad url", "bad job", "bad wait", "bad tab", "method not allowed", ...),
// "Chrome went away" (the frame could not be written in time, the peer went away or was
// replaced, or `stop` ran while the request waited), "Chrome did not answer" (no reply within
// `answerTimeout` of the write), "no tab" (an open answered without a tab number), or the
// extension's own error text.
class ChromeBridge final : public std::enable_shared_from_this<ChromeBridge> {
 public:
  struct Parts {
    // Times the request and wait time-outs, and is handed to the pages for their waits.
    std::shared_ptr<Clock> clock = Clock::system();
    // How long writing one frame may block (in real time) while the host does not read.
    Duration writeLimit = std::chrono::seconds(10);
    // What the pages fetch the service's files for uploads with.
    std::shared_ptr<HTTPTransport> http = std::make_shared<HTTPClient>();
  };

  // How long a request waits for its reply, counted from the end of its write.
  static constexpr Duration answerTimeout = std::chrono::seconds(30);

  // `hostPath` is the host program's absolute path: written into the manifest, and what a peer's
  // executable must be when `ownTeam` is absent. Opens nothing.
  static std::shared_ptr<ChromeBridge> make(std::string socketPath, std::string hostPath,
                                            std::optional<std::string> ownTeam, Parts parts);
  static std::shared_ptr<ChromeBridge> make(std::string socketPath, std::string hostPath,
                                            std::optional<std::string> ownTeam);
  ~ChromeBridge();  // wakes its threads, which then end by themselves; use `stop` to wait for them
  ChromeBridge(const ChromeBridge&) = delete;
  ChromeBridge& operator=(const ChromeBridge&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  const std::string& hostPath() const { return hostPath_; }

  // Writes the native-messaging manifest for `hostPath` and the default extension ids into each
  // of NativeHost::manifestDirs(), creating the folders. Blocks briefly; throws the file
  // system's error at the first folder that fails.
  void installHost() const;
  // Removes the manifest from each manifest folder. Never fails.
  void removeHost() const noexcept;

  // A peer is admitted and has said hello.
  bool connected() const;

  // Listens on `socketPath` and starts the accept thread. Throws the listening error
  // (std::system_error or std::filesystem::filesystem_error); does nothing while listening.
  void start();
  // Stops listening and ends the current connection: pending requests fail "Chrome went away",
  // the socket file is removed. Returns once the bridge's threads have let go (a callback that
  // calls it does not wait for its own thread). Person-waits end at their own time-outs.
  void stop();

  // Sends one command (an object without "id") and gives the reply's result: the "result" of an
  // ok reply, an empty object when it has none. Blocks until the reply, a failure or the time-out.
  JSONValue request(JSONObject command);
  // Opens a tab at `url` (the job name shown beside it, and whether it is read-only) and gives the
  // extension's number for it.
  int64_t open(const std::string& url, const std::optional<std::string>& job, bool readOnly);
  // The extension's list of tabs, unchanged: {"tabs": [{"tab": n, ...}, ...]}.
  JSONValue list();
  // Shows `text` (its first 160 characters) in the tab and waits until the person says they are
  // done there (true) or `seconds` pass (false); then tells the extension the wait is over. A
  // "done" for the tab ends every wait on it with true, and the first time-out of any wait on the
  // tab ends every wait on it with false.
  bool waitForPerson(int64_t tab, const std::string& text, double seconds);
  // Brings the tab to the front of its window, as a person would before acting on it: a tab
  // behind another draws no frames, so its screenshot may never come and typing into it crawls.
  // A failure is left to the calls that follow.
  void bringToFront(int64_t tab);
  // Closes the tab, then forgets its page; on failure the page is kept.
  void close(int64_t tab);
  // The tab's page: the one handed out before, until the tab is closed or detached or a new peer
  // is admitted. Never fails; its calls fail later while there is no connection. A tab opened here
  // has its page from the start, so that a dialog it shows before its first look is known. While
  // the tab shows a JavaScript dialog (an "event" message tells), its page refuses to act.
  std::shared_ptr<CDPPage> page(int64_t tab);

  // Callbacks for the host application, called on the thread of the connection that caused them,
  // outside the bridge's lock, one at a time per connection; they must not throw. Any thread may
  // set them at any time.
  void setOnConnectionChange(std::function<void()> fn);  // after a hello, and after the peer went away
  void setOnDone(std::function<void(int64_t tab)> fn);   // after the person said done in a tab
  void setOnDetached(std::function<void(int64_t tab, const std::string& reason)> fn);

 private:
  // A reply's result, or the failure the waiting request throws on its own thread.
  using Outcome = std::variant<JSONValue, VerbError>;
  struct Pending {
    std::shared_ptr<Promise<Outcome>> reply;
    std::shared_ptr<Timer> timeout;  // null until armed
    std::optional<int64_t> tab;      // the tab a "cdp" command is aimed at
  };
  struct PersonWait {
    uint64_t id;
    std::shared_ptr<Promise<bool>> done;
  };
  struct Threads;

  // `request` without waiting for the reply: the command is written before this returns, so
  // commands posted one after another reach the extension in that order. Throws when it cannot
  // be sent at all.
  Future<Outcome> post(JSONObject command);
  // The reply's result, or its failure thrown.
  static JSONValue answer(Outcome outcome);

  ChromeBridge(std::string socketPath, std::string hostPath, std::optional<std::string> ownTeam, Parts parts);

  void launch(std::function<void()> body);
  void waitForThreads();
  static void acceptLoop(const std::weak_ptr<ChromeBridge>& weak, const std::shared_ptr<platform::LocalListener>& listener);
  void admit(const std::shared_ptr<platform::LocalListener>& listener,
             const std::shared_ptr<platform::LocalConnection>& connection);
  static void readLoop(const std::weak_ptr<ChromeBridge>& weak,
                       const std::shared_ptr<platform::LocalConnection>& connection);
  void lost(const std::shared_ptr<platform::LocalConnection>& connection);
  void received(const std::string& payload, const std::shared_ptr<platform::LocalConnection>& from);
  void replied(const JSONValue& message);
  void personDone(int64_t tab);
  // A DevTools event of a tab: its page follows it, and a dialog that opened fails at once the
  // DevTools calls that wait on the stopped tab.
  void tabEvent(int64_t tab, const std::string& method, const JSONValue& params);
  void waitTimedOut(int64_t tab, uint64_t waitID);
  void armTimeout(int64_t id);
  std::optional<Pending> take(int64_t id);
  void fail(int64_t id, const std::string& detail);
  void failAll();
  bool takeDownload(int64_t tab);

  const std::string socketPath_;
  const std::string hostPath_;
  const std::optional<std::string> ownTeam_;
  const Parts parts_;
  const std::shared_ptr<Threads> threads_;

  mutable std::mutex mutex_;  // guards the fields below; never held across I/O, a wait or a callback
  std::shared_ptr<platform::LocalListener> listener_;    // null when not listening
  std::shared_ptr<platform::LocalConnection> peer_;      // the current connection, null when none
  bool helloed_ = false;
  int64_t nextID_ = 1;  // never reset
  std::map<int64_t, Pending> waiting_;
  std::map<int64_t, std::shared_ptr<CDPPage>> pages_;
  std::set<int64_t> downloaded_;
  std::map<int64_t, std::vector<PersonWait>> doneWaiters_;
  uint64_t nextWaitID_ = 1;
  std::function<void()> onConnectionChange_;
  std::function<void(int64_t)> onDone_;
  std::function<void(int64_t, const std::string&)> onDetached_;
};

}  // namespace vesk
