/*
 * Tests reading the server's identity from qel.conf. GetServerCxt collects server name, context
 * and tree name into the name and an FDN of the form .CN=name.context.T=tree. GetFdnLdapFormat and
 * SplitFDN turn such an FDN into LDAP components, and GetServerName picks out only the name. Each
 * case writes the file into a temporary directory and compares values or exact error text.
 * GetServerCxt returns file errors unlogged, while GetServerName logs them and returns the empty
 * name.
 */
#include "discovery/server_identity.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::discovery {
namespace {

constexpr char kMissing[] =
    "Failed to get server FDN from qel.conf, unable to find server-name, server-context, and tree-name (one or more)";
const std::string kExample = "qel.server-name=FS1\nqel.server-context=OU=Sales.O=Example\nbase.tree-name=MAINTREE\n";
// A 65535-byte line plus its line feed is still read; one byte more gives the too-long error, with
// or without a line feed.
const std::string kLongest(65535, 'x');
const std::string kTooLong(65536, 'x');

TEST(GetServerCxtTest, ReadsNameAndBuildsTheFdn) {
  struct Case {
    std::string name;
    std::string file;
    std::string serverName;  // with the FDN, when it succeeds
    std::string fdn;
    std::string error;  // otherwise
  };
  // GetServerCxt reads every line, so the last matching line wins; the key may sit anywhere in the
  // line, the value is what follows the first equals sign, and for the name it ends at the next
  // one.
  const std::vector<Case> cases = {
      {"worked example", kExample, "FS1", ".CN=FS1.OU=Sales.O=Example.T=MAINTREE.", ""},
      {"name stops at its second equals sign, context keeps them",
       "qel.server-name=FS1=X\nqel.server-context=OU=A=B.O=C\nbase.tree-name=T\n", "FS1", ".CN=FS1.OU=A=B.O=C.T=T.",
       ""},
      {"blanks after the equals sign stay, blanks before it do not reach the value",
       "qel.server-name = FS1\nqel.server-context=O=E\nbase.tree-name=T\n", " FS1", ".CN= FS1.O=E.T=T.", ""},
      {"windows line ends",
       "qel.server-name=FS1\r\nqel.server-context=OU=Sales.O=Example\r\nbase.tree-name=MAINTREE\r\n", "FS1",
       ".CN=FS1.OU=Sales.O=Example.T=MAINTREE.", ""},
      {"a carriage return inside a line stays", "qel.server-name=F\rS1\nqel.server-context=O=E\nbase.tree-name=T",
       "F\rS1", ".CN=F\rS1.O=E.T=T.", ""},
      {"last line without line feed", "qel.server-name=FS1\nqel.server-context=O=E\nbase.tree-name=T", "FS1",
       ".CN=FS1.O=E.T=T.", ""},
      {"a commented-out line after the real one wins", kExample + "# qel.server-name=OLD\n", "OLD",
       ".CN=OLD.OU=Sales.O=Example.T=MAINTREE.", ""},
      {"the key may stand anywhere in the line", "xqel.server-name.y=FS1\nqel.server-context=O=E\nbase.tree-name=T\n",
       "FS1", ".CN=FS1.O=E.T=T.", ""},
      {"a line without equals sign changes nothing", kExample + "qel.server-name FS9\n", "FS1",
       ".CN=FS1.OU=Sales.O=Example.T=MAINTREE.", ""},
      {"one line can satisfy several keys", "base.tree-name=T qel.server-name\nqel.server-context=O=E\n",
       "T qel.server-name", ".CN=T qel.server-name.O=E.T=T qel.server-name.", ""},
      {"a line of 65535 bytes is read whole", kLongest + "\n" + kExample, "FS1",
       ".CN=FS1.OU=Sales.O=Example.T=MAINTREE.", ""},
      {"a later empty name empties it again", kExample + "qel.server-name=\n", "", "", kMissing},
      {"missing tree", "qel.server-name=FS1\nqel.server-context=O=E\n", "", "", kMissing},
      {"empty context", "qel.server-name=FS1\nqel.server-context=\nbase.tree-name=T\n", "", "", kMissing},
      {"empty file", "", "", "", kMissing},
      {"a line of 65536 bytes ends the reading", kExample + kTooLong + "\n", "", "", "bufio.Scanner: token too long"},
      {"also without its line feed", kExample + kTooLong, "", "", "bufio.Scanner: token too long"},
  };
  // Worked case: base.tree-name=T qel.server-name contains both keys, so it gives tree and name T
  // qel.server-name and the FDN .CN=T qel.server-name.O=E.T=T qel.server-name.
  testing_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetServerCxt(dir.Write("qel.conf", c.file));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->serverName, c.serverName);
      EXPECT_EQ(got->fdn, c.fdn);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(GetServerCxtTest, FileFailuresAreReturnedUnlogged) {
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  // Neither failure is logged here; the caller gets the open or read error text.
  auto missing = GetServerCxt(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + dir.path() + "/none: no such file or directory");
  auto directory = GetServerCxt(dir.MkDir("conf"));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "read " + dir.path() + "/conf: is a directory");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(FdnTest, LdapFormatOfFdns) {
  struct Case {
    std::string fdn;
    std::string ldap;
  };
  // Worked cases: an escaped dot stays inside OU=R\.D, a doubled backslash escapes itself so the
  // dot after it splits, an empty component leaves a trailing comma, a comma inside a component
  // passes through, and without the final dot only CN=FS1 remains.
  const std::vector<Case> cases = {
      {".CN=FS1.OU=Sales.O=Example.T=MAINTREE.", "CN=FS1,OU=Sales,O=Example"},
      {R"(.CN=FS1.OU=R\.D.O=Example.T=MAINTREE.)", R"(CN=FS1,OU=R\.D,O=Example)"},
      {R"(.CN=FS1.OU=Lab\\.O=Example.T=MAINTREE.)", R"(CN=FS1,OU=Lab\\,O=Example)"},
      {".CN=FS1.O=Example..T=MAINTREE.", "CN=FS1,O=Example,"},
      {".CN=FS1.", "CN=FS1"},
      {".CN=FS1.O=Example.T=MAINTREE", "CN=FS1"},
      {".CN=A,B.O=C.T=X.", "CN=A,B,O=C"},
      {".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fdn);
    auto got = GetFdnLdapFormat(c.fdn);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.ldap);
  }
  // A lone dot gives the empty DN, while the empty string is an error.
  auto empty = GetFdnLdapFormat("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "FDN is empty");
}

TEST(FdnTest, SplitKeepsEmptyComponentsAndDropsTheTree) {
  EXPECT_EQ(SplitFDN(".CN=FS1.OU=Sales.O=Example.T=MAINTREE."),
            (std::vector<std::string>{"CN=FS1", "OU=Sales", "O=Example"}));
  // Worked split: ..CN=FS1..T=X. gives an empty first component, CN=FS1 and another empty one, and
  // nothing from T=X.
  EXPECT_EQ(SplitFDN("..CN=FS1..T=X."), (std::vector<std::string>{"", "CN=FS1", ""}));
  EXPECT_EQ(SplitFDN(""), std::vector<std::string>{});
}

TEST(GetServerNameTest, FirstLineWithServerNameAndEqualsSign) {
  struct Case {
    std::string name;
    std::string file;
    std::string want;
    std::string logged;  // the line logged, if any
  };
  // GetServerName stops at the first line holding server-name and an equals sign, so a
  // commented-out line before it wins and a too-long line after it is never read; the value ends
  // at the next equals sign.
  const std::vector<Case> cases = {
      {"worked example", kExample, "FS1", ""},
      {"a commented-out line before the real one wins", "#qel.server-name=OLD\n" + kExample, "OLD", ""},
      {"the shorter key matches too", "my.server-name.x=A=B\n" + kExample, "A", ""},
      {"a line without equals sign is passed over", "qel.server-name FS9\n" + kExample, "FS1", ""},
      {"a line ending after its equals sign gives the empty name", "qel.server-name=\n" + kExample, "", ""},
      {"no such line", "qel.server-context=O=E\n", "", ""},
      {"an over-long line after the match is never read", kExample + kTooLong, "FS1", ""},
      {"an over-long line before it", kTooLong + "\n" + kExample, "",
       "Failed to get server name, error = bufio.Scanner: token too long"},
  };
  testing_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    EXPECT_EQ(GetServerName(dir.Write("qel.conf", c.file)), c.want);
    // Only read failures are logged; an empty or missing name is not.
    EXPECT_EQ(log.Lines(), c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }
}

TEST(GetServerNameTest, MissingFileIsLoggedAndGivesTheEmptyName) {
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  EXPECT_EQ(GetServerName(dir.path() + "/none"), "");
  // A missing file is logged and gives the empty name instead of an error.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Failed to get server name, error = open " + dir.path() +
                                                  "/none: no such file or directory"});
}

}  // namespace
}  // namespace agent::discovery
