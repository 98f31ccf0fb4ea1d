/*
 * Drives RunAgent with fake steps, a sleeper that records its waits and a random source of fixed
 * bytes. Each test then checks the order of the steps, the exit status, the log lines and the
 * config file left behind. The fixture's steps record each call in calls_, take discovery answers
 * from lookups_ one at a time and answer registration with registration_. Exit status is 0 after
 * the signal wait, 1 for config or log-file failures and 32 when discovery or registration gives
 * up.
 */
#include "agent/startup.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testing_support::TempDir;

// Keeps each requested wait, in whole seconds.
class RecordingSleeper : public Sleeper {
 public:
  void Sleep(std::chrono::nanoseconds d) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  std::vector<long long> waits;
};

// Every byte is 0x11, so a generated UUID is 11111111-1111-4111-9111-111111111111: the version
// nibble is 4, and the variant bits 10 turn 0x11 into 0x91.
class CountingRandom : public RandomSource {
 public:
  Status Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = 0x11;
    return {};
  }
};

// Start-up against fakes: each test sets what the other subsystems answer.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() : paths_(Paths::Under(dir_.path())) {
    // initClient fails by default, yet the first test still reaches waitForSignal, so this failure
    // does not stop start-up.
    steps_.initClient = [this](AgentState&) -> Status {
      calls_.push_back("initClient");
      return Fail("no client");
    };
    steps_.openAgentLog = [this]() -> Result<LogOpening> {
      calls_.push_back("openAgentLog");
      return LogOpening();
    };
    steps_.applyTlsPolicy = [this]() -> Status {
      calls_.push_back("applyTlsPolicy");
      return {};
    };
    // Each call consumes the first queued answer, and once the queue is empty discovery fails.
    steps_.discoverTelemetry = [this]() -> Result<std::string> {
      calls_.push_back("discoverTelemetry");
      if (lookups_.empty()) return Fail("no more answers");
      auto r = lookups_.front();
      lookups_.erase(lookups_.begin());
      return r;
    };
    // Records the port held in state_ at this moment. The first test shows it still empty when the
    // server starts, even though registration then receives 9000.
    steps_.startRpcServer = [this](AgentState&) { calls_.push_back("startRpcServer:" + state_.agtPort.Get()); };
    steps_.registerAgent = [this](AgentState&, const std::string& a, const std::string& p) -> Result<std::string> {
      calls_.push_back("register:" + a + ":" + p);
      return registration_;
    };
    steps_.waitForSignal = [this] { calls_.push_back("waitForSignal"); };
  }

  void WriteConf(const std::string& text) { dir_.Write(rel(paths_.agentConfig), text); }
  void WriteCore(const std::string& text) { dir_.Write(rel(paths_.coreAgentConfig), text); }
  std::string Conf() const { return testing_support::ReadFile(paths_.agentConfig); }
  // Turns an absolute path under the temp dir into the relative form that Write takes.
  std::string rel(const std::string& p) const { return p.substr(dir_.path().size() + 1); }
  // Each Run reuses the fixture's state, files and fakes, so a test that runs twice sees what the
  // first run left.
  int Run() { return RunAgent(paths_, state_, steps_, sleeper_, random_); }

  TempDir dir_;
  Paths paths_;
  AgentState state_;
  StartupSteps steps_;
  RecordingSleeper sleeper_;
  CountingRandom random_;
  testing_support::LogCapture log_;
  std::vector<std::string> calls_;
  std::vector<Result<std::string>> lookups_;
  Result<std::string> registration_ = std::string("yes");
};

// A failure of the attribute-not-found kind; start-up reacts to the kind, not the text.
Result<std::string> attributeNotFound() {
  return Fail(Error("Attribute telemetry-server-info not found, ctx O=Example", ErrorKind::kAttributeNotFound));
}

// The calls go in this order: client init, log opening, TLS policy, discovery, RPC server,
// registration with the discovered address and the core port, then the signal wait. With a GUID
// present, a stored opt-in equal to the returned "yes" and no failures, the only log line is the
// success one.
TEST_F(StartupTest, RunsTheStepsInOrderAndEndsWithZeroAfterTheSignal) {
  WriteConf(R"({"opt-in":"yes","guid":"g-1"})");
  WriteCore(R"({"Asi":{"agtport":"9000"}})");
  lookups_ = {std::string("198.51.100.7:19000")};
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"initClient", "openAgentLog", "applyTlsPolicy", "discoverTelemetry",
                                              "startRpcServer:", "register:198.51.100.7:19000:9000",
                                              "waitForSignal"}));
  EXPECT_EQ(state_.serverGUID, "g-1");
  EXPECT_EQ(state_.telemetryServerAddr, "198.51.100.7:19000");
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Agent started Successfully"});
  EXPECT_TRUE(sleeper_.waits.empty());
}

// A missing or undecodable config file ends the run with 1 before discovery, logging the read
// failure first and the GUID failure second.
TEST_F(StartupTest, ExitStatusOneForConfigurationFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> conf;
    std::vector<std::string> lines;
  };
  const std::string path = paths_.agentConfig;
  const Case cases[] = {
      {"absent", std::nullopt,
       {"Error in reading the telemetry conf file, err : open " + path + ": no such file or directory",
        "Error in reading Server GUID from conf file, err : open " + path + ": no such file or directory"}},
      {"number for opt-in", R"({"opt-in":1,"guid":"g"})",
       {"Error in Unmarshalling the data : {OptIn: GUID:g}",
        "Error in reading Server GUID from conf file, err : json: cannot unmarshal number into Go struct field "
        "TelemetryConf.opt-in of type string"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    // The absent case writes no file, so it must run before any case that writes one.
    if (c.conf) WriteConf(*c.conf);
    calls_.clear();
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(log.Lines(), c.lines);
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "discoverTelemetry"), 0);
  }
}

// With no guid member, a UUID is made from the 0x11 source and stored back in the four-line form.
TEST_F(StartupTest, CreatesAGuidWhenTheFileHasNone) {
  WriteConf(R"({"opt-in":"yes"})");
  lookups_ = {std::string("h:19000")};
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(state_.serverGUID, "11111111-1111-4111-9111-111111111111");
  EXPECT_EQ(Conf(), "{\n \"opt-in\": \"yes\",\n \"guid\": \"11111111-1111-4111-9111-111111111111\"\n}");
}

// A non-empty GUID is taken as it is, without being checked as a UUID, and the file keeps its
// original text byte for byte.
TEST_F(StartupTest, ANonUuidGuidIsUsedAndTheFileNotRewritten) {
  const std::string text = R"({"OPT-IN":"yes","Guid":"abc"})";
  WriteConf(text);
  lookups_ = {std::string("h:19000")};
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(state_.serverGUID, "abc");
  EXPECT_EQ(Conf(), text);
}

// Attribute-not-found rewrites the opt-in to "no", and the waits double from 120 to 240 seconds
// before the run gives up with 32.
TEST_F(StartupTest, TwoFailedLookupsWaitTwiceThenGiveUpWithThirtyTwo) {
  WriteConf(R"({"opt-in":"No","guid":"g"})");
  lookups_ = {attributeNotFound(), attributeNotFound()};
  EXPECT_EQ(Run(), 32);
  EXPECT_EQ(sleeper_.waits, (std::vector<long long>{120, 240}));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Attribute telemetry-server-info not found, setting opt-in information to \"no\"",
                              "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.",
                              "Unable to fetch Telemetry configuration, going to sleep for 240 seconds.",
                              "Unable to fetch Telemetry configuration, Giving up!!! Shutting down....",
                          }));
  // "No" differs from "no" in letter case, so it was rewritten once.
  EXPECT_EQ(Conf(), "{\n \"opt-in\": \"no\",\n \"guid\": \"g\"\n}");
  // Giving up happens before the RPC server ever starts.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "startRpcServer:"), 0);
}

// A plain failure carrying the same words is retried after one 120-second wait and leaves the file
// untouched.
TEST_F(StartupTest, OnlyTheAttributeNotFoundKindItselfRewritesTheOptIn) {
  WriteConf(R"({"opt-in":"yes","guid":"g"})");
  // Same text, other kind: a failure that merely carries the words does not count.
  lookups_ = {Fail("Attribute telemetry-server-info not found, ctx O=Example"), std::string("h:19000")};
  registration_ = std::string("yes");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Conf(), R"({"opt-in":"yes","guid":"g"})");
  EXPECT_EQ(sleeper_.waits, std::vector<long long>{120});
}

// The lookup first sets the opt-in to "no". The registration answer "maybe" then differs and
// replaces it, so the file ends with the later value.
TEST_F(StartupTest, OptInFollowsLookupThenRegistration) {
  WriteConf(R"({"opt-in":"yes","guid":"g"})");
  lookups_ = {attributeNotFound(), std::string("h:19000")};
  registration_ = std::string("maybe");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Conf(), "{\n \"opt-in\": \"maybe\",\n \"guid\": \"g\"\n}");
  auto lines = log_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Attribute telemetry-server-info not found, setting opt-in information to \"no\""),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Opt-in information is set to maybe"), lines.end());
}

// The stored opt-in is rewritten whenever the registration answer differs in any byte, including
// empty against "no" and a change of letter case. When the two are equal, the file keeps its
// compact original text.
TEST_F(StartupTest, ReconciliationComparesByteForByte) {
  struct Case {
    const char* name;
    std::string stored;
    std::string returned;
    bool rewritten;
  };
  const Case cases[] = {
      {"same value", "no", "no", false},
      {"empty returned while no stored", "no", "", true},
      {"letter case differs", "yes", "Yes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    const std::string text = "{\"opt-in\":\"" + c.stored + "\",\"guid\":\"g\"}";
    WriteConf(text);
    // A core file with a port keeps the default-port line out of the log, so only reconciliation
    // lines remain.
    WriteCore(R"({"Asi":{"agtport":"1"}})");
    lookups_ = {std::string("h:19000")};
    registration_ = c.returned;
    EXPECT_EQ(Run(), 0);
    if (c.rewritten) {
      EXPECT_EQ(Conf(), "{\n \"opt-in\": \"" + c.returned + "\",\n \"guid\": \"g\"\n}");
      EXPECT_EQ(log.Lines().front(), "Opt-in information is set to " + c.returned);
    } else {
      EXPECT_EQ(Conf(), text);
      EXPECT_EQ(log.Lines(), std::vector<std::string>{"Agent started Successfully"});
    }
  }
}

// Without the core file the port defaults to 8000 and a line is logged. A file that decodes but
// has no agtport leaves the port empty, with no default and no line.
TEST_F(StartupTest, CoreAgentPortDefaultsOnlyWhenTheFileFails) {
  WriteConf(R"({"opt-in":"yes","guid":"g"})");
  lookups_ = {std::string("h:19000")};
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(state_.agtPort.Get(), "8000");
  EXPECT_EQ(log_.Lines().front(), "Error while reading conf file err :open " + paths_.coreAgentConfig +
                                      ": no such file or directory, proceeding with default port");

  testing_support::LogCapture log;
  WriteCore(R"({"Asi":{}})");
  lookups_ = {std::string("h:19000")};
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(state_.agtPort.Get(), "");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Agent started Successfully"});
}

// A failed registration ends the run with 32 and logs the refusal as the last line.
TEST_F(StartupTest, RegistrationFailureEndsWithThirtyTwo) {
  WriteConf(R"({"opt-in":"yes","guid":"g"})");
  lookups_ = {std::string("h:19000")};
  registration_ = Fail("refused");
  EXPECT_EQ(Run(), 32);
  EXPECT_EQ(log_.Lines().back(), "Cannot register to telemetry server. Exiting.");
}

// A log-file failure stops the run with 1 right after client init.
TEST_F(StartupTest, LogFileFailureEndsWithOneBeforeAnythingElse) {
  steps_.openAgentLog = []() -> Result<LogOpening> { return Fail("open x: no such file or directory"); };
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(calls_, std::vector<std::string>{"initClient"});
}

// A TLS-policy failure is logged, and the run still ends with status 0 without logging anything
// else.
TEST_F(StartupTest, TlsPolicyFailureEndsWithZero) {
  steps_.applyTlsPolicy = []() -> Status { return Fail("no cipher match"); };
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Error setting environment variable, err: no cipher match"});
}

}  // namespace
}  // namespace agent
