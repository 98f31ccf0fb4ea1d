// The real agent binary in the sandbox world: configuration, log and lifecycle.
#include <signal.h>

#include <gtest/gtest.h>

#include "world/world.h"

namespace {

using world::World;
using namespace std::chrono_literals;

// With no agent configuration, the agent's last two log lines report both reads failing, in this
// order; the exit code is 1 and no file is created.
TEST(AgentProcessTest, AbsentConfigurationEndsWithOneAndCreatesNothing) {
  WORLD_REQUIRED();
  World w;
  w.Remove(w.paths().agentConfig);
  auto agent = w.StartAgent();
  ASSERT_EQ(agent.Wait(), 1);
  const std::string path = w.paths().agentConfig;
  auto lines = world::LogLines(w.Log());
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{
                "Error in reading the telemetry conf file, err : open " + path + ": no such file or directory",
                "Error in reading Server GUID from conf file, err : open " + path + ": no such file or directory"}));
  EXPECT_FALSE(w.Exists(path));
}

TEST(AgentProcessTest, MissingLogDirectoryWritesTheStandardErrorLineAndEndsWithOne) {
  WORLD_REQUIRED();
  World w;
  w.LayoutServer();
  // Removing the log directory makes opening the log file fail, so the complaint can only appear
  // on standard error.
  w.Remove("/var/opt/brivak/log");
  auto agent = w.StartAgent();
  ASSERT_EQ(agent.Wait(), 1);
  EXPECT_NE(agent.Stderr().find("Failed to open log file. open /var/opt/brivak/log/telemetry/agent.log: no such "
                                "file or directory\n"),
            std::string::npos)
      << agent.Stderr();
}

TEST(AgentProcessTest, FileWithOnlyOptInGetsAGuidInFourLines) {
  WORLD_REQUIRED();
  World w;
  // The stored file gains a 36-character GUID. Its size is checked against the same text with an
  // empty GUID, plus 36.
  w.LayoutServer("{\"opt-in\": \"yes\"}");
  auto agent = w.StartAgent();
  ASSERT_TRUE(w.WaitForLog("Unable to fetch Telemetry configuration, going to sleep for 120 seconds."));
  std::string conf = w.Read(w.paths().agentConfig);
  ASSERT_EQ(conf.size(), std::string("{\n \"opt-in\": \"yes\",\n \"guid\": \"\"\n}").size() + 36) << conf;
  EXPECT_EQ(conf.substr(0, 30), "{\n \"opt-in\": \"yes\",\n \"guid\": \"");
  // The GUID starts at index 30. In the canonical 8-4-4-4-12 form, index 14 is the version digit,
  // which is '4' for a random UUID.
  EXPECT_EQ(conf[30 + 14], '4');
  EXPECT_EQ(conf.substr(conf.size() - 3), "\"\n}");
}

TEST(AgentProcessTest, NonUuidGuidIsUsedAndTheFileStaysAsItWas) {
  WORLD_REQUIRED();
  World w;
  // The keys differ in letter case and the GUID is not a UUID, yet the file is left byte for byte
  // as it was.
  const std::string text = "{\"OPT-IN\":\"no\",\"Guid\":\"abc\"}";
  w.LayoutServer(text);
  auto agent = w.StartAgent();
  ASSERT_TRUE(w.WaitForLog("going to sleep for 120 seconds."));
  EXPECT_EQ(w.Read(w.paths().agentConfig), text);
}

TEST(AgentProcessTest, SigtermBeforeTheWaitEndsTheProcessAtOnceWithoutTheShutdownLine) {
  WORLD_REQUIRED();
  World w;
  w.LayoutServer();
  auto agent = w.StartAgent();
  ASSERT_TRUE(w.WaitForLog("going to sleep for 120 seconds."));
  agent.Signal(SIGTERM);
  // The process ends by the signal, reported as 128 + SIGTERM, within five seconds.
  EXPECT_EQ(agent.Wait(5s), 128 + SIGTERM);
  EXPECT_EQ(w.Log().find("Shutting down Telemetry agent"), std::string::npos);
}

}  // namespace
