/*
 * Drives the agent's Handler against a temporary directory laid out by Paths::Under, a fixed clock
 * and an in-memory AgentState. Each test checks the reply's error flag, code, message and HTTP
 * status, the files left on disk, and the lines written to the log file. The fixture builds the
 * handler with a registration callback that records each call as "address port" and returns
 * registration_. A test therefore steers the registration outcome by assigning that field before
 * the call. LogLines reads paths_.logFile back with each line's 20-byte stamp cut off.
 */
#include "agent/handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testing_support::TempDir;

// Returns the same wall time and monotonic reading on every call, so any timestamp the handler
// builds is repeatable.
class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::from_time_t(1741079472); }
  std::chrono::nanoseconds SinceStart() override { return std::chrono::nanoseconds(42000123456); }
};

class HandlerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not initializer order. dir_ must exist before paths_
  // is derived from its path. handler_, declared last, receives paths_, state_ and clock_ only
  // after they are built.
  HandlerTest()
      : paths_(Paths::Under(dir_.path())),
        handler_(paths_, state_, clock_, [this](const std::string& a, const std::string& p) -> Result<std::string> {
          registrations_.push_back(a + " " + p);
          return registration_;
        }) {
    // The data directory and the log file's parent directory must exist before any handler call;
    // the parent is found by cutting the log path at its last slash.
    dir_.MkDir(rel(paths_.dataDir));
    dir_.MkDir(rel(paths_.logFile.substr(0, paths_.logFile.rfind('/'))));
    state_.serverGUID = "g-1";
    state_.telemetryServerAddr = "198.51.100.7:19000";
  }
  // Turns an absolute path under the temporary directory into the relative form TempDir expects,
  // by dropping the directory and the slash after it; p must start with that directory.
  std::string rel(const std::string& p) const { return p.substr(dir_.path().size() + 1); }
  // The name is appended directly because the data directory ends with a slash, which the
  // existence checks below also rely on.
  void Data(const std::string& name, const std::string& content) { dir_.Write(rel(paths_.dataDir) + name, content); }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    std::string text = testing_support::ReadFile(paths_.logFile);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // Every line is taken to end in a line feed and to start with a 20-byte stamp; the stamp is
      // skipped and the feed left out.
      out.push_back(text.substr(pos + 20, nl - pos - 20));
      pos = nl + 1;
    }
    return out;
  }

  TempDir dir_;
  Paths paths_;
  AgentState state_;
  FakeClock clock_;
  std::vector<std::string> registrations_;
  // Starts as success; a case assigns Fail(...) here to make the next registration fail.
  Result<std::string> registration_ = std::string("yes");
  Handler handler_;
};

void ExpectReply(const RPCResp& r, bool err, const std::string& code, const std::string& msg, std::int64_t http) {
  EXPECT_EQ(r.Err, err);
  EXPECT_EQ(r.HttpErrorCode, code);
  EXPECT_EQ(r.HttpErrorMessage, msg);
  EXPECT_EQ(r.HttpRespCode, http);
}

// With the data directory present but empty, the call succeeds with status 200, sends no JSON and
// logs exactly one line.
TEST_F(HandlerTest, TelemetryWithAnEmptyDirectoryRepliesSuccessWithoutDocument) {
  RPCResp r;
  ASSERT_TRUE(handler_.GetTelemetryHandler({}, r));
  ExpectReply(r, false, "", "", 200);
  EXPECT_TRUE(r.JsonBytes.empty());
  EXPECT_EQ(LogLines(), std::vector<std::string>{"No telemetry file available"});
}

TEST_F(HandlerTest, TelemetryHandsOverTheDocumentAndDeletesTheFiles) {
  Data("a.json", R"({"QAXService":"svc","timestamp":1})");
  RPCResp r;
  ASSERT_TRUE(handler_.GetTelemetryHandler({}, r));
  ExpectReply(r, false, "", "", 200);
  EXPECT_NE(r.JsonBytes.find("\"ServerGUID\": \"g-1\""), std::string::npos) << r.JsonBytes;
  EXPECT_NE(r.JsonBytes.find("\"QAXService\": \"svc\""), std::string::npos) << r.JsonBytes;
  EXPECT_FALSE(std::filesystem::exists(paths_.dataDir + "a.json"));
}

// A missing server GUID yields a 500 reply while the call itself still succeeds, and the data file
// stays for a later request.
TEST_F(HandlerTest, TelemetryWithoutServerGuidRepliesInternalErrorAndKeepsTheFiles) {
  state_.serverGUID.clear();
  Data("a.json", "{}");
  RPCResp r;
  ASSERT_TRUE(handler_.GetTelemetryHandler({}, r));
  ExpectReply(r, true, "ErrInternalError", "Error in processing json", 500);
  EXPECT_TRUE(std::filesystem::exists(paths_.dataDir + "a.json"));
}

// Only a listing failure makes the call itself fail: the returned error carries the open text, and
// the reply still gets the 500 fields.
TEST_F(HandlerTest, TelemetryWithoutDataDirectoryFailsWithTheOpenText) {
  std::filesystem::remove_all(paths_.dataDir);
  RPCResp r;
  auto s = handler_.GetTelemetryHandler({}, r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "open " + paths_.dataDir + ": no such file or directory");
  ExpectReply(r, true, "ErrInternalError", "Error in reading the direcotry or no json file found", 500);
}

TEST_F(HandlerTest, OptInStoresAnyTextAndKeepsTheGuid) {
  for (std::string value : {"no", "", "Yes please <&>"}) {
    SCOPED_TRACE(value);
    dir_.Write(rel(paths_.agentConfig), R"({"opt-in":"x","guid":"g-9","other":1})");
    RPCResp r;
    ASSERT_TRUE(handler_.TelemetryOptInHandler({value}, r));
    ExpectReply(r, false, "", "", 200);
    TelemetryConf stored;
    ASSERT_TRUE(DecodeTelemetryConf(testing_support::ReadFile(paths_.agentConfig), stored));
    EXPECT_EQ(stored.OptIn, value);
    EXPECT_EQ(stored.GUID, "g-9");
  }
  // Only the first call's line is checked; the received value is logged between braces.
  EXPECT_EQ(LogLines().front(), "Received the OptIn change request : {no}");
}

TEST_F(HandlerTest, OptInFailuresReplyWithTheirCodes) {
  RPCResp r;
  ASSERT_TRUE(handler_.TelemetryOptInHandler({"no"}, r));
  ExpectReply(r, true, "ErrOpeningTelConf", "Error while reading the telemetry conf file", 500);
  EXPECT_FALSE(std::filesystem::exists(paths_.agentConfig));

  dir_.Write(rel(paths_.agentConfig), R"({"guid":"g-3","opt-in":7})");
  ASSERT_TRUE(handler_.TelemetryOptInHandler({"no"}, r));
  ExpectReply(r, true, "ErrUnmarshallingFailed", "Error in Unmarshalling the telemety conf", 500);
  // The opt-in member holds a number, so decoding fails; the logged data still shows the GUID,
  // which precedes the bad member, with OptIn empty.
  EXPECT_EQ(LogLines().back(), "Error in Unmarshalling the telemety conf, data : {OptIn: GUID:g-3}");
  // Index 1 because each call logs its request line before the reading error.
  EXPECT_EQ(LogLines()[1], "Error while reading the telemetry conf file, err : open " + paths_.agentConfig +
                               ": no such file or directory");
}

TEST_F(HandlerTest, PortChangeRegistersOnceAndStoresThePortWhateverTheOutcome) {
  struct Case {
    const char* name;
    std::string stored;
    std::string sent;
    Result<std::string> outcome;
    std::vector<std::string> registrations;
    std::string after;
  };
  // Registration runs only when a port is stored and differs from the one sent. For example,
  // stored 8000 and sent 9000 passes the server address and 9000 to the callback, and leaves 9000
  // stored even when the callback returns Fail. With nothing stored, neither happens and the port
  // stays empty.
  const Case cases[] = {
      {"same port", "8000", "8000", std::string("yes"), {}, "8000"},
      {"new port", "8000", "9000", std::string("yes"), {"198.51.100.7:19000 9000"}, "9000"},
      {"new port, registration fails", "8000", "9000", Fail("down"), {"198.51.100.7:19000 9000"}, "9000"},
      {"nothing stored yet", "", "9000", std::string("yes"), {}, ""},
      {"empty new port", "8000", "", std::string("yes"), {"198.51.100.7:19000 "}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registrations_.clear();
    registration_ = c.outcome;
    state_.agtPort.Set(c.stored);
    RPCResp r;
    ASSERT_TRUE(handler_.UpdateAgentConfig(AgtCisInfo{{c.sent}}, r));
    // Port updates reply with HTTP code 0, not 200.
    ExpectReply(r, false, "", "", 0);
    EXPECT_EQ(registrations_, c.registrations);
    EXPECT_EQ(state_.agtPort.Get(), c.after);
  }
  // The last case logs the received config with its empty port.
  EXPECT_EQ(LogLines().back(), "agent config - {Asi:{AgtPort:}}");
}

}  // namespace
}  // namespace agent
