/*
 * Tests RegisterWithTelemetryServer, first with FakeClient replaying scripted results and
 * RecordingSleeper collecting waits. These checks cover the request, retry counting, answer
 * decoding and address checks. Then the real client from InitClient is used over TLS against the
 * stub. The body is built from the name callback, state.qaxServerDNS joined with the port, and
 * state.serverGUID. The result is the opt-in text of the answer.
 */
#include "agent/registration.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/https_client.h"
#include "https_fixture.h"
#include "support/log_capture.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using world::StubReply;

// Answers from a script (the last entry repeats) and keeps every request.
class FakeClient final : public HttpClient {
 public:
  explicit FakeClient(std::vector<Result<HttpResponse>> script) : script_(std::move(script)) {}
  Result<HttpResponse> Send(const HttpRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // The request is stored first, so size()-1 is this call's index, clamped to the last entry.
    // Example: with two entries, the third call returns entry 1.
    size_t i = std::min(requests_.size() - 1, script_.size() - 1);
    return script_[i];
  }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<Result<HttpResponse>> script_;
  std::vector<HttpRequest> requests_;  // guarded by mu_
};

class RecordingSleeper final : public Sleeper {
 public:
  void Sleep(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    waits.push_back(d);
  }
  std::vector<std::chrono::nanoseconds> waits;  // guarded by mu_

 private:
  std::mutex mu_;
};

Result<HttpResponse> answer(long status, std::string body) { return HttpResponse{status, std::move(body)}; }
Result<HttpResponse> sendFailure() { return Fail("Post \"https://tel.test:19000/api/v1/telemetry/register\": refused"); }
// times gives n copies and + joins scripts. For example, times(6, 503) + {200} is seven entries.
std::vector<Result<HttpResponse>> times(int n, const Result<HttpResponse>& r) { return {static_cast<size_t>(n), r}; }
std::vector<Result<HttpResponse>> operator+(std::vector<Result<HttpResponse>> a, std::vector<Result<HttpResponse>> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr const char* kUrl = "https://tel.test:19000/api/v1/telemetry/register";
constexpr const char* kRegistered = "Registered agent with telemetry server : {Name:FS1 Host:fs1.test:8000 GUID:g-1}";

struct Registration {
  std::shared_ptr<FakeClient> client;
  AgentState state;
  RecordingSleeper sleeper;
  std::string name = "FS1";

  // The fake client is installed as state.httpClient with a fixed DNS name and GUID. Run's name
  // callback captures this, so setting r.name before Run changes the name sent.
  explicit Registration(std::vector<Result<HttpResponse>> script)
      : client(std::make_shared<FakeClient>(std::move(script))) {
    state.qaxServerDNS = "fs1.test";
    state.serverGUID = "g-1";
    state.httpClient = client;
  }
  Result<std::string> Run(const std::string& address = "tel.test:19000", const std::string& port = "8000") {
    return RegisterWithTelemetryServer(state, address, port, [this] { return name; }, sleeper);
  }
};

// One attempt is expected: a POST to the address plus the register path, with a body whose host is
// qaxServerDNS:port. Content-Type is the only header, and success logs one line.
TEST(RegistrationTest, SendsOnePostWithTheExactBodyAndContentType) {
  testing_support::LogCapture log;
  Registration r({answer(200, R"({"opt-in":"yes"})")});
  auto got = r.Run();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, "yes");
  auto requests = r.client->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, kUrl);
  EXPECT_EQ(requests[0].body, R"({"name":"FS1","host":"fs1.test:8000","guid":"g-1"})");
  EXPECT_EQ(requests[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{kRegistered});
}

// One counter covers both kinds of failure. Send failures are retried up to attempt 5, so a 503 on
// attempt 5 still gets a sixth try. Busy answers (503, 504) are retried up to attempt 7. Other
// error statuses, 302 and unreadable bodies end at once.
TEST(RegistrationTest, RetriesSendFailuresAndBusyAnswersWithOneCounter) {
  struct Case {
    const char* name;
    std::vector<Result<HttpResponse>> script;
    size_t attempts;
    bool ok;
    std::string optIn;
    std::string lastLine;
  };
  const std::string dod = std::string("Error sending request to DOD, URI: ") + kUrl +
                          ", err: Post \"https://tel.test:19000/api/v1/telemetry/register\": refused";
  const Case cases[] = {
      {"500 fails at once", {answer(500, "oops")}, 1, false, "",
       "Telemetry responded with error while registering agent FS1: status code = 500, error = oops"},
      {"503 six times then 200", times(6, answer(503, "busy")) + std::vector{answer(200, R"({"opt-in":"no"})")}, 7,
       true, "no", kRegistered},
      {"seven 503", times(7, answer(503, "busy")), 7, false, "",
       "Telemetry responded with error while registering agent FS1: status code = 503, error = busy"},
      {"504 counts as busy", times(6, answer(504, "")) + std::vector{answer(200, "{}")}, 7, true, "", kRegistered},
      {"five send failures", times(5, sendFailure()), 5, false, "", dod},
      {"four send failures then 200", times(4, sendFailure()) + std::vector{answer(200, R"({"opt-in":"x"})")}, 5,
       true, "x", kRegistered},
      {"one counter: send failure on attempt 7 is final",
       times(3, sendFailure()) + times(3, answer(503, "")) + std::vector{sendFailure()}, 7, false, "", dod},
      {"one counter: 503 on attempt 5 is still retried",
       times(4, sendFailure()) + std::vector{answer(503, ""), answer(200, R"({"opt-in":"y"})")}, 6, true, "y",
       kRegistered},
      {"an unfollowed redirect is an error", {answer(302, "")}, 1, false, "",
       "Telemetry responded with error while registering agent FS1: status code = 302, error = "},
      {"599 is an error", {answer(599, "x")}, 1, false, "",
       "Telemetry responded with error while registering agent FS1: status code = 599, error = x"},
      {"body not readable: no retry", {HttpResponse{200, Fail("transfer closed with 5 bytes remaining to read")}}, 1,
       false, "",
       "Error while reading telemetry response for agent FS1 registration, err: transfer closed with 5 bytes "
       "remaining to read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    Registration r(c.script);
    auto got = r.Run();
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(*got, c.optIn);
    }
    EXPECT_EQ(r.client->requests().size(), c.attempts);
    // Every retry waits 10 s and none follows the last attempt, so there are attempts-1 waits.
    EXPECT_EQ(r.sleeper.waits, std::vector<std::chrono::nanoseconds>(c.attempts - 1, 10s));
    // Retries log nothing; only the final outcome is logged.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.lastLine});
  }
}

// Statuses 200, 201 and even 600 are decoded as answers. The body must be one JSON object or null,
// with surrounding whitespace allowed. opt-in may be a string or null. The key matches in any
// letter case, and the last match wins. Any decode failure logs one fixed line and is not retried.
TEST(RegistrationTest, DecodesTheAnswerOfAnyNonErrorStatus) {
  const std::string decodeLine = "Error unmarshalling(JSON) response for agent registration FS1";
  struct Case {
    const char* name;
    long status;
    std::string body;
    bool ok;
    std::string optIn;
  };
  const Case cases[] = {
      {"empty body", 200, "", false, ""},
      {"null", 200, "null", true, ""},
      {"object without opt-in", 200, R"({"other":1})", true, ""},
      {"opt-in null", 200, R"({"opt-in":null})", true, ""},
      {"opt-in a number", 200, R"({"opt-in":1})", false, ""},
      {"opt-in an object", 200, R"({"opt-in":{}})", false, ""},
      {"key in other letter case, last wins", 200, R"({"opt-in":"a","OPT-IN":"b"})", true, "b"},
      {"escapes decoded", 200, R"({"opt-in":"y\u00e9s"})", true, "yés"},
      {"array at the top", 200, "[]", false, ""},
      {"string at the top", 200, R"("yes")", false, ""},
      {"two values", 200, R"({"opt-in":"a"} {})", false, ""},
      {"whitespace around", 200, " \n{\"opt-in\":\"w\"}\n", true, "w"},
      {"not JSON", 200, "<html>", false, ""},
      {"201", 201, R"({"opt-in":"c"})", true, "c"},
      {"status 600 is an answer", 600, R"({"opt-in":"z"})", true, "z"},
      {"status 600 with a bad body", 600, "oops", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    Registration r({answer(c.status, c.body)});
    auto got = r.Run();
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.optIn);
      EXPECT_EQ(log.Lines(), std::vector<std::string>{kRegistered});
    } else {
      EXPECT_EQ(log.Lines(), std::vector<std::string>{decodeLine});
    }
    EXPECT_EQ(r.client->requests().size(), 1u);
    EXPECT_TRUE(r.sleeper.waits.empty());
  }
}

// An empty name and an empty DNS name are still sent: the host becomes ":9000", and the log line
// has nothing before its colon.
TEST(RegistrationTest, EmptyServerNameAndEmptyCommonNameAreSentAsEmptyTexts) {
  testing_support::LogCapture log;
  Registration r({answer(500, "down")});
  r.name = "";
  r.state.qaxServerDNS = "";
  EXPECT_FALSE(r.Run("tel.test:19000", "9000").has_value());
  EXPECT_EQ(r.client->requests().at(0).body, R"({"name":"","host":":9000","guid":"g-1"})");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Telemetry responded with error while registering agent : status code = 500, error = down"});

  testing_support::LogCapture log2;
  Registration ok({answer(200, "null")});
  ok.name = "";
  ok.state.qaxServerDNS = "";
  EXPECT_TRUE(ok.Run().has_value());
  EXPECT_EQ(log2.Lines(), std::vector<std::string>{"Registered agent with telemetry server : {Name: Host::8000 GUID:g-1}"});
}

// Each address is refused before any request or wait. Every entry would change the URL if inserted
// as given: an empty host, path, query or fragment characters, user info, a space or CR/LF, a port
// that is non-numeric or outside 1 to 65535, an extra colon, percent-encoding, a backslash, or
// malformed IPv6 brackets.
TEST(RegistrationTest, AnAddressThatWouldChangeTheTargetIsRefusedWithoutARequest) {
  const char* refused[] = {
      "",
      ":19000",
      "evil.test/steal?:19000",
      "evil.test#:19000",
      "user@evil.test:19000",
      "tel test:19000",
      "tel.test\r\nX: y:19000",
      "tel.test:19000/other",
      "tel.test:abc",
      "tel.test:0",
      "tel.test:65536",
      "tel.test:1:2",
      "%2f.test:19000",
      "back\\slash:19000",
      "[::1:19000",
      "[::1]x:19000",
      "[::g]:19000",
  };
  for (const char* address : refused) {
    SCOPED_TRACE(address);
    testing_support::LogCapture log;
    Registration r({answer(200, "{}")});
    auto got = r.Run(address);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(r.client->requests().empty());
    EXPECT_TRUE(r.sleeper.waits.empty());
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("Error forming the telemetry server URL for agent FS1 registration, err: "
                                   "invalid telemetry server address",
                                   0),
              0u)
        << log.Lines()[0];
  }
}

// Accepted forms are a name or IPv4 with a port, bracketed IPv6, and a host without a port, which
// then gives a URL without a port.
TEST(RegistrationTest, UrlIsHttpsHostPortAndThePath) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"tel.test:19000", "https://tel.test:19000/api/v1/telemetry/register"},
      {"127.0.0.1:19000", "https://127.0.0.1:19000/api/v1/telemetry/register"},
      {"[::1]:19000", "https://[::1]:19000/api/v1/telemetry/register"},
      {"tel.test", "https://tel.test/api/v1/telemetry/register"},
      {"tel-1.example.org:443", "https://tel-1.example.org:443/api/v1/telemetry/register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = TelemetryServerUrl(c.address, kRegisterPath);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

// Without a client the call fails at once, with no attempts or waits, and is logged as a send
// error with a fixed reason.
TEST(RegistrationTest, WithoutAClientFailsAtOnceWithoutRetries) {
  testing_support::LogCapture log;
  Registration r({answer(200, "{}")});
  r.state.httpClient.reset();
  auto got = r.Run();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(r.sleeper.waits.empty());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string("Error sending request to DOD, URI: ") + kUrl +
                                                  ", err: no HTTPS client for the telemetry server: its set-up "
                                                  "failed at start"});
}

// Against the stub telemetry server, with the client that InitClient builds from the agent's files.
class RegistrationOverTlsTest : public ::testing::Test {
 protected:
  // The real client is built from the shared CA and the agent's identity, and set-up log lines are
  // swallowed. A failed set-up stops the test.
  void SetUp() override {
    const auto& pki = https_test::SharedPki();
    testing_support::LogCapture quiet;
    paths_ = https_test::WriteAgentFiles(dir_, pki.ca.caPem(), pki.agent.certPem, pki.agent.keyPem);
    ASSERT_TRUE(InitClient(paths_, state_).has_value());
    state_.serverGUID = "g-1";
  }
  Result<std::string> Register(const std::string& address) {
    return RegisterWithTelemetryServer(state_, address, "8000", [] { return std::string("FS1"); }, sleeper_);
  }

  testing_support::TempDir dir_;
  Paths paths_;
  AgentState state_;
  RecordingSleeper sleeper_;
};

TEST_F(RegistrationOverTlsTest, TheStubSeesTheClientCertificateAndTheRequest) {
  auto stub = https_test::StartStub({StubReply::Ok(R"({"opt-in":"no"})")});
  // The stub's host:port is used as the address, so the Host header must equal it.
  auto got = Register(stub->hostPort());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, "no");
  auto requests = stub->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q.clientCommonName, "fs1.test");
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/api/v1/telemetry/register");
  EXPECT_EQ(q.body, R"({"name":"FS1","host":"fs1.test:8000","guid":"g-1"})");
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_EQ(q.Header("Content-Length"), std::to_string(q.body.size()));
  EXPECT_EQ(q.Header("Host"), stub->hostPort());
}

TEST_F(RegistrationOverTlsTest, BusyAnswersAreRetriedOnTheSameKeptConnection) {
  // Six busy replies and then an answer give seven requests and six 10 s waits.
  auto stub = https_test::StartStub({StubReply::Status(503, 6), StubReply::Ok(R"({"opt-in":"no"})")});
  auto got = Register(stub->hostPort());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, "no");
  EXPECT_EQ(sleeper_.waits, std::vector<std::chrono::nanoseconds>(6, 10s));
  auto requests = stub->Requests();
  ASSERT_EQ(requests.size(), 7u);
  // Each answer was read to its end, so the next attempt could reuse the connection.
  for (const auto& q : requests) EXPECT_EQ(q.connection, 1);
}

TEST_F(RegistrationOverTlsTest, A307RedirectIsFollowedWithTheBody) {
  auto stub = https_test::StartStub(
      {StubReply::Redirect(307, "/api/v1/telemetry/register-here"), StubReply::Ok(R"({"opt-in":"moved"})")});
  auto got = Register(stub->hostPort());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, "moved");
  auto requests = stub->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/api/v1/telemetry/register-here");
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
}

// The stub is destroyed at the end of this statement, so its port is closed. Connecting then fails
// five times, with four waits in between.
TEST_F(RegistrationOverTlsTest, AnUnreachableServerGetsFiveAttemptsAndFourWaits) {
  // A port that was just free: bound by a stub that then stopped.
  std::string address = https_test::StartStub()->hostPort();
  testing_support::LogCapture log;
  auto got = Register(address);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(sleeper_.waits, std::vector<std::chrono::nanoseconds>(4, 10s));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string url = "https://" + address + "/api/v1/telemetry/register";
  EXPECT_EQ(lines[0].rfind("Error sending request to DOD, URI: " + url + ", err: Post \"" + url + "\": ", 0), 0u)
      << lines[0];
}

// Four threads make five registrations each through the one client in state_. Every registration
// must get the stub's default "yes". Fewer accepted connections than requests shows that
// connections were reused. Eventually waits for idle connections to close.
TEST_F(RegistrationOverTlsTest, ConcurrentRegistrationsShareKeptAliveConnections) {
  auto stub = https_test::StartStub();
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> results;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto got = Register(stub->hostPort());
        std::lock_guard lock(mu);
        results.push_back(got ? *got : "failed: " + got.error().text);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results, std::vector<std::string>(kThreads * kEach, "yes"));
  EXPECT_EQ(stub->RequestCount(), static_cast<size_t>(kThreads * kEach));
  // Kept-alive connections were reused, and no more than two stay open once every registration is done.
  EXPECT_LT(stub->ConnectionsAccepted(), kThreads * kEach);
  EXPECT_TRUE(https_test::Eventually([&] { return stub->OpenConnections() <= 2; })) << stub->OpenConnections();
}

}  // namespace
}  // namespace agent
