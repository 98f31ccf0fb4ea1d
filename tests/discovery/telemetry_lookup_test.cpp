// The lookup's pure parts and the steps before any connection; the searches themselves are exercised against a
// real directory server in directory_world_test.cpp.
#include "discovery/telemetry_lookup.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "world/credential_tool.h"

namespace agent::discovery {
namespace {

using namespace std::string_literals;

// Each case pairs a raw address value with what NwAddressHost returns: nullopt means the value is
// not accepted at all, while an empty string means it is accepted but names no host.
TEST(NwAddressHostTest, HostOfAnAddressValue) {
  struct Case {
    std::string value;
    std::optional<std::string> host;
  };
  // The cases show several rules. The "13#ldap" prefix matches case-sensitively and only at the
  // very start. The "//" after "ldap:" is optional. The last path segment gives the host, and a
  // trailing ":port" is dropped. NUL bytes are skipped wherever they occur: the pieces are
  // std::string literals (the s suffix) so that the NULs stay in the value.
  const std::vector<Case> cases = {
      {"13#ldap://198.51.100.7:636", "198.51.100.7"},
      {"13#ldap:198.51.100.7", "198.51.100.7"},
      {"13#ldap://a/b/198.51.100.7:636", "198.51.100.7"},
      {"\0"s
       "13#ld\0ap://198.51.100.7:6\0"s
       "36\0"s,
       "198.51.100.7"},
      {"13#ldap://", ""},
      {"13#ldap:", ""},
      {"13#LDAP://198.51.100.7:636", std::nullopt},
      {" 13#ldap://198.51.100.7:636", std::nullopt},
      {"12#ip:198.51.100.7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(NwAddressHost(c.value), c.host);
  }
}

// The error keeps its own kind, so a caller can tell a missing attribute apart from other failures
// with Is. Its text names the attribute before the context.
TEST(AttributeNotFoundErrorTest, HasItsOwnKindAndText) {
  Error e = AttributeNotFoundError{.ctx = "O=Example", .attribute = "telemetry-server-info"}.ToError();
  EXPECT_TRUE(e.Is(ErrorKind::kAttributeNotFound));
  EXPECT_EQ(e.text, "Attribute telemetry-server-info not found, ctx O=Example");
}

// DiscoverTelemetry up to the connection attempt needs no directory server.
class DiscoverBeforeConnectingTest : public ::testing::Test {
 protected:
  // SetUp writes a usable configuration and points every path into the temporary directory. caDir
  // ends in "/" because file names are appended to it directly. Each test then spoils one piece to
  // see where DiscoverTelemetry stops.
  void SetUp() override {
    testing_support::WriteFile(dir_.MkDir("conf") + "/qel.conf",
                               "qel.server-name=fs1.test\nqel.server-context=OU=Sales.O=Example\n"
                               "base.tree-name=MAINTREE\n");
    paths_.qelConf = dir_.path() + "/conf/qel.conf";
    paths_.credentialTool = dir_.path() + "/tool";
    paths_.caDir = dir_.MkDir("certs") + "/";
    paths_.serverCert = dir_.path() + "/servercert.pem";
  }
  testing_support::TempDir dir_;
  Paths paths_;
};

// The tool object is created before the call so that any run would be recorded. A missing
// configuration file must fail with its open error before the tool runs and before anything is
// logged.
TEST_F(DiscoverBeforeConnectingTest, ConfigurationFailureStopsBeforeTheTool) {
  world::CredentialTool tool(paths_.credentialTool, dir_.path() + "/runs");
  paths_.qelConf = dir_.path() + "/none";
  testing_support::LogCapture log;
  auto got = DiscoverTelemetry(paths_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "open " + paths_.qelConf + ": no such file or directory");
  EXPECT_TRUE(tool.Runs().empty());
  EXPECT_TRUE(log.Lines().empty());
}

// The run counts show the order: the user name is fetched first (one run), the password second
// (two runs). A nonzero exit returns the status text without a log line. An empty answer is
// reported and logged as incomplete credentials. No case gets as far as a connection.
TEST_F(DiscoverBeforeConnectingTest, CredentialFailuresTryNoConnection) {
  struct Case {
    std::string name;
    world::CredentialToolOptions tool;
    std::string error;
    std::vector<std::string> log;
    size_t runs;
  };
  const std::vector<Case> cases = {
      {"tool fails for the user name", {.userNameStatus = "1"}, "exit status 1", {}, 1},
      {"tool fails for the password", {.passwordStatus = "1"}, "exit status 1", {}, 2},
      {"tool prints nothing for the user name",
       {.userName = ""},
       "Incomplete ldap creds provided",
       {"Error getting ldap connection  Incomplete ldap creds provided"},
       1},
      {"tool prints nothing for the password",
       {.password = ""},
       "Incomplete ldap creds provided",
       {"Error getting ldap connection  Incomplete ldap creds provided"},
       2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered runs directory, so run counts do not carry over from the
    // previous case.
    world::CredentialTool tool(paths_.credentialTool, dir_.path() + "/runs" + std::to_string(n++), c.tool);
    testing_support::LogCapture log;
    auto got = DiscoverTelemetry(paths_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.error);
    EXPECT_EQ(log.Lines(), c.log);
    EXPECT_EQ(tool.Runs().size(), c.runs);
  }
}

}  // namespace
}  // namespace agent::discovery
