// The whole agent in the sandbox world: a real directory server, the stub telemetry server and the stub credential
// tool, driven through start-up, registration, opt-in reconciliation and shutdown.
#include <signal.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "world/scenario.h"

namespace {

using namespace std::chrono_literals;
using world::StubReply;

class AgentWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped rather than failed outside the sandbox, so the suite can still run elsewhere.
    if (!world::InWorld()) GTEST_SKIP() << "needs root and the sandbox world: run through ctest or world.sh";
    s_ = std::make_unique<world::Scenario>();
    w_ = &s_->world();
  }
  void StartDirectory(bool withTelemetryServer = true) { s_->StartDirectory(withTelemetryServer); }
  void StartTelemetry(std::vector<StubReply> script = {}) {
    s_->StartTelemetry(std::move(script));
    // stub_ is valid only after StartTelemetry; tests that never call it must not touch stub_.
    stub_ = &s_->telemetry();
  }
  std::vector<std::string> Lines() const { return s_->Lines(); }
  bool HasLine(const std::string& line) const { return s_->HasLine(line); }

  std::unique_ptr<world::Scenario> s_;
  world::World* w_ = nullptr;
  world::StubTelemetry* stub_ = nullptr;
};

TEST_F(AgentWorldTest, DiscoversRegistersOverMutualTlsAndShutsDownOnSigint) {
  StartDirectory();
  StartTelemetry({StubReply::Ok(R"({"opt-in":"yes"})")});
  auto agent = w_->StartAgent();
  ASSERT_TRUE(w_->WaitForLog("Agent started Successfully")) << w_->Log() << agent.Stderr();

  auto reqs = stub_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/telemetry/register");
  // Compact JSON in the order name, host, guid, with the port defaulted to 8000.
  EXPECT_EQ(reqs[0].body, R"({"name":"fs1.test","host":"fs1.test:8000","guid":"g-1"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The stub saw the agent's client certificate, which shows that registration used mutual TLS.
  EXPECT_EQ(reqs[0].clientCommonName, "fs1.test");

  for (const char* line : {"ldap admin bind succeeded", "Telemetry server cn=tel1,o=Example",
                           "Telemetry server 127.0.0.1", "Telemetry server 127.0.0.1:19000",
                           "Starting secure RPC server on port 65302",
                           "Registered agent with telemetry server : {Name:fs1.test Host:fs1.test:8000 GUID:g-1}"}) {
    EXPECT_TRUE(HasLine(line)) << line << "\n" << w_->Log();
  }
  // The HTTPS client's lines came before the log file was open.
  EXPECT_NE(agent.Stderr().find("qax server dns name from cert is fs1.test"), std::string::npos) << agent.Stderr();
  // Same opt-in as stored: nothing rewritten.
  EXPECT_EQ(w_->Read(w_->paths().agentConfig), "{\n \"opt-in\": \"yes\",\n \"guid\": \"g-1\"\n}");

  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(10s), 0);
  EXPECT_EQ(Lines().back(), "Shutting down Telemetry agent");
}

TEST_F(AgentWorldTest, TheTelemetryServersOptInReplacesTheStoredOne) {
  StartDirectory();
  StartTelemetry({StubReply::Ok(R"({"opt-in":"no"})")});
  auto agent = w_->StartAgent();
  ASSERT_TRUE(w_->WaitForLog("Agent started Successfully")) << w_->Log();
  EXPECT_TRUE(HasLine("Opt-in information is set to no"));
  // The server's "no" replaces the stored "yes" while the GUID stays "g-1".
  EXPECT_EQ(w_->Read(w_->paths().agentConfig), "{\n \"opt-in\": \"no\",\n \"guid\": \"g-1\"\n}");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

TEST_F(AgentWorldTest, CoreAgentPortFromItsFileOrTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string host;
    bool defaultLine;
  };
  // A file without a port yields an empty port after the colon and no default-port line; only a
  // missing file falls back to 8000.
  const Case cases[] = {
      {"file missing", std::nullopt, "fs1.test:8000", true},
      {"file without a port", "{\"Asi\":{}}", "fs1.test:", false},
      {"port 9000", "{\"asi\":{\"AgtPort\":\"9000\"}}", "fs1.test:9000", false},
  };
  StartDirectory();
  StartTelemetry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run starts with no log file, so WaitForLog and the default-line check see only that
    // run's lines.
    w_->Remove(w_->paths().logFile);
    if (c.file) {
      w_->Write(w_->paths().coreAgentConfig, *c.file);
    } else {
      w_->Remove(w_->paths().coreAgentConfig);
    }
    // Counting before each start checks that exactly one registration request belongs to this run.
    size_t before = stub_->RequestCount();
    auto agent = w_->StartAgent();
    ASSERT_TRUE(w_->WaitForLog("Agent started Successfully")) << w_->Log();
    ASSERT_EQ(stub_->RequestCount(), before + 1);
    EXPECT_NE(stub_->Requests().back().body.find("\"host\":\"" + c.host + "\""), std::string::npos);
    EXPECT_EQ(w_->Log().find("proceeding with default port") != std::string::npos, c.defaultLine) << w_->Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0);
  }
}

TEST_F(AgentWorldTest, RefusedRegistrationEndsWithThirtyTwo) {
  StartDirectory();
  StartTelemetry({StubReply::Status(500)});
  auto agent = w_->StartAgent();
  // A 500 ends the agent with 32 after a single request, so registration is not retried.
  EXPECT_EQ(agent.Wait(60s), 32);
  auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "Cannot register to telemetry server. Exiting.");
  EXPECT_EQ(lines[lines.size() - 2],
            "Telemetry responded with error while registering agent fs1.test: status code = 500, error = status 500");
  EXPECT_EQ(stub_->RequestCount(), 1u);
}

TEST_F(AgentWorldTest, FullDiskWhileStoringTheGuidKeepsTheFileAndEndsWithOne) {
  // A configuration directory too small for a second copy of the file: the write of the new GUID fails.
  const std::string dir = "/etc/opt/brivak/telemetry/config";
  ASSERT_EQ(::mount("full", dir.c_str(), "tmpfs", 0, "size=4k"), 0);
  // About 3,000 bytes fit once in the 4 KiB mount but not twice, so writing the file with the new
  // GUID fails while the original stays.
  const std::string original = "{\"opt-in\": \"yes\", \"pad\": \"" + std::string(3000, 'x') + "\"}";
  w_->Write(w_->paths().agentConfig, original);
  auto agent = w_->StartAgent();
  EXPECT_EQ(agent.Wait(30s), 1);
  auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Error in writing the conf file");
  EXPECT_EQ(lines.back(), "Error in setting the GUID, exiting...");
  EXPECT_EQ(w_->Read(w_->paths().agentConfig), original);
  ::umount2(dir.c_str(), MNT_DETACH);
}

// The only test that waits the lookup's real 120 + 240 seconds.
TEST_F(AgentWorldTest, NoTelemetryServerAnywhereStoresNoOnceAndGivesUpAfterTwoWaits) {
  StartDirectory(/*withTelemetryServer=*/false);
  auto started = std::chrono::steady_clock::now();
  auto agent = w_->StartAgent();
  EXPECT_EQ(agent.Wait(420s), 32);
  // At least 360 seconds, the two waits of 120 and 240 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 360s);
  auto lines = Lines();
  auto count = [&](const std::string& l) { return std::count(lines.begin(), lines.end(), l); };
  // The lookup fails twice (the ctx line appears twice), yet "no" is stored only once.
  EXPECT_EQ(count("Attribute telemetry-server-info not found, setting opt-in information to \"no\""), 1);
  EXPECT_EQ(count("Attribute telemetry-server-info not found, ctx O=Example"), 2);
  std::vector<std::string> tail(lines.end() - 3, lines.end());
  // Giving up is the last line, and the exit code is 32.
  EXPECT_EQ(tail[2], "Unable to fetch Telemetry configuration, Giving up!!! Shutting down....");
  EXPECT_EQ(count("Unable to fetch Telemetry configuration, going to sleep for 120 seconds."), 1);
  EXPECT_EQ(count("Unable to fetch Telemetry configuration, going to sleep for 240 seconds."), 1);
  EXPECT_EQ(w_->Read(w_->paths().agentConfig), "{\n \"opt-in\": \"no\",\n \"guid\": \"g-1\"\n}");
}

}  // namespace
