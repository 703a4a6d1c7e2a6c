// Fetching service files into the uploads folder from a loopback HTTPS server whose certificate
// a test authority signed: what is stored and how privately, the size bounds, the redirects that
// are never followed, and a server that stalls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Platform/HTTPClient.hpp"
#include "Platform/Paths.hpp"
#include "TestSupport/LoopbackHTTPServer.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestCertificates.hpp"
#include "TestSupport/VerbErrors.hpp"
#include "VeskDrive/Browser/Uploads.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HTTPRecord;
using testing::HTTPReply;
using testing::LoopbackHTTPServer;
using testing::modeOf;

const testing::TestCertificates& certificates() {
  static const testing::TestCertificates made = testing::TestCertificates::make();
  return made;
}

// A random UUID in lowercase: 8-4-4-4-12 hex digits.
bool lowercaseUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string contentsOf(const fs::path& path) {
  std::error_code error;
  return paths::readFile(path, error).value_or("<unreadable>");
}

// Fetches against the loopback server, whose host "localhost" plays the service's web domain.
class UploadsFetch : public ::testing::Test {
 protected:
  fs::path fetch(const std::string& url, const std::string& name = "report.pdf") {
    return Uploads::fetch(url, name, client, "localhost", folder);
  }
  std::string media(const std::string& rest) { return server.url("w/media/" + rest); }
  // The upload folders made so far.
  std::vector<fs::path> uploads() const {
    std::vector<fs::path> made;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) made.push_back(entry.path());
    return made;
  }

  LoopbackHTTPServer server{testing::TLSIdentity{certificates().serverCertPem, certificates().serverKeyPem}};
  HTTPClient client{certificates().caPem};
  testing::TempDir dir;
  fs::path folder = dir.path() / "Uploads";
};

TEST_F(UploadsFetch, StoresEachFileInAPrivateFolderOfItsOwn) {
  server.reply({.status = 200, .body = std::string("%PDF\0\xff", 6)});
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));

  const fs::path first = fetch(media("a?sig=1"), "../Q3 report.pdf");
  const fs::path second = fetch(media("a?sig=1"), "../Q3 report.pdf");
  EXPECT_NE(first.parent_path(), second.parent_path());
  for (const fs::path& path : {first, second}) {
    EXPECT_EQ(path.parent_path().parent_path(), folder);
    EXPECT_TRUE(lowercaseUUID(path.parent_path().filename().string())) << path;
    EXPECT_EQ(path.filename(), "Q3 report.pdf");
    EXPECT_EQ(contentsOf(path), std::string("%PDF\0\xff", 6));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  }
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(uploads().size(), 2u);  // nothing else, no temporary file left
  EXPECT_EQ(fs::directory_iterator(first.parent_path())->path(), first);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/w/media/a?sig=1");
}

TEST_F(UploadsFetch, KeepsOnlyAnAnswerOfOneByteToTwelveMebibytes) {
  struct Case {
    const char* what;
    HTTPReply reply;
    bool stored;
  };
  const Case cases[] = {
      {"one byte", {.status = 200, .body = "x"}, true},
      {"exactly the bound", {.status = 200, .body = std::string(Uploads::maxBytes, 'b')}, true},
      {"one byte more", {.status = 200, .body = std::string(Uploads::maxBytes + 1, 'b')}, false},
      {"empty", {.status = 200, .body = ""}, false},
      {"not found", {.status = 404, .body = "missing"}, false},
      {"another success", {.status = 203, .body = "x"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.reply(c.reply);
    const size_t before = uploads().size();
    if (c.stored) {
      EXPECT_EQ(fs::file_size(fetch(media("f"))), c.reply.body.size());
      EXPECT_EQ(uploads().size(), before + 1);
    } else {
      EXPECT_EQ(testing::errorOf([&] { fetch(media("f")); }), VerbError(Why::failed, "file_unavailable"));
      EXPECT_EQ(uploads().size(), before);
    }
  }
}

// An address whose host the URL Standard reads before a backslash is that host's, whatever libcurl
// would make of it: refused, and nothing is sent anywhere.
TEST_F(UploadsFetch, AnAddressOfAnotherHostBeforeABackslashIsNeverFetched) {
  server.reply({.status = 200, .body = "secret"});
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {"https://127.0.0.1:" + port + "\\@localhost:" + port + "/w/media/x",
                                 "https://evil.example\\@localhost:" + port + "/w/media/x"}) {
    EXPECT_EQ(testing::errorOf([&] { fetch(url); }), VerbError(Why::failed, "bad upload url")) << url;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(uploads().empty());
}

// The address is sent as the standard writes it: the host lowercased, dot segments resolved.
TEST_F(UploadsFetch, SendsTheAddressAsTheStandardWritesIt) {
  server.reply({.status = 200, .body = "x"});
  const std::string url = "https://LOCALHOST:" + std::to_string(server.port()) + "/w/media/a\\b?q=\"1\"";
  fetch(url);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/w/media/a/b?q=%221%22");
}

TEST_F(UploadsFetch, FollowsARedirectOnlyToAnotherMediaAddress) {
  LoopbackHTTPServer plain;
  std::string location;
  server.onRequest([&location](const HTTPRecord& request) {
    if (request.target == "/w/media/start") return HTTPReply{.status = 302, .headers = {{"Location", location}}};
    return HTTPReply{.status = 200, .body = "from " + request.target};
  });
  plain.reply({.status = 200, .body = "plain"});
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string location;
    std::optional<std::string> stored;  // the body kept, or none for "file_unavailable"
  };
  const Case cases[] = {
      {"/w/media/next", "from /w/media/next"},
      {"https://localhost:" + port + "/w/media/../media/next", "from /w/media/next"},
      {"https://127.0.0.1:" + port + "/w/media/next", std::nullopt},  // a foreign host
      // libcurl would take "127.0.0.1:port\\" for user information; the standard, the host.
      {"https://127.0.0.1:" + port + "\\@localhost:" + port + "/w/media/next", std::nullopt},
      {"http://localhost:" + std::to_string(plain.port()) + "/w/media/next", std::nullopt},
      {"/w/media/../x", std::nullopt},
      {"/w/media/%2e%2e/x", std::nullopt},
      {"/w/media/a%2fb", std::nullopt},
      {"/w/other", std::nullopt},
      // Backslashes are slashes to the standard: a relative path, or another host when doubled.
      {"\\w\\media\\next", "from /w/media/next"},
      {"\\\\127.0.0.1:" + port + "\\w\\media\\next", std::nullopt},
      {"https://+.localhost:" + port + "/w/media/next", std::nullopt},  // no DNS name
      {"data:application/pdf;base64,JVBERi0=", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    location = c.location;
    const size_t asked = server.requests().size();
    if (c.stored) {
      EXPECT_EQ(contentsOf(fetch(media("start"))), *c.stored);
      EXPECT_EQ(server.requests().size(), asked + 2);
    } else {
      EXPECT_EQ(testing::errorOf([&] { fetch(media("start")); }), VerbError(Why::failed, "file_unavailable"));
      EXPECT_EQ(server.requests().size(), asked + 1) << "the redirect was followed";
    }
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(uploads().size(), 3u);
}

// A redirect goes where the standard reads its Location, written as the standard writes it: the
// host before a backslash is the host, however libcurl would read the text. Checked and fetched
// by the same reading, the second server of the pair is never asked.
TEST_F(UploadsFetch, ARedirectIsFetchedWhereTheStandardReadsIt) {
  LoopbackHTTPServer other{testing::TLSIdentity{certificates().serverCertPem, certificates().serverKeyPem}};
  other.reply({.status = 200, .body = "%PDF from the other server"});
  const std::string location = "https://localhost:" + std::to_string(server.port()) + "\\w\\media\\@127.0.0.1:" +
                               std::to_string(other.port()) + "/x.pdf";
  server.onRequest([&location](const HTTPRecord& request) {
    if (request.target == "/w/media/start") return HTTPReply{.status = 302, .headers = {{"Location", location}}};
    return HTTPReply{.status = 200, .body = "from " + request.target};
  });
  const fs::path stored = fetch(media("start"));
  EXPECT_TRUE(other.requests().empty()) << "the other server was asked";
  EXPECT_EQ(contentsOf(stored), "from /w/media/@127.0.0.1:" + std::to_string(other.port()) + "/x.pdf");
}

// Only a 200 is a file: a redirect that is not followed is no answer, whatever body it carries.
TEST_F(UploadsFetch, ARedirectThatIsNotFollowedStoresNothingOfItsBody) {
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server.reply({.status = status, .body = "%PDF-1.4", .headers = {{"Location", "https://127.0.0.1/w/media/x"}}});
    EXPECT_EQ(testing::errorOf([&] { fetch(media("moved")); }), VerbError(Why::failed, "file_unavailable"));
  }
  EXPECT_TRUE(uploads().empty());
}

TEST_F(UploadsFetch, RefusesAnAddressThatIsNotServiceMediaBeforeSendingAnything) {
  server.reply({.status = 200, .body = "x"});
  for (const std::string& url : {server.url("w/other/a"), "http://localhost:" + std::to_string(server.port()) + "/w/media/a",
                                 media("%2e%2e/a"), std::string("https://vesk.app/w/media/a")}) {
    EXPECT_EQ(testing::errorOf([&] { fetch(url); }), VerbError(Why::failed, "bad upload url")) << url;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(folder));
}

// The real client with its time limit cut short, so that a stall ends quickly.
class Impatient final : public HTTPTransport {
 public:
  explicit Impatient(HTTPTransport& inner) : inner_(inner) {}
  HTTPResponse send(const HTTPRequest& request) override {
    asked = request.timeout;
    HTTPRequest shorter = request;
    shorter.timeout = 500ms;
    return inner_.send(shorter);
  }
  std::chrono::milliseconds asked{0};

 private:
  HTTPTransport& inner_;
};

TEST_F(UploadsFetch, AServerThatStallsEndsTheFetchWithTheTransfersError) {
  server.reply({.status = 200, .body = "late", .delay = 30s});
  Impatient impatient(client);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(Uploads::fetch(media("slow"), "a.txt", impatient, "localhost", folder), HTTPError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(impatient.asked, Uploads::fetchTimeout);
  EXPECT_TRUE(uploads().empty());
}

}  // namespace
}  // namespace vesk
