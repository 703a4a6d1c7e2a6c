// files.search for one word over a 10,000-file tree of text files and documents (plain text,
// Markdown, HTML, Word and PDF) against ripgrep listing the files that hold the word, ignoring
// case. The tree is made in a temporary folder at start and removed at the end. Prints how many
// times ripgrep's time we take.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "BenchSupport.hpp"
#include "TestSupport/OnePagePDF.hpp"
#include "VeskReach/Files/FilesVerbs.hpp"

namespace {

namespace fs = std::filesystem;

// Writes a repeatable tree of mixed documents, then times the search verb and ripgrep over it for
// the same word. makeFixtures draws text from prose() and wraps it by file kind, with docx() and
// writeZip() making the Word files. runWithFixtures calls it before the benchmarks and removes the
// folder after them, so the ratio main prints comes from times the reporter kept. Both benchmarks
// find the tree through the global `fixtures`, which is empty until makeFixtures has run.
const char* const kWord = "harbour";

fs::path fixtures;

// None of these words contains the searched one, though some come close, such as "harbor" and
// "arbour", so only prose() with `hit` puts it in a file. Words with accents bring in characters
// of more than one byte.
const std::vector<std::string> vocabulary = {
    "meeting", "budget",  "quarter", "report",   "draft",   "invoice", "travel", "garden",
    "kitchen", "window",  "letter",  "project",  "summary", "network", "coffee", "weather",
    "river",   "mountain", "château", "résumé",  "naïve",   "harvest", "ledger", "station",
    "harbor",  "harbinger", "arbour", "Über",    "schedule", "account", "review", "notes"};

// About `words` words of prose; the word searched for appears, in varied case, when `hit`.
std::string prose(std::mt19937& random, size_t words, bool hit) {
  std::uniform_int_distribution<size_t> pick(0, vocabulary.size() - 1);
  std::uniform_int_distribution<size_t> place(0, words - 1);
  // Drawn even without a hit, so `hit` does not shift the random sequence for later files. `words`
  // must be at least 1, since 0 would wrap the upper bound.
  size_t at = place(random);
  std::string text;
  for (size_t i = 0; i < words; ++i) {
    // The word is added in front of the one at this position, not in its place: position 7 gives
    // "Harbour", position 8 "HARBOUR".
    if (hit && i == at) text += i % 2 ? "Harbour " : "HARBOUR ";
    text += vocabulary[pick(random)];
    // Every twelfth word ends a sentence and a line, which docx() and the PDF case rely on to
    // split the text.
    text += i % 12 == 11 ? ".\n" : " ";
  }
  return text;
}

// libzip neither copies nor frees these buffers (the last argument is 0) and reads them only in
// zip_close, so both strings must live until then.
void writeZip(const fs::path& path, const std::string& documentXML) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  const std::string types = "<Types/>";
  zip_file_add(archive, "[Content_Types].xml",
               zip_source_buffer(archive, types.data(), types.size(), 0), ZIP_FL_ENC_UTF_8);
  zip_file_add(archive, "word/document.xml",
               zip_source_buffer(archive, documentXML.data(), documentXML.size(), 0), ZIP_FL_ENC_UTF_8);
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

// Makes one paragraph per finished line and drops words after the last line break: of 100 words,
// the first 96 are kept. The text goes in unescaped, which works because the vocabulary has no XML
// special characters.
std::string docx(const std::string& text) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    xml += "<w:p><w:r><w:t>" + text.substr(start, end - start) + "</w:t></w:r></w:p>";
  return xml + "</w:body></w:document>";
}

// 10 x 10 folders of 100 files: 40% text, 25% Markdown, 25% HTML, 5% Word, 5% PDF, of about
// 100 to 1,500 words; one file in twenty holds the word.
void makeFixtures() {
  fixtures = vesk::bench::makeFixtureFolder("vesk-bench-search");
  // A fixed seed, so that each run searches the same text.
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> length(100, 1500);
  int n = 0;
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      fs::path folder = fixtures / ("area " + std::to_string(a)) / ("project-" + std::to_string(b));
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f, ++n) {
        // A hit needs n % 20 to be 0, which is also kind 0 below, so the 500 files that hold the
        // word are all .txt files.
        std::string text = prose(random, length(random), n % 20 == 0);
        std::string name = "document " + std::to_string(n);
        int kind = n % 20;
        if (kind < 8) {
          std::ofstream(folder / (name + ".txt")) << text;
        } else if (kind < 13) {
          std::ofstream(folder / (name + ".md")) << "# " << name << "\n\n" << text;
        } else if (kind < 18) {
          std::ofstream(folder / (name + ".html"))
              << "<html><head><style>p { color: red }</style></head><body><p>" << text
              << "</p></body></html>";
        } else if (kind == 18) {
          writeZip(folder / (name + ".docx"), docx(text));
        } else {
          // Only the first line, twelve words, goes on the page.
          std::ofstream(folder / (name + ".pdf")) << vesk::testing::onePagePDF(text.substr(0, text.find('\n')));
        }
      }
    }
  }
  // Has the new files written back first, so that the disk is not still busy with them during the
  // timing.
  sync();
}

// FilesVerbs takes an uploader, but only its search is called here, so this one ignores what it is
// given.
class NoUpload final : public vesk::FileUploader {
 public:
  void upload(const vesk::platform::ConfinedPath&, const std::string&, uint64_t) override {}
};

void Search_Ours(benchmark::State& state) {
  // Made outside the timed loop, so an iteration measures the search alone. The policy names the
  // fixture folder as its only folder.
  vesk::FilesVerbs verbs([] { return vesk::FolderPolicy({fixtures.string()}); },
                         std::make_shared<vesk::SpotlightSearch>(), std::make_shared<NoUpload>(),
                         25'000'000, vesk::platform::Trash::user());
  const vesk::JSONValue args = vesk::JSONValue::object({{"query", kWord}});
  size_t found = 0;
  for (auto _ : state) {
    vesk::VerbOutput out = verbs.search(args);
    found = out.result["files"]->asArray()->size();
  }
  state.counters["files"] = static_cast<double>(found);
}

void Search_Ripgrep(benchmark::State& state) {
  const std::string command =
      std::string("rg -i -l ") + kWord + " '" + fixtures.string() + "' >/dev/null";
  for (auto _ : state) {
    // rg exits 1 when nothing matched; only a failure to run counts.
    if (std::system(command.c_str()) == -1) throw std::runtime_error("failed: " + command);
  }
}

// The names main looks up contain these iteration counts, so both places must change together.
BENCHMARK(Search_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(Search_Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  vesk::bench::RatioReporter reporter;
  // `fixtures` is taken by reference because it gets its value only inside this call; a copy made
  // here would still be empty at the removal.
  vesk::bench::runWithFixtures(&argc, argv, reporter, makeFixtures, fixtures);

  if (auto r = reporter.ratio("Search_Ours/iterations:5/real_time", "Search_Ripgrep/iterations:5/real_time"))
    std::printf("files.search over 10,000 files vs rg -i -l: %.2fx the reference time\n", *r);
  benchmark::Shutdown();
  return 0;
}
