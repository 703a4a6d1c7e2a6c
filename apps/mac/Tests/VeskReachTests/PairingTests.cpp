// The pairing client against a loopback HTTP server: exact requests, status handling, answers,
// the pairing in progress and the stored tokens.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <variant>

#include "TestSupport/LoopbackHTTPServer.hpp"
#include "Platform/OperatingSystem.hpp"
#include "VeskReach/Pairing.hpp"

namespace vesk {
namespace {

using testing::HTTPRecord;
using testing::HTTPReply;
using testing::LoopbackHTTPServer;

// The key contains a slash and a plus sign so that the start test can see how they reach the
// request body. If the client ever asked for a signature, the runtime_error would pass through
// pairingErrorOf, which catches only PairingError, and fail the test.
class FixedSigner final : public Signer {
 public:
  std::string publicKeyBase64() const override { return "BAb/cd+=="; }
  std::string sign(std::string_view) const override { throw std::runtime_error("not used"); }
};

// A memory store that refuses to write the keys in `refused`.
class PickyStore final : public SecretStore {
 public:
  std::set<std::string> refused;
  MemoryStore inner;
  std::optional<std::string> get(const std::string& key) const override { return inner.get(key); }
  void set(std::string_view bytes, const std::string& key) override {
    // Thrown before inner is touched, so a value already stored under the key survives a refused
    // write.
    if (refused.count(key)) throw std::runtime_error("store refused");
    inner.set(bytes, key);
  }
  void remove(const std::string& key) override { inner.remove(key); }
};

HTTPReply answer(int status, std::string body) {
  HTTPReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Returns nothing when the operation finishes normally, which then compares unequal to an expected
// error. Exceptions of other types are not caught, so they fail the test instead of passing for a
// pairing error.
std::optional<PairingError> pairingErrorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const PairingError& e) {
    return e;
  }
  return std::nullopt;
}

class PairingTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not in the order written here. server and
  // store must stay declared above pairing, because its arguments use both.
  PairingTest() : pairing(server.url("api"), std::make_shared<FixedSigner>(), store, "1.2.3",
                          std::make_shared<HTTPClient>()) {}

  // Starts a pairing whose poll id is `poll`, then forgets the start request.
  void startWith(const std::string& poll) {
    // poll is pasted into the JSON text as it stands, so the caller must pass it already escaped,
    // as PollIdIsOnePathSegment does.
    server.reply(answer(200, R"({"code":"123456","expires_at":"soon","poll":")" + poll + R"("})"));
    pairing.start("Mac");
    recordsBefore = server.requests().size();
  }

  // The requests since the last startWith.
  std::vector<HTTPRecord> newRequests() const {
    auto all = server.requests();
    return {all.begin() + static_cast<long>(recordsBefore), all.end()};
  }

  LoopbackHTTPServer server;
  std::shared_ptr<PickyStore> store = std::make_shared<PickyStore>();
  Pairing pairing;
  size_t recordsBefore = 0;
};

TEST_F(PairingTest, StartSendsTheDeviceAndKeepsThePollId) {
  server.reply(answer(200, R"({"code":"123456","expires_at":"2026-01-01T00:00:00Z","poll":"p1","doors":{}})"));
  const PairStarted started = pairing.start("Kim's \"Mac\"");
  EXPECT_EQ(started, (PairStarted{"123456", "2026-01-01T00:00:00Z", "p1", PairDoors{}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/mac/pair/start");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  // Slashes are escaped in these bodies.
  std::string os = Pairing::osName();
  // The system name depends on the machine, so the expected text is built from it. Only the slash
  // is handled; PairingOSName checks that the name has no quote or newline that would need
  // escaping too.
  std::string escapedOS;
  for (char c : os) escapedOS += c == '/' ? std::string("\\/") : std::string(1, c);
  EXPECT_EQ(requests[0].body, R"({"public_key":"BAb\/cd+==","name":"Kim's \"Mac\"","os":")" + escapedOS +
                                  R"(","app":"1.2.3"})");

  server.reply(answer(200, R"({"state":"paired"})"));
  EXPECT_EQ(pairing.poll(), PairPoll(PairPaired{}));
  EXPECT_EQ(server.requests().back().target, "/api/v1/mac/pair/p1");
}

TEST_F(PairingTest, StartFailures) {
  struct Case {
    int status;
    std::string body;
    PairingError error;
  };
  // At 200 the fault lies in the body, giving badAnswer; the other statuses give refused with
  // their number, and the message in the 400 body is not used, unlike in the account calls. An
  // empty poll id is a bad answer even though the member is present.
  const Case cases[] = {
      {400, R"({"message":"no"})", PairingError::refused(400)},
      {500, "", PairingError::refused(500)},
      {302, "", PairingError::refused(302)},
      {200, R"({"code":"1","poll":"p"})", PairingError::badAnswer()},  // no expiry
      {200, R"({"code":"1","expires_at":"x","poll":""})", PairingError::badAnswer()},
      {200, "not json", PairingError::badAnswer()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.reply(answer(c.status, c.body));
    EXPECT_EQ(pairingErrorOf([&] { pairing.start("Mac"); }), c.error);
    // No pairing is in progress afterwards.
    EXPECT_EQ(pairingErrorOf([&] { pairing.poll(); }), PairingError::notStarted());
  }
}

TEST_F(PairingTest, PollAnswers) {
  startWith("p1");
  struct Case {
    int status;
    std::string body;
    std::variant<PairPoll, PairingError> outcome;
  };
  // The status is weighed before the body: 404 means expired and 500 means refused even when the
  // body says paired. At 200 the state must be a known text in exact lower case, while the
  // optional details are lenient, so a last4 sent as the number 1234 reads as absent instead of
  // failing the answer.
  const Case cases[] = {
      {200, R"({"state":"waiting","expires_at":"soon"})", PairWaiting{"soon"}},
      {200, R"({"state":"waiting"})", PairWaiting{}},
      {200, R"({"state":"waiting","expires_at":null})", PairWaiting{}},
      {200, R"({"state":"taken","last4":"1234"})", PairTaken{"1234"}},
      {200, R"({"state":"taken","last4":1234})", PairTaken{}},
      {200, R"({"state":"paired"})", PairPaired{}},
      {200, R"({"state":"expired"})", PairExpired{}},
      {410, "anything", PairExpired{}},
      {404, R"({"state":"paired"})", PairExpired{}},
      {200, R"({"state":"Paired"})", PairingError::badAnswer()},
      {200, R"({"state":7})", PairingError::badAnswer()},
      {200, R"(["state"])", PairingError::badAnswer()},
      {200, "", PairingError::badAnswer()},
      {500, R"({"state":"paired"})", PairingError::refused(500)},
      {401, "", PairingError::refused(401)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body);
    server.reply(answer(c.status, c.body));
    if (const auto* expected = std::get_if<PairPoll>(&c.outcome)) {
      EXPECT_EQ(pairing.poll(), *expected);
    } else {
      EXPECT_EQ(pairingErrorOf([&] { pairing.poll(); }), std::get<PairingError>(c.outcome));
    }
    const HTTPRecord last = server.requests().back();
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.target, "/api/v1/mac/pair/p1");
    EXPECT_EQ(last.body, "");
    EXPECT_EQ(last.header("Content-Type"), std::nullopt);
  }
  // An expired pairing is still the one in progress.
  server.reply(answer(200, R"({"state":"waiting"})"));
  EXPECT_EQ(pairing.poll(), PairPoll(PairWaiting{}));
}

TEST_F(PairingTest, PollIdIsOnePathSegment) {
  startWith(R"(a\/b?c#d ..%\u00e9)");  // the JSON text of a/b?c#d ..%é
  server.reply(answer(200, R"({"state":"paired"})"));
  pairing.poll();
  pairing.sendNumber("+1");
  // Slash, question mark and hash are encoded so they cannot end the segment or start a query or
  // fragment. The dots become %2E%2E, since a plain .. could be taken as a step up the path, and é
  // is encoded as its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(newRequests().at(0).target, "/api/v1/mac/pair/a%2Fb%3Fc%23d%20%2E%2E%25%C3%A9");
  EXPECT_EQ(newRequests().at(1).target, "/api/v1/mac/pair/a%2Fb%3Fc%23d%20%2E%2E%25%C3%A9/number");
}

TEST_F(PairingTest, CallsWithoutAPairingMakeNoRequest) {
  // Each of these puts the poll id in its path. Calls under /api/v1/me are left out because they
  // need just a bearer, as SignupAnswers shows by making them with no pairing.
  const std::function<void()> operations[] = {
      [&] { pairing.poll(); },
      [&] { pairing.confirm(); },
      [&] { pairing.sendNumber("+1"); },
      [&] { pairing.checkCode("+1", "000"); },
      [&] { pairing.claim("b", "x"); },
  };
  // A good reply is ready, so the error can only come from the client's own check and not from a
  // failed request.
  server.reply(answer(200, "{}"));
  for (const auto& operation : operations) EXPECT_EQ(pairingErrorOf(operation), PairingError::notStarted());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PairingTest, ConfirmStoresBothTokens) {
  startWith("p1");
  server.reply(answer(200, R"({"token":"dev-tok","window":"win-tok","device_id":"d1"})"));
  EXPECT_EQ(pairing.confirm(), (PairConfirmed{"dev-tok", "win-tok", "d1"}));
  const HTTPRecord request = newRequests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/mac/pair/p1/confirm");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, "{}");

  EXPECT_TRUE(pairing.isPaired());
  EXPECT_EQ(pairing.deviceToken(), "dev-tok");
  EXPECT_EQ(pairing.windowToken(), "win-tok");
  // A successful confirm ends the pairing in progress, so the poll id is gone although the tokens
  // remain.
  EXPECT_EQ(pairingErrorOf([&] { pairing.poll(); }), PairingError::notStarted());

  pairing.forget();
  EXPECT_FALSE(pairing.isPaired());
  EXPECT_EQ(pairing.deviceToken(), std::nullopt);
  EXPECT_EQ(pairing.windowToken(), std::nullopt);

  // Forgetting also drops a pairing in progress.
  startWith("p2");
  pairing.forget();
  EXPECT_EQ(pairingErrorOf([&] { pairing.confirm(); }), PairingError::notStarted());
  // startWith has set the mark, so an empty list shows that neither forget nor the failed confirm
  // contacted the server.
  EXPECT_TRUE(newRequests().empty());
}

TEST_F(PairingTest, ConfirmFailuresStoreNothingOrOnlyTheFirstToken) {
  struct Case {
    int status;
    std::string body;
    std::set<std::string> refused;
    std::optional<std::string> deviceToken;
  };
  const std::string good = R"({"token":"dev-tok","window":"win-tok","device_id":"d1"})";
  // The device token is written before the window token. Refusing device-token therefore leaves
  // both absent, and refusing window-token leaves dev-tok behind on its own. In the other cases
  // the status or the answer fails first, so nothing is stored: 5 as window spoils the whole
  // answer even though token is good.
  const Case cases[] = {
      {200, R"({"token":"dev-tok","window":"win-tok"})", {}, std::nullopt},
      {200, R"({"token":"dev-tok","window":5,"device_id":"d1"})", {}, std::nullopt},
      {201, "", {}, std::nullopt},
      {409, good, {}, std::nullopt},
      {200, good, {"device-token"}, std::nullopt},
      {200, good, {"window-token"}, "dev-tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Removed through inner, so that a token left by one case cannot be taken for the result of
    // the next. The window token needs no such step, since no case manages to store one.
    store->inner.remove("device-token");
    startWith("p1");
    store->refused = c.refused;
    server.reply(answer(c.status, c.body));
    EXPECT_ANY_THROW(pairing.confirm());
    EXPECT_EQ(pairing.deviceToken(), c.deviceToken);
    EXPECT_EQ(pairing.windowToken(), std::nullopt);
    // The pairing stays in progress, so confirming can be tried again.
    server.reply(answer(200, R"({"state":"paired"})"));
    EXPECT_EQ(pairing.poll(), PairPoll(PairPaired{}));
  }
}

TEST_F(PairingTest, TokensThatAreNotUTF8ReadAsAbsent) {
  // The bytes FF and FE never occur in UTF-8. They are stored, yet the device token reads as
  // absent, and isPaired is false although a window token is present.
  store->inner.set("\xff\xfe", "device-token");
  store->inner.set("", "window-token");
  EXPECT_FALSE(pairing.isPaired());
  EXPECT_EQ(pairing.deviceToken(), std::nullopt);
  EXPECT_EQ(pairing.windowToken(), "");  // an empty token is still a token
}

TEST_F(PairingTest, AccountCallsSendExactRequests) {
  startWith("p1");
  struct Case {
    const char* target;
    std::optional<std::string> bearer;
    std::string body;
    std::string answer;
    std::function<void()> operation;
  };
  // Bodies are compared as exact text, so member order counts and slashes appear as \/.
  // submitSignup sends surface first and adds name, birthDate and acceptTerms just when they are
  // given or true; the code 0042 stays a text and keeps its zeros; verifyEmail adds join on its
  // own. The number and code routes carry no bearer, while claim and the /me routes do.
  const Case cases[] = {
      {"/api/v1/mac/pair/p1/number", std::nullopt, R"({"phone":"+1 555\/0100"})", "{}",
       [&] { pairing.sendNumber("+1 555/0100"); }},
      {"/api/v1/mac/pair/p1/code", std::nullopt, R"({"phone":"+1","code":"0042"})",
       R"({"bearer":"b1","signup":{"done":false,"missing":"name"}})",
       [&] {
         auto [bearer, signup] = pairing.checkCode("+1", "0042");
         EXPECT_EQ(bearer, "b1");
         EXPECT_EQ(signup.missing, "name");
       }},
      {"/api/v1/me/signup", "Bearer b1", R"({"surface":"app"})", "{}",
       [&] { pairing.submitSignup("b1", std::nullopt, std::nullopt, false); }},
      {"/api/v1/me/signup", "Bearer b1", R"({"surface":"app","name":"Kim","birthDate":"2000-01-31","acceptTerms":true})",
       "{}", [&] { pairing.submitSignup("b1", "Kim", "2000-01-31", true); }},
      {"/api/v1/me/ai-consent", "Bearer b1", R"({"version":"v2"})", R"({"aiConsent":true,"aiConsentVersion":"v2"})",
       [&] {
         const Signup signup = pairing.agreeToAI("b1", "v2");
         EXPECT_TRUE(signup.aiConsent);
         EXPECT_EQ(signup.aiConsentVersion, "v2");
       }},
      {"/api/v1/me/email", "Bearer b1", R"({"email":"kim@example.com"})", "{}",
       [&] { pairing.sendEmail("b1", "kim@example.com"); }},
      {"/api/v1/me/email/verify", "Bearer b1", R"({"code":"77","join":true})", R"({"joined":true})",
       [&] { EXPECT_EQ(pairing.verifyEmail("b1", "77"), SignupResult(SignupJoined{})); }},
      {"/api/v1/mac/pair/p1/claim", "Bearer b1", R"({"pairing":"x1"})", "{}", [&] { pairing.claim("b1", "x1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    server.reply(answer(200, c.answer));
    c.operation();
    const HTTPRecord request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), c.bearer);
    EXPECT_EQ(request.body, c.body);
  }
}

TEST_F(PairingTest, AccountCallStatusHandling) {
  startWith("p1");
  struct Case {
    int status;
    std::string body;
    std::optional<PairingError> error;  // absent: success
  };
  // Expected whenever a 4xx body gives no usable message: an empty body, a message that is a
  // number, or a body that is an array.
  const std::string tryAgain = "That didn't go through. Try again.";
  // The ranges behave differently: 4xx passes on the service's own message, 301 and 500 give
  // refused and ignore any message, and success still needs a JSON body, so an empty 204 is a bad
  // answer.
  const Case cases[] = {
      {200, "{}", std::nullopt},
      {201, "[]", std::nullopt},  // any JSON will do when the answer is not used
      {204, "", PairingError::badAnswer()},
      {422, R"({"message":"Too young"})", PairingError::said("Too young")},
      {400, "", PairingError::said(tryAgain)},
      {404, R"({"message":5})", PairingError::said(tryAgain)},
      {499, R"(["message"])", PairingError::said(tryAgain)},
      {500, R"({"message":"down"})", PairingError::refused(500)},
      {301, "", PairingError::refused(301)},
  };
  const std::function<void()> operations[] = {
      [&] { pairing.sendNumber("+1"); },
      [&] { pairing.sendEmail("b", "e"); },
      [&] { pairing.claim("b", "x"); },
  };
  for (const auto& c : cases) {
    for (const auto& operation : operations) {
      SCOPED_TRACE(c.status);
      server.reply(answer(c.status, c.body));
      EXPECT_EQ(pairingErrorOf(operation), c.error);
    }
  }
}

TEST_F(PairingTest, SignupAnswers) {
  struct Case {
    std::string body;
    std::variant<SignupResult, PairingError> outcome;
  };
  Signup named;
  named.name = "Kim";
  // ended counts only as the boolean true: false lets joined decide, and the text yes falls
  // through to a plain Signup. The members of Signup are stricter, so done as a text makes the
  // whole answer bad. A message that is not a text becomes an empty one.
  const Case cases[] = {
      {R"({"ended":true})", SignupEnded{""}},
      {R"({"ended":true,"message":"Sorry"})", SignupEnded{"Sorry"}},
      {R"({"ended":true,"message":3})", SignupEnded{""}},
      {R"({"ended":false,"joined":true})", SignupJoined{}},
      {R"({"ended":"yes"})", Signup{}},
      {R"({"name":"Kim"})", named},
      {"{}", Signup{}},
      {R"({"done":"yes"})", PairingError::badAnswer()},
      {"[]", PairingError::badAnswer()},
      {"null", PairingError::badAnswer()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // One reply has to serve both calls below, which read the same kind of answer.
    server.reply(answer(200, c.body));
    if (const auto* expected = std::get_if<SignupResult>(&c.outcome)) {
      EXPECT_EQ(pairing.submitSignup("b", std::nullopt, std::nullopt, false), *expected);
      EXPECT_EQ(pairing.verifyEmail("b", "1"), *expected);
    } else {
      EXPECT_EQ(pairingErrorOf([&] { pairing.submitSignup("b", std::nullopt, std::nullopt, false); }),
                std::get<PairingError>(c.outcome));
    }
  }
}

TEST_F(PairingTest, CheckCodeNeedsABearerAndASignup) {
  startWith("p1");
  // An empty signup object is a valid Signup, so the first body fails for its missing bearer
  // alone. The last one shows that a single mistyped member inside signup spoils the whole answer.
  for (const char* body : {R"({"signup":{}})", R"({"bearer":5,"signup":{}})", R"({"bearer":"b"})",
                           R"({"bearer":"b","signup":[]})", R"({"bearer":"b","signup":{"aiConsent":"no"}})"}) {
    SCOPED_TRACE(body);
    server.reply(answer(200, body));
    EXPECT_EQ(pairingErrorOf([&] { pairing.checkCode("+1", "1"); }), PairingError::badAnswer());
  }
}

TEST(PairingOSName, IsTheSystemsNameAndVersion) {
  const platform::OperatingSystem system = platform::operatingSystem();
  ASSERT_FALSE(system.name.empty());
  const std::string name = Pairing::osName();
  EXPECT_EQ(name, system.version.empty() ? system.name : system.name + " " + system.version);
  // StartSendsTheDeviceAndKeepsThePollId escapes just slashes when it builds the expected body, so
  // a quote or newline here would break it.
  EXPECT_EQ(name.find_first_of("\"\n"), std::string::npos) << name;
}

}  // namespace
}  // namespace vesk
