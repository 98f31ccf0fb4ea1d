/*
 * Tests GetUserNamePwd against a scripted credential tool that records each run's arguments and
 * input. The tool runs with "username" and, only when that yields a non-empty name, again with
 * "password". The values lose tabs and line feeds only, and failures come back as error text such
 * as "exit status 1" or "fork/exec <path>: …". None of these paths writes to the log. The last
 * test checks that a Secret holds no bytes once it is moved from or wiped.
 */
#include "discovery/credentials.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "world/credential_tool.h"

namespace agent::discovery {
namespace {

using world::CredentialTool;
using world::CredentialToolOptions;

using Args = std::vector<std::vector<std::string>>;

// Gives the arguments of each recorded run in order, so a test can see which runs happened.
Args argsOf(const CredentialTool& tool) {
  Args out;
  for (const auto& r : tool.Runs()) out.push_back(r.args);
  return out;
}

TEST(GetUserNamePwdTest, ValuesLoseLineFeedsAndTabsOnly) {
  struct Case {
    std::string name;
    std::string userOut, passwordOut;
    std::string user, password;
    Args runs;
  };
  const Args both = {{"username"}, {"password"}};
  // E.g. "\tcn=a b\n,o=E\r\n" becomes "cn=a b,o=E\r"; a name of "\n\n" is non-empty when checked,
  // so the password run still happens, and the name then cleans to "".
  const std::vector<Case> cases = {
      {"trailing line feeds", "cn=proxy,o=Example\n", "s3cret\n", "cn=proxy,o=Example", "s3cret", both},
      {"tabs and line feeds anywhere; carriage returns and blanks stay", "\tcn=a b\n,o=E\r\n", "p\ta\ns\rs ",
       "cn=a b,o=E\r", "pas\rs ", both},
      {"empty password", "cn=proxy,o=Example", "", "cn=proxy,o=Example", "", both},
      {"empty user name: the tool is not run again", "", "s3cret", "", "", {{"username"}}},
      {"a user name of line feeds only is not empty until cleaned", "\n\n", "s3cret", "", "s3cret", both},
  };
  testing_support::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so the tool and its run records never mix between cases.
    std::string sub = dir.path() + "/" + std::to_string(n++);
    CredentialTool tool(sub + "/tool", sub + "/runs",
                        CredentialToolOptions{.userName = c.userOut, .password = c.passwordOut});
    // Collects the log while this case runs; nothing may be logged.
    testing_support::LogCapture log;
    auto got = GetUserNamePwd(tool.path());
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->userName, c.user);
    EXPECT_EQ(got->password.Reveal(), c.password);
    EXPECT_EQ(argsOf(tool), c.runs);
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(GetUserNamePwdTest, EveryRunGetsTheFixedInputAndThenItsEnd) {
  testing_support::TempDir dir;
  CredentialTool tool(dir.path() + "/tool", dir.path() + "/runs");
  ASSERT_TRUE(GetUserNamePwd(tool.path()));
  auto runs = tool.Runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs) {
    EXPECT_EQ(r.input, AGENT_CREDENTIAL_TOOL_INPUT);
    // Every run receives the same fixed input, 12 bytes long.
    EXPECT_EQ(r.input.size(), 12u);
  }
}

TEST(GetUserNamePwdTest, ToolThatLeavesItsInputUnreadStillServes) {
  testing_support::TempDir dir;
  CredentialTool tool(dir.path() + "/tool", dir.path() + "/runs",
                      CredentialToolOptions{.userName = "u\n", .password = "p\n", .readsInput = false});
  auto got = GetUserNamePwd(tool.path());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->userName, "u");
  EXPECT_EQ(got->password.Reveal(), "p");
}

TEST(GetUserNamePwdTest, ToolFailuresAreReturned) {
  struct Case {
    std::string name;
    CredentialToolOptions options;
    std::string error;
    Args runs;
  };
  // A status of "KILL" makes the tool die by signal, reported as "signal: killed"; a failed
  // username run stops before the password run.
  const std::vector<Case> cases = {
      {"user name run fails", {.userNameStatus = "1"}, "exit status 1", {{"username"}}},
      {"password run fails", {.passwordStatus = "3"}, "exit status 3", {{"username"}, {"password"}}},
      {"killed", {.passwordStatus = "KILL"}, "signal: killed", {{"username"}, {"password"}}},
  };
  testing_support::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sub = dir.path() + "/" + std::to_string(n++);
    CredentialTool tool(sub + "/tool", sub + "/runs", c.options);
    testing_support::LogCapture log;
    auto got = GetUserNamePwd(tool.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.error);
    EXPECT_EQ(argsOf(tool), c.runs);
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(GetUserNamePwdTest, ToolThatCannotStart) {
  testing_support::TempDir dir;
  auto missing = GetUserNamePwd(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "fork/exec " + dir.path() + "/none: no such file or directory");
  // Mode 0644 has no execute bit, so starting it fails with permission denied.
  std::string plain = dir.Write("plain", "#!/bin/sh\necho user\n", 0644);
  auto notExecutable = GetUserNamePwd(plain);
  ASSERT_FALSE(notExecutable);
  EXPECT_EQ(notExecutable.error().text, "fork/exec " + plain + ": permission denied");
}

TEST(SecretTest, MovingAndWipingLeaveNoBytesBehind) {
  Secret a;
  a.Append("short");
  // The test relies on this pointer still addressing memory owned by a after the move, and expects
  // its five bytes to be zero there.
  const char* inline_ = a.Reveal().data();
  Secret b = std::move(a);
  EXPECT_EQ(b.Reveal(), "short");
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(std::string(inline_, 5), std::string(5, '\0'));
  b.Wipe();
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace agent::discovery
