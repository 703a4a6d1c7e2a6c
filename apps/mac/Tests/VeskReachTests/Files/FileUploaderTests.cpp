/*
 * Sends files with HTTPFileUploader to a loopback server and checks what arrives there. A test
 * writes a file, gets it back as an open folder plus a name, sets the server's reply, uploads, and
 * then reads the recorded requests. Failures come in two kinds: a VerbError for an unusable token
 * or an answer outside 2xx, and other exceptions for files that cannot be sent and for transport
 * trouble. Where a file or token is refused, the list of requests must stay empty.
 */
#include "VeskReach/Files/FileUploader.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

#include "TestSupport/LoopbackHTTPServer.hpp"
#include "VeskReach/Protocol.hpp"
#include "TestSupport/TempHome.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::HTTPReply;
using testing::LoopbackHTTPServer;

// Goes into the request target as given. Files with different bytes are uploaded under this one
// value and succeed, so the uploader does not compare it with the content.
const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::string lower(std::string text) {
  // Taken as unsigned char because std::tolower is undefined for negative values other than EOF,
  // which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The file beneath its folder, held open, as the files verbs hand it over.
platform::ConfinedPath confined(const fs::path& file) {
  // Only the parent is resolved, so it must exist. The name is passed on as it stands, which lets
  // tests hand over links, pipes and missing files.
  return {platform::ConfinedFolder::open(fs::canonical(file.parent_path()).string()), file.filename().string()};
}

class FileUploaderTest : public ::testing::Test {
 protected:
  platform::ConfinedPath write(const std::string& name, const std::string& bytes) {
    fs::path path = dir_.path() / name;
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the path is handed out. An existing file is overwritten.
    std::ofstream(path, std::ios::binary) << bytes;
    return confined(path);
  }

  // The uploader gets a callback for the token; std::nullopt stands for having none.
  HTTPFileUploader uploader(std::optional<std::string> token = "device-token-1", URLSession session = {}) {
    return HTTPFileUploader(server_.url(), [token] { return token; }, session);
  }

  // Expects the upload to fail with the given failure code and detail.
  void expectVerbError(const std::function<void()>& upload, const std::string& detail) {
    // Only VerbError is caught: an exception of another type leaves this helper and fails the
    // test.
    try {
      upload();
      ADD_FAILURE() << "did not fail";
    } catch (const VerbError& error) {
      EXPECT_EQ(error.why(), Why::failed);
      EXPECT_EQ(error.detail(), detail);
    }
  }

  testing::TempDir dir_;
  LoopbackHTTPServer server_;
};

TEST_F(FileUploaderTest, PutsTheFileWithExactlyTheTwoHeadersBesideLengthAndHost) {
  // Over 1 MiB, where the HTTP client would otherwise ask for a 100-continue first.
  std::string bytes;
  // 2,097,155 bytes. As 31 is odd, each run of 256 bytes holds every byte value once, including
  // zero and line ends, so a transfer that treats the body as text would show.
  for (size_t i = 0; i < (2u << 20) + 3; ++i) bytes += static_cast<char>(i * 31 % 256);
  platform::ConfinedPath file = write("photo.jpg", bytes);
  server_.reply({.status = 204});

  uploader().upload(file, kHash, bytes.size());

  std::vector<testing::HTTPRecord> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const testing::HTTPRecord& request = requests[0];
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/v1/mac/file/" + kHash);
  EXPECT_EQ(request.header("Authorization"), "Bearer device-token-1");
  EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(bytes.size()));
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(lower(name));
  // Comparing the whole set catches headers an HTTP client adds by itself, such as Accept,
  // User-Agent or Expect. Names are lower-cased because their case carries no meaning in HTTP.
  EXPECT_EQ(names, (std::set<std::string>{"authorization", "content-type", "content-length", "host"}));
  // Not EXPECT_EQ, which would print both bodies of 2 MiB on a failure.
  EXPECT_TRUE(request.body == bytes);
}

TEST_F(FileUploaderTest, PathIsTheBaseURLWithTheFileEndpointAppended) {
  platform::ConfinedPath file = write("a.txt", "a");
  server_.reply({.status = 200});
  const std::string base = server_.url();  // ends in "/"
  struct Case {
    std::string baseURL;
    std::string target;
  };
  // With or without a slash at its end, a base gives the same target with single slashes, and a
  // path already in the base, such as "api", is kept in front.
  const Case cases[] = {
      {base, "/v1/mac/file/" + kHash},
      {base.substr(0, base.size() - 1), "/v1/mac/file/" + kHash},
      {base + "api", "/api/v1/mac/file/" + kHash},
      {base + "api/", "/api/v1/mac/file/" + kHash},
  };
  for (const Case& c : cases) {
    HTTPFileUploader(c.baseURL, [] { return std::optional<std::string>("t"); }).upload(file, kHash, 1);
    // Requests add up over the loop, so the latest one belongs to this case.
    EXPECT_EQ(server_.requests().back().target, c.target) << c.baseURL;
  }
}

TEST_F(FileUploaderTest, OnlyA2xxAnswerIsSuccess) {
  platform::ConfinedPath file = write("a.txt", "a");
  for (int status : {200, 201, 204, 299}) {
    server_.reply({.status = status});
    EXPECT_NO_THROW(uploader().upload(file, kHash, 1)) << status;
  }
  for (int status : {301, 304, 400, 401, 404, 413, 500, 503}) {
    // The Location points back to this same server, so a redirect that was followed would be
    // recorded under another target and fail the loop below.
    server_.reply({.status = status, .headers = {{"Location", server_.url("elsewhere")}}});
    expectVerbError([&] { uploader().upload(file, kHash, 1); }, "upload refused");
  }
  // A redirect is never followed, so the bearer goes nowhere else.
  for (const testing::HTTPRecord& request : server_.requests()) {
    EXPECT_EQ(request.target, "/v1/mac/file/" + kHash);
  }
}

TEST_F(FileUploaderTest, WithoutAUsableTokenNothingIsSent) {
  platform::ConfinedPath file = write("a.txt", "a");
  server_.reply({.status = 204});
  expectVerbError([&] { uploader(std::nullopt).upload(file, kHash, 1); }, "not connected");
  // A token that would end its header line early is not sent either.
  expectVerbError([&] { uploader("tok\r\nX-Injected: 1").upload(file, kHash, 1); }, "not connected");
  // An error alone would not prove enough: the request must not have gone out at all.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FileUploaderTest, FilesThatCannotBeReadAreRefusedBeforeAnythingIsSent) {
  ASSERT_EQ(mkfifo((dir_.path() / "pipe.bin").c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "folder");
  server_.reply({.status = 204});
  // These pass on as std::system_error, not as the VerbError used for refusals.
  for (const char* name : {"pipe.bin", "folder", "missing"}) {
    EXPECT_THROW(uploader().upload(confined(dir_.path() / name), kHash, 0), std::system_error) << name;
  }
  EXPECT_TRUE(server_.requests().empty());
}

// The file is opened again beneath its folder: a link put in its place is not followed, and a
// file whose size is not the one hashed is not sent.
TEST_F(FileUploaderTest, TheReopenedFileIsConfinedAndMustBeTheOneHashed) {
  platform::ConfinedPath file = write("a.txt", "a");
  write("secret.txt", "OUTSIDE");
  server_.reply({.status = 204});
  // The confined path was made while a.txt was a regular file; the swap comes afterwards. The link
  // leads to a file in the same folder and is refused all the same.
  fs::remove(dir_.path() / "a.txt");
  fs::create_symlink(dir_.path() / "secret.txt", dir_.path() / "a.txt");
  EXPECT_THROW(uploader().upload(file, kHash, 1), platform::ConfinementError);
  fs::remove(dir_.path() / "a.txt");
  // 25 bytes now stand under the name, while the upload below still states the size 1.
  write("a.txt", "grown since it was hashed");
  try {
    uploader().upload(file, kHash, 1);
    ADD_FAILURE() << "sent a file that changed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "the file changed before it was sent");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FileUploaderTest, TransportFailuresPassOnAsTheirOwnErrors) {
  platform::ConfinedPath file = write("a.txt", "a");
  std::string closedURL;
  {
    // Lives only for this block, which leaves an address whose server is gone.
    LoopbackHTTPServer gone;
    closedURL = gone.url();
  }
  HTTPFileUploader refused(closedURL, [] { return std::optional<std::string>("t"); });
  // Handlers are tried in order, so VerbError is named before the general one to tell a refusal
  // from a transport error.
  try {
    refused.upload(file, kHash, 1);
    ADD_FAILURE() << "did not fail";
  } catch (const VerbError&) {
    ADD_FAILURE() << "a transport failure is not a refusal";
  } catch (const std::exception& error) {
    EXPECT_STRNE(error.what(), "");
  }

  // A service that stops answering is given up after the idle time-out.
  server_.reply({.status = 204, .delay = std::chrono::seconds(5)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(uploader("t", URLSession{.timeout = std::chrono::seconds(1)}).upload(file, kHash, 1), std::runtime_error);
  // The limit lies between the 1 second time-out and the 5 second delay, so finishing below it
  // shows that the upload did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
}  // namespace vesk
