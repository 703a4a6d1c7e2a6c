// messages.search over a Messages database of 200,000 messages against the sqlite3 command
// running the same query, with the same bound numbers, on the same private copy: the floor,
// since a search is that query plus the filters. The database is made in write-ahead-log mode at
// start, its newest rows left in chat.db-wal, and removed at the end. Prints how many times the
// sqlite3 command's time we take.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "TestSupport/ChatDatabase.hpp"
#include "VeskDrive/Messages/MessagesStore.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::testing::ChatDatabase;

constexpr int kMessages = 200'000;
constexpr int kInLog = 5'000;  // the newest, never checkpointed
constexpr int64_t kLimit = 50;
const char* const kWord = "harbour";

fs::path fixtures;
fs::path messagesFolder;
// The writer stays open for the whole run, as the Messages app does, so the log stays too.
std::unique_ptr<ChatDatabase> writer;
std::unique_ptr<vesk::MessagesStore> store;

const std::vector<std::string> vocabulary = {
    "meeting", "dinner", "tonight", "tomorrow", "running", "late", "coffee", "call", "me", "when",
    "you", "can", "the", "kids", "are", "asleep", "caf\u00e9", "na\u00efve", "\U0001F600", "ok",
    "thanks", "see", "at", "station", "flight", "landed", "where", "parking", "love", "Harbour"};

std::string sentence(std::mt19937& random) {
  std::uniform_int_distribution<size_t> pick(0, vocabulary.size() - 1);
  std::uniform_int_distribution<int> words(2, 24);
  std::string text;
  for (int i = words(random); i > 0; --i) {
    text += vocabulary[pick(random)];
    if (i > 1) text += ' ';
  }
  return text;
}

void makeFixtures() {
  fixtures = vesk::bench::makeFixtureFolder("vesk-bench-messages");
  messagesFolder = fixtures / "Library" / "Messages";
  writer = std::make_unique<ChatDatabase>(messagesFolder);
  std::mt19937 random(7);
  std::vector<int64_t> handles, chats;
  writer->exec("BEGIN");
  for (int i = 0; i < 500; ++i) {
    handles.push_back(i % 3 ? writer->addHandle("+1555" + std::to_string(1'000'000 + i))
                            : writer->addHandle("friend" + std::to_string(i) + "@example.com"));
  }
  for (int i = 0; i < 300; ++i) {
    chats.push_back(writer->addChat("chat" + std::to_string(i),
                                    i % 4 ? std::nullopt : std::optional<std::string>("Group " + std::to_string(i))));
  }
  // Three years of messages, one every eight minutes or so; the oldest tenth dated in seconds.
  const int64_t start = ChatDatabase::nanoseconds(std::chrono::system_clock::now()) - 3LL * 365 * 86'400'000'000'000;
  const int64_t step = 3LL * 365 * 86'400'000'000'000 / kMessages;
  for (int i = 0; i < kMessages; ++i) {
    if (i == kMessages - kInLog) {
      writer->exec("COMMIT");
      writer->exec("PRAGMA wal_checkpoint(TRUNCATE)");
      writer->exec("BEGIN");
    }
    const int64_t date = start + i * step;
    ChatDatabase::Message message{.guid = "G-" + std::to_string(i),
                                  .date = i < kMessages / 10 ? date / 1'000'000'000 : date,
                                  .handle = handles[static_cast<size_t>(i) % handles.size()],
                                  .fromMe = i % 2 == 0,
                                  .chats = {chats[static_cast<size_t>(i) % chats.size()]}};
    if (i % 50 == 0) message.chats.push_back(chats[static_cast<size_t>(i + 1) % chats.size()]);
    const int kind = i % 20;
    if (kind == 0) {
      message.body = vesk::testing::typedStreamBody(sentence(random));  // the text only in the body
    } else if (kind == 1) {
      message.body = vesk::testing::typedStreamBody("\uFFFC");  // an attachment alone
    } else {
      message.text = sentence(random);
      message.body = vesk::testing::typedStreamBody(*message.text);
    }
    writer->add(message);
  }
  writer->exec("COMMIT");
  store = std::make_unique<vesk::MessagesStore>(messagesFolder);
  // The copy is made once; every search after it reuses it, as repeated searches do.
  store->search(kWord, vesk::WallTime{}, kLimit, std::nullopt, std::nullopt);
}

// Everything since 1970: the query reads the whole table and keeps its 5000 newest rows.
const vesk::WallTime kSince{};

void Search_Ours(benchmark::State& state) {
  size_t found = 0;
  for (auto _ : state) {
    found = store->search(kWord, kSince, kLimit, std::nullopt, std::nullopt).size();
  }
  state.counters["messages"] = static_cast<double>(found);
}

void Search_SQLite3(benchmark::State& state) {
  const fs::path copy = store->fresh();
  std::string query(vesk::MessagesStore::historyQuery());
  for (char& c : query) {
    if (c == '\n') c = ' ';
  }
  const std::string command = "sqlite3 '" + copy.string() + "' '.parameter set ?1 " +
                              std::to_string(vesk::MessagesStore::storedOfDate(kSince)) +
                              "' '.parameter set ?2 0' '.parameter set ?3 5000' \"" + query + "\" >/dev/null";
  for (auto _ : state) vesk::bench::run(command);
}

BENCHMARK(Search_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(Search_SQLite3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  vesk::bench::RatioReporter reporter;
  vesk::bench::runWithFixtures(&argc, argv, reporter, makeFixtures, fixtures);
  store.reset();
  writer.reset();

  if (auto r = reporter.ratio("Search_Ours/iterations:10/real_time", "Search_SQLite3/iterations:10/real_time"))
    std::printf("messages.search over 200,000 messages vs the sqlite3 command on the same copy: %.2fx the reference time\n",
                *r);
  benchmark::Shutdown();
  return 0;
}
