// The computer-use verbs as the agent runs them: a Drive's verbs in the real verb registry, run
// through the real ask runner into a journal in a temporary folder, with a recording workspace
// and a Messages app that takes every message.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/linux/LocalAppleScript.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Workspace.hpp"
#include "TestSupport/JSONFields.hpp"
#include "TestSupport/TempHome.hpp"
#include "VeskDrive/Drive.hpp"
#include "VeskReach/Verbs/Journal.hpp"
#include "VeskReach/Verbs/AskRunner.hpp"

namespace vesk::testing {

// Every source on, never paused: computer use is gated by its own switches only.
class AllSourcesOn final : public SourceStatus {
 public:
  SourceState state(Source) const override { return SourceState::on; }
  std::optional<WallTime> pausedUntil() const override { return std::nullopt; }
};

// A workspace that records what it was asked to open.
class RecordingWorkspace final : public platform::Workspace {
 public:
  bool hasChrome() override { return chrome; }
  void openInChrome(const std::string& url) override {
    std::lock_guard lock(mutex);
    inChrome.push_back(url);
  }
  bool openWithDefault(const std::string& url) override {
    std::lock_guard lock(mutex);
    withDefault.push_back(url);
    return defaultWorks;
  }

  bool chrome = true;
  bool defaultWorks = true;
  std::mutex mutex;
  std::vector<std::string> inChrome;
  std::vector<std::string> withDefault;
};

// The Messages app as the local script engine serves it: it records each message and sends it.
class SendingMessagesApp final : public platform::ScriptableApp {
 public:
  std::string name() const override { return "Messages"; }
  std::optional<platform::AEDesc> handle(std::string_view handler,
                                         const std::vector<platform::AEDesc>& arguments) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(std::string(handler), arguments);
    return std::nullopt;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<platform::AEDesc>>> sent;
};

// A Drive's verbs in a registry, run through an ask runner and journaled in a temporary folder.
class VerbBench {
 public:
  // `parts` gets the settings (on a memory store), the workspace and the script engine of the
  // bench unless it brings its own.
  explicit VerbBench(Drive::Parts parts = {}) {
    if (!parts.settings) parts.settings = std::make_shared<DriveSettings>(defaults);
    parts.workspace = workspace;
    parts.scripts = std::make_shared<platform::LocalAppleScriptEngine>(
        std::vector<std::shared_ptr<platform::ScriptableApp>>{messagesApp});
    settings = parts.settings;
    drive = Drive::make(std::move(parts));
    drive->registerIn(*registry);
  }

  // Runs one ask and gives its answer.
  Done run(const std::string& verb, JSONValue args = JSONValue::object()) {
    const std::string id = "ask-" + std::to_string(++asks_);
    return runner->handle(Ask{id, verb, std::move(args), std::nullopt}).get();
  }

  // Calls the registered verb itself, for its summary; throws what it throws.
  VerbOutput call(const std::string& verb, const JSONValue& args = JSONValue::object()) {
    return registry->verb(verb)->run(args);
  }

  // The journal's entry for the last ask, if it wrote one.
  std::optional<JournalEntry> lastEntry() const {
    const auto entries = journal->entries();
    if (entries.empty() || entries.back().askId != "ask-" + std::to_string(asks_)) return std::nullopt;
    return entries.back();
  }

  TempDir folder;  // first: the journal lives in it
  std::shared_ptr<platform::MemoryDefaultsStore> defaults = std::make_shared<platform::MemoryDefaultsStore>();
  std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
  std::shared_ptr<SendingMessagesApp> messagesApp = std::make_shared<SendingMessagesApp>();
  std::shared_ptr<DriveSettings> settings;
  std::shared_ptr<Drive> drive;
  std::shared_ptr<VerbRegistry> registry = std::make_shared<VerbRegistry>();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>(folder.path() / "journal.jsonl");
  std::shared_ptr<AskRunner> runner =
      std::make_shared<AskRunner>(registry, std::make_shared<AllSourcesOn>(), journal, 500);

 private:
  int asks_ = 0;
};

// The failure of an answer as a VerbError, for comparing code and detail together.
inline VerbError refusalOf(const Done& done) {
  EXPECT_FALSE(done.ok) << "the ask succeeded";
  return VerbError(done.why.value_or(Why::failed), done.detail);
}

}  // namespace vesk::testing
