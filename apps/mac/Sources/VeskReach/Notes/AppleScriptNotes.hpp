// The notes store over the Notes app: one embedded AppleScript, compiled by the first call and
// kept, whose handlers are called one Apple event at a time from the serial queue
// "orbly.mac.notes". It also keeps whether Notes refused this program's Apple events.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AppleScript.hpp"
#include "VeskReach/Notes/NotesStore.hpp"
#include "Platform/Queues.hpp"

namespace vesk {

class AppleScriptNotes final : public NotesStore {
 public:
  explicit AppleScriptNotes(
      std::shared_ptr<platform::AppleScriptEngine> engine = platform::AppleScriptEngine::system());
  AppleScriptNotes(const AppleScriptNotes&) = delete;
  AppleScriptNotes& operator=(const AppleScriptNotes&) = delete;

  // True from a call that Notes refused (-1743) until a call that goes through. Any thread.
  bool refused() const { return refused_.load(); }

  // Compiles a fresh copy of the embedded script for the host application: the compiler's
  // message when it does not compile (absent when it does, or when the error has no message).
  static std::optional<std::string> compile(
      const std::shared_ptr<platform::AppleScriptEngine>& engine = platform::AppleScriptEngine::system());

  std::vector<NoteRecord> all() override;
  std::vector<NoteRecord> changed(WallTime since) override;
  std::vector<std::string> ids() override;
  NoteRecord create(const std::string& title, const std::string& body,
                    const std::optional<std::string>& folder) override;
  NoteAppend append(const std::string& id, const std::string& text) override;
  void setBody(const std::string& id, const std::string& body) override;
  void remove(const std::string& id) override;
  NoteRecord get(const std::string& id) override;

 private:
  // Runs one handler of the script on the queue: its result, absent when it gives none.
  std::optional<platform::AEDesc> call(std::string_view name, std::vector<platform::AEDesc> arguments);
  // The script, compiled now when it is not yet; throws VerbError failed "script".
  std::shared_ptr<platform::CompiledScript> compiledScript();

  const std::shared_ptr<platform::AppleScriptEngine> engine_;
  std::mutex lock_;  // guards script_ only; never held while compiling or running
  std::shared_ptr<platform::CompiledScript> script_;
  std::atomic<bool> refused_{false};
  SerialQueue queue_{"orbly.mac.notes"};  // last: its thread ends before the rest goes
};

}  // namespace vesk
