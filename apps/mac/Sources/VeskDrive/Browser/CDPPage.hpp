// One browser tab driven over the Chrome DevTools protocol: its looks (a screenshot, the
// accessibility tree and the DOM snapshot made into a `Screen`), typing and keys, and the wait
// for the page to settle after an action. The page owns no connection: its owner (the private
// browser, or the bridge to the user's Chrome) gives it a send function that carries one DevTools
// call to the tab, and keeps one page per tab. Only the methods of `allowedCDP` are ever sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Base/JSONValue.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Future.hpp"
#include "VeskDrive/Action.hpp"
#include "VeskDrive/Browser/PageSecrets.hpp"
#include "VeskDrive/PasswordGuard.hpp"
#include "VeskDrive/Screen.hpp"

namespace vesk {

// Every operation but the static ones blocks its caller (a verb on the worker pool) and may run
// beside others on the same page; the send function must take concurrent calls. Failures of the
// send function (the owner's VerbError or transport error) pass through unchanged.
class CDPPage final {
 public:
  // Carries one DevTools call (method, params) to the tab without waiting for its answer and gives
  // the future of the call's result object, which fails when the call failed. Calls sent one after
  // another reach the tab in that order. May throw when the call cannot be sent at all.
  using Send = std::function<Future<JSONValue>(const std::string& method, const JSONValue& params)>;
  // Fetches one service file for a file input and gives its local path; blocks; may throw.
  using FetchUpload = std::function<std::string(const std::string& url, const std::string& name)>;
  // Accessibility nodes by node id.
  using NodeTable = std::unordered_map<std::string_view, const JSONValue*>;

  // The look's bounds.
  static constexpr double lookWidth = 1280;  // image pixels across, at most
  static constexpr size_t maxElements = 400;
  static constexpr size_t maxLabel = 300;  // characters as a person sees them
  static constexpr size_t maxValue = 500;
  static constexpr size_t maxOptions = 40;
  static constexpr size_t maxOptionLabel = 80;
  static constexpr size_t maxDialogText = 200;  // of a dialog's message in its refusal or its telling
  // Most dialogs told with one answer: a page that raises them in a loop is told by the first.
  static constexpr size_t maxDialogsTold = 20;
  // Most dialogs a page raises between two answers before its running script is stopped: a loop
  // that never ends would otherwise hold the tab for good.
  static constexpr size_t maxDialogsInARow = 60;
  // Texts longer than this are inserted in one call instead of typed key by key.
  static constexpr size_t maxKeyedCharacters = 120;

  // `clock` times the typing pauses and the settle polls; `fetchUpload` fetches the files of uploads
  // (a page without one refuses them as "file_unavailable").
  explicit CDPPage(Send send, std::shared_ptr<Clock> clock = Clock::system(), FetchUpload fetchUpload = {});
  CDPPage(const CDPPage&) = delete;
  CDPPage& operator=(const CDPPage&) = delete;

  // Set by the owner right after construction, before the page is handed out; only read after.
  // True when a download started in this tab since it was last asked (asking clears it); the
  // private browser leaves it unset.
  std::function<bool()> takeDownload;
  // As given to the constructor unless replaced.
  FetchUpload fetchUpload;
  // Set by the private browser: reads what frame owners show from a process of their own (a frame
  // of another site), giving a `PageFrame` for each owner it could read and none for the others.
  // Blocks; may run beside other calls of the page. Unset, such frames cannot be checked and a
  // look that shows one on screen goes without its image.
  std::function<std::vector<PageFrame>(const std::vector<FrameOwner>&)> readFrames;

  // One look at the tab: PNG when `png`, else JPEG. Stores it (password-guarded) as the last look.
  // What the guard judges is read before the screenshot (the DOM snapshot) and again after it
  // (with the tree): when a secret field changed between the two, the image, which shows some
  // moment between them, is dropped; else the boxes of what is or was secure are covered in it.
  Screen look(bool png);

  // The look's elements from an "Accessibility.getFullAXTree" result and a
  // "DOMSnapshot.captureSnapshot" result, with the visual viewport's page offset (CSS pixels),
  // the look's scale (image pixels per CSS pixel), the viewport's CSS size and the device scale
  // (device pixels per CSS pixel). Elements come in reading order (the tree's depth-first order),
  // the first 400 of them. `states`, when given, gets their states for `Screen::states`. Reads
  // both results leniently; never throws for their content.
  static std::vector<Element> elements(const JSONValue& ax, const JSONValue& snapshot, double pageX, double pageY,
                                       double scale, double viewW, double viewH, double deviceScale,
                                       std::string* states = nullptr);
  // The option labels of a combobox accessibility node, found among its descendants (five levels
  // down at most), white space collapsed: at most 40 of at most 80 characters each.
  static std::vector<std::string> options(const JSONValue& combobox, const NodeTable& nodes);

  // What an action throws when its token is cancelled during one of its pauses: VerbError failed
  // "cancelled". What it sent before stays sent.
  static VerbError cancelled();

  // Types the text into whatever has the focus: key by key with a pause of 25 to 70 ms after each
  // character (a line feed pressed as Enter), or in one call when it is longer than
  // `maxKeyedCharacters`. A cancelled `token` ends the typing at the next pause, the characters
  // typed so far staying typed.
  void typeText(const std::string& text, const CancelToken& token = CancelToken());
  // Presses a named key ("Enter", "Tab", ...) or a modifier and a letter ("Control+a"). Throws
  // VerbError failed "bad key" for any other name, before anything is sent.
  void key(const std::string& name);

  // Waits until the accessibility tree stops changing: at least 300 ms, at most 12 polls or about
  // 3 s. A page that keeps changing only ends the wait; a failed poll throws its error, and a
  // cancelled `token` ends it with `cancelled()`.
  void settle(const CancelToken& token = CancelToken());
  // What an action did, from the look it was aimed at and the look after it: "navigated",
  // "changed" (the look id, the text or the elements' states changed) or "unchanged".
  static std::string effect(const Screen& before, const Screen& after, bool navigated);

  // Carries out one action on the tab and answers with a fresh look whose effect says what the
  // action did. An id target names an element of the last look (one is taken first when there is
  // none); a point target is in that look's image pixels. Refusals are VerbError: not_found "no
  // element <id> on the last look"; failed "no_size", "covered", "press needs a target", "hover
  // needs a target", "bad key"; locked "reveals_password"; and those of `selectOption` and
  // `uploadFile`, to which select and upload actions are handed. `token`, the verb's own, cuts
  // the action's pauses short: a cancelled action throws `cancelled()` at its next pause. The
  // answer carries the dialogs the page answered itself meanwhile (`takeDialogs`).
  Screen act(const std::optional<Target>& target, const Action& action, const CancelToken& token = CancelToken());
  // Chooses the option of a dropdown whose label matches `option` by typing the label into it;
  // the answer carries the chosen label in `selected`. Refusals: failed "not_a_dropdown",
  // "no_option: ...", "ambiguous: ...", "didnt_take: ..."; not_found for an unknown id.
  Screen selectOption(const std::optional<Target>& target, const std::string& option, const Screen& before,
                      const CancelToken& token = CancelToken());
  // Fills a file input (found in the DOM snapshot, hidden ones too) with a service file fetched by
  // `fetchUpload`. Refusals: failed "no_file_field", "which_file_field", before anything is fetched.
  Screen uploadFile(const std::optional<Target>& target, const std::string& url, const std::string& name,
                    const Screen& before, const CancelToken& token = CancelToken());
  // The backend node ids of the file inputs of a DOM snapshot's first document, in order.
  static std::vector<int64_t> fileInputs(const JSONValue& snapshot);

  // A JavaScript dialog (alert, confirm, prompt, leaving the page) stops the page until it is
  // answered. The owner tells the page when its tab shows one (the params of DevTools'
  // "Page.javascriptDialogOpening") and when it is gone; meanwhile every look and action is
  // refused at once with VerbError failed "dialog: <type> \"<message>\"" (`dialogRefusal`), but
  // the actions that answer it: the key Enter accepts it, Escape dismisses it, and typing into a
  // prompt answers it with the text.
  void dialogOpened(const JSONValue& params);
  void dialogClosed();
  // The refusal while a dialog shows; none otherwise.
  std::optional<VerbError> dialogRefusal() const;
  // For a tab that no person watches (the private browser's): answers the dialog that the params
  // of "Page.javascriptDialogOpening" describe as a careful person would. An alert is accepted;
  // a confirm, a prompt and a leave-page question are dismissed, the answer that changes
  // nothing. The tab is never left waiting: what waits on it goes on once the answer lands, and the
  // dialog is told with the next answer of `teller` (`takeDialogs`): this page, or the tab that
  // opened it. Blocks until the browser took the answer; throws the browser's failure.
  void answerDialogItself(const JSONValue& params, CDPPage& teller);
  // Moves the dialogs `answerDialogItself` answered since they were last told into `answer`: the
  // first `maxDialogsTold` of them, oldest first, into its `dialogs`, and how many more were
  // answered into its `dialogsMore`. `act` tells them with its answer, the browser verbs with
  // their looks.
  void tellDialogs(Screen& answer);
  // Whether the page raised `maxDialogsInARow` dialogs since its dialogs were last taken: its
  // owner then stops its running script.
  bool dialogsOverflow() const;
  // Follows one DevTools event of the tab as its owner received it: "Page.javascriptDialogOpening"
  // and "Page.javascriptDialogClosed" tell of a dialog; other events change nothing. When a dialog
  // opened, gives the refusal with which the calls already waiting on the tab are to fail.
  std::optional<VerbError> followEvent(std::string_view method, const JSONValue& params);

  // The page's state, each read under its lock.
  std::optional<Screen> last() const;          // the most recent look
  double scale() const;                        // image pixels per CSS pixel of that look
  ElementIDs wasSecure() const;                // every element ever shown as a password field
  std::optional<MonoTime> lastTypedAt() const;  // none: nothing typed yet

 private:
  // The DevTools call check, then the call, without waiting for its answer. A refusal or a send
  // that throws gives a failed future, so that calls waited on in order fail in that order.
  Future<JSONValue> start(std::string_view method, const JSONValue& params) const;
  // The same, waiting for the answer.
  JSONValue call(std::string_view method, const JSONValue& params) const;
  // Waits `d`; throws `cancelled()` when `token` is or becomes cancelled first.
  void pause(Duration d, const CancelToken& token) const;
  Duration typingPause();
  // Whether a click at `at` (viewport CSS pixels) would land outside the backend node `node`.
  bool covered(int64_t node, Point at) const;
  // One left click at `at` (viewport CSS pixels).
  void click(Point at) const;
  // Gives the backend node the keyboard focus; false when the page refused.
  bool focus(int64_t node) const;
  // The visual viewport's page offset, (0, 0) when it cannot be read.
  Point pageOffset() const;
  // The DOM snapshot the guard reads (with the style that draws text as dots), and the frames read
  // apart that it shows.
  Future<JSONValue> startSnapshot() const;
  std::vector<PageFrame> framesOf(const JSONValue& snapshot, const PageViewport& viewport) const;
  // Under the lock: guards the look with what the reads before and after its screenshot found
  // (dropping or covering its image), and remembers the page's secret fields.
  void guard(Screen& screen, const PageSecrets& earlier, const PageSecrets& secrets);
  // Under the lock: grows `wasSecure_` by the fields that take the place of secret ones (by their
  // marks and values) and then remembers the marks and values of every secret field.
  void rememberSecrets(const std::vector<const PageSecrets*>& reads);
  std::string valueMark(const std::string& value) const;
  // Under the lock: whether a field of the reads holds a value it was seen to show both as dots
  // and in plain.
  bool unsteady(const std::vector<const PageSecrets*>& reads) const;
  // Under the lock: drops from the look what shows a secret value (elements that name, hold or
  // offer one, a title that is one); true when the page shows one anywhere.
  bool dropCopies(Screen& screen, const std::vector<const PageSecrets*>& reads) const;
  // Under the lock: the text nodes of the reads that show the value of a secret field.
  ElementIDs secretTexts(const std::vector<const PageSecrets*>& reads) const;
  // Under the lock: whether `text`, trimmed, is the value a secret field held.
  bool secretValue(std::string_view text) const;
  // Under the lock: whether a piece of `address` (a path segment, a query's name or value, the
  // fragment) is the value a secret field held.
  bool secretInAddress(std::string_view address) const;
  // Answers a showing dialog by the action and gives the look after it; none when no dialog shows.
  std::optional<Screen> answerDialog(const Action& action, const CancelToken& token);

  // `act` but for telling the dialogs answered on its way.
  Screen actAlone(const std::optional<Target>& target, const Action& action, const CancelToken& token);
  // The steps of `act` on a look it aims at (CDPPageActions.cpp).
  struct Aim;
  // Where the target lies on the page: an element is scrolled into view and aimed at the centre
  // of its content quad, or of its frame when the page gives no quad.
  Aim aimAt(const std::optional<Target>& target, const Screen& before) const;
  void aimAtQuad(Aim& aim) const;
  // Typing and pressing refuse an element too small to hit ("no_size") or under another
  // ("covered").
  void refuseUnreachable(const Action& action, const Aim& aim) const;
  // Sends the action's input to the tab.
  void apply(const std::optional<Target>& target, const Action& action, const Aim& aim, const Screen& before,
             const CancelToken& token);
  void typeAt(const std::optional<Target>& target, const Aim& aim, const std::string& text, const CancelToken& token);
  void scrollAt(Point at, const Action::Scroll& scroll) const;
  // Refuses a press that would show a password ("reveals_password").
  void pressAt(const std::optional<Target>& target, const Aim& aim, const Screen& before) const;
  // Throws locked "reveals_password" when a click at the aim would show a password.
  void refuseReveal(const Target& target, const Aim& aim, const Screen& before) const;

  const Send raw_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;  // guards the fields below; never held across a call or a wait
  ElementIDs wasSecure_;
  ElementIDs secretMarks_;  // of every secret field seen; values only as salted hashes
  std::string salt_;        // of those hashes, this page's own
  bool secretValues_ = false;  // whether `secretMarks_` holds a value
  // How each secret field holding a value was seen drawn: as dots, in plain, or both.
  static constexpr int dotted = 1, plain = 2;
  std::unordered_map<std::string, int> drawn_;
  std::optional<Screen> last_;
  std::optional<MonoTime> lastTypedAt_;
  double scale_ = 1.0;
  std::mt19937_64 random_;
  std::optional<std::string> dialog_;  // the refusal's detail while a dialog shows
  bool dialogIsPrompt_ = false;
  std::vector<PageDialog> answered_;  // dialogs answered by the page itself, not yet told
  size_t raised_ = 0;                 // dialogs answered since they were last taken, told or not
};

}  // namespace vesk
