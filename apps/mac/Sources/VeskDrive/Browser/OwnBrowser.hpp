// The private browser: a headless Chrome of our own with a profile folder of its own, driven
// over the DevTools protocol on a pair of pipes. It opens, lists and closes tabs and gives one
// page object per tab opened here, whose DevTools calls travel under the tab's session. Its tabs
// are named to the service "k:" and the DevTools target id.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/JSONValue.hpp"
#include "Platform/BrowserProcess.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Future.hpp"
#include "Platform/HTTPClient.hpp"

namespace vesk {

class CDPPage;
struct FrameOwner;
struct PageFrame;

// Every operation blocks its caller (a verb on the worker pool; never the main queue) and may
// come from several threads at once. Failures are VerbError: not_found "chrome_not_installed"
// and "no such tab"; failed "pipe", "chrome did not start", "Vesk's browser closed", "Vesk's
// browser did not answer", "no tab", "no session", or the browser's own error message ("chrome
// refused" when it gives none). Creating the profile folder throws the file system's error.
class OwnBrowser final : public std::enable_shared_from_this<OwnBrowser> {
 public:
  // Starts the browser's program with its arguments and profile folder.
  using Starter = std::function<std::shared_ptr<platform::BrowserProcess>(
      const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& profile)>;

  struct Parts {
    std::shared_ptr<Clock> clock = Clock::system();  // the answer time-outs, and the pages' waits
    std::function<std::optional<std::string>()> binary = &OwnBrowser::chromeBinary;
    std::vector<std::string> extraArguments{};  // placed before the first page's address
    Starter start = &platform::BrowserProcess::start;
    // What the pages fetch the service's files for uploads with.
    std::shared_ptr<HTTPTransport> http = std::make_shared<HTTPClient>();
  };

  // How long a command waits for its answer, its write included: a command that the browser does
  // not take within it fails, and that browser is ended.
  static constexpr Duration answerTimeout = std::chrono::seconds(30);

  // Starts nothing: the first command starts the browser, and the first after it ended again.
  static std::shared_ptr<OwnBrowser> make(std::filesystem::path dataDir, Parts parts);
  static std::shared_ptr<OwnBrowser> make(std::filesystem::path dataDir);
  OwnBrowser(const OwnBrowser&) = delete;
  OwnBrowser& operator=(const OwnBrowser&) = delete;

  // The browser program, when one is installed.
  static std::optional<std::string> chromeBinary();
  static bool installed() { return chromeBinary().has_value(); }
  // The command line (without the program) for a profile folder.
  static std::vector<std::string> arguments(const std::filesystem::path& dataDir,
                                            const std::vector<std::string>& extra = {});

  // Opens a new tab at `url`, attaches a session to it, and gives its target id.
  std::string open(const std::string& url);
  // {"tabs": [{"tab": "k:<target id>", "url": ..., "title": ...}]}: every page of the browser
  // but blank ones, also pages it opened itself.
  JSONValue list();
  // Closes the tab and forgets its session and page; on failure both are kept.
  void close(const std::string& targetID);
  // The one page object of a tab opened by `open`.
  std::shared_ptr<CDPPage> page(const std::string& targetID);
  // Asks the running browser to end (SIGTERM) and returns; its end is seen by the reader.
  void quit();

  // Sends one DevTools command (under a tab's session when given), starting the browser first
  // when none runs, and gives the answer's "result".
  JSONValue call(const std::string& method, const JSONValue& params,
                 const std::optional<std::string>& session = std::nullopt);

  // The running browser's process id; 0 when none runs.
  pid_t pid() const;

  // How many tabs (attached pages, those the tabs opened among them), their sessions, their
  // frames' sessions and the pages' openers are held now: each is let go when its page or frame
  // closes or detaches.
  struct Held {
    size_t sessions = 0, pages = 0, frames = 0, openers = 0;
    bool operator==(const Held&) const = default;
  };
  Held held() const;

 private:
  struct Pending {
    std::shared_ptr<Promise<JSONValue>> reply;
    std::shared_ptr<Timer> timeout;
    std::optional<std::string> session;  // the tab's, for a command aimed at one
    std::string attaching;  // the target a "Target.attachToTarget" is for
  };
  using Process = std::shared_ptr<platform::BrowserProcess>;

  OwnBrowser(std::filesystem::path dataDir, Parts parts);
  std::shared_ptr<platform::BrowserProcess> launch();
  // `call` without waiting for the answer: the command is written before this returns, so
  // commands posted one after another reach the browser in that order.
  Future<JSONValue> post(const std::string& method, const JSONValue& params, const std::optional<std::string>& session);
  // The same to `process` only, never starting a browser: work left for a browser that ended
  // (a dialog's answer, a page's attach) fails "Vesk's browser closed".
  Future<JSONValue> postTo(const Process& process, const std::string& method, const JSONValue& params,
                           const std::optional<std::string>& session = std::nullopt);
  std::optional<Pending> take(int64_t id);
  void fail(int64_t id, const std::string& detail);
  // Attaches a session to the tab of `process`, makes its page and sets it up.
  void attach(const Process& process, const std::string& targetID);
  // A page was made ("Target.targetCreated"): one that a tab opened is attached, and its dialogs
  // are told by that tab.
  void popupOpened(const Process& process, const JSONValue& params);
  // Sets up a newly attached tab: its dialogs followed, its focus emulated, the frames it shows
  // from processes of their own attached.
  void prepare(const Process& process, const std::string& session);
  // A frame of a tab (or of a frame of it) was attached.
  void frameAttached(const Process& process, const JSONValue& params);
  // A session detached or a target closed: the tab or frame it was, and its page, are let go.
  void targetGone(const std::string& method, const JSONValue& params);
  // What the owners show, read in the frames attached under the tab's session `tab`: owners whose
  // document cannot be read are left out.
  std::vector<PageFrame> readFrames(const Process& process, const std::string& tab,
                                    const std::vector<FrameOwner>& owners);
  std::optional<std::string> frameSession(const std::string& frameID) const;
  // Brings the tab to the front before its page acts, as a person would: a tab behind a newer
  // one draws no frames, so typing into it crawls and its screenshot may never come.
  void bringToFront(const Process& process, const std::string& session);
  // A message read from `process`.
  void received(const Process& process, JSONValue message);
  void event(const Process& process, const JSONValue& message);
  // A tab's JavaScript dialog opened or closed: its page answers it, as nobody else can, and a
  // page that raises dialogs without end has its running script stopped.
  void dialogEvent(const Process& process, const std::string& method, const std::string& session,
                   const JSONValue& params);
  void ended(const std::shared_ptr<platform::BrowserProcess>& process);
  // Ends a browser that stopped reading its commands: its writes fail and its process is killed.
  void abandon(const std::shared_ptr<platform::BrowserProcess>& process);
  static void readReplies(const std::weak_ptr<OwnBrowser>& weak,
                          const std::shared_ptr<platform::BrowserProcess>& process);

  const std::filesystem::path dataDir_;
  const Parts parts_;
  std::mutex startMutex_;  // the check for a running browser, its start and its storing are one step
  mutable std::mutex mutex_;
  std::shared_ptr<platform::BrowserProcess> process_;  // null while no browser runs
  int64_t nextID_ = 1;                                 // never reset
  std::map<int64_t, Pending> waiting_;
  std::map<std::string, std::string> sessions_;  // target id to session id
  std::map<std::string, std::shared_ptr<CDPPage>> pages_;
  std::map<std::string, std::string> frames_;  // frame target id to session id, of frames inside tabs
  std::map<std::string, std::string> openers_;  // a page a tab opened, to the tab that opened its chain
  std::string front_;  // the session of the tab last brought to the front
};

}  // namespace vesk
