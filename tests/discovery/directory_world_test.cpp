// The directory discovery against a real slapd in the sandbox world: the world's CA and server certificate
// (CN fs1.test), the credential tool stand-in, and a directory server reached under the server's name FS1.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/ldap_conn.h"
#include "discovery/telemetry_lookup.h"
#include "support/log_capture.h"
#include "world/credential_tool.h"
#include "world/slapd.h"
#include "world/world.h"

namespace agent::discovery {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using world::DirectoryTree;
using world::Slapd;
using world::TelemetryServer;
using Lines = std::vector<std::string>;

// Server name FS1 with context OU=Sales.O=Example: the walk searches CN=FS1,OU=Sales,O=Example
// first and climbs one container at a time, and the tree name does not appear in the LDAP form.
const std::string kQelConf = "qel.server-name=FS1\nqel.server-context=OU=Sales.O=Example\nbase.tree-name=MAINTREE\n";
// Logged for the first attempt whenever nothing listens on port 636 of the directory host.
const std::string kRefused =
    "LDAP Result Code 200 \"Network Error\": dial tcp 127.0.0.1:636: connect: connection refused";

// The request as slapd logs it for a base-object search (scope=0, no alias dereferencing) limited
// to the five container classes.
std::string containerSearch(const std::string& base) {
  return "base=\"" + base +
         "\" scope=0 deref=0 filter=\"(|(objectClass=organization)(objectClass=organizationalUnit)"
         "(objectClass=country)(objectClass=locality)(objectClass=domain))\"";
}

// Counts /proc/self/fd entries other than . and ..; the directory stream's own descriptor is in
// both counts of a comparison, so equal counts mean the code in between left no descriptor open.
size_t openFds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

class DirectoryTest : public ::testing::Test {
 protected:
  // qel.conf is written after LayoutServer so that kQelConf replaces the file that layout wrote,
  // and FS1 is added as a host so the directory can be reached under that name.
  void SetUp() override {
    WORLD_REQUIRED();
    world_ = std::make_unique<world::World>();
    world_->InstallTrust();
    world_->LayoutServer();
    world_->Write(paths().qelConf, kQelConf);
    world_->AddHost("FS1");
    useTool();
  }

  // Each tool gets its own scratch directory from serial_, so a replacement does not share the
  // previous tool's directory.
  void useTool(const world::CredentialToolOptions& options = {}) {
    tool_ = std::make_unique<world::CredentialTool>(world_->paths().credentialTool,
                                                    world_->scratch() + "/tool" + std::to_string(serial_++), options);
  }
  // A directory whose server object is CN=FS1,OU=Sales,O=Example.
  std::unique_ptr<Slapd> startSlapd(DirectoryTree tree, world::SlapdOptions options = {}) {
    // Forces the server object to CN=FS1 so it matches the server name in kQelConf.
    tree.serverCn = "FS1";
    options.tree = std::move(tree);
    return Slapd::Start(*world_, options);
  }
  const Paths& paths() const { return world_->paths(); }
  // Binds with the fixed proxy credentials passed in directly, unlike DiscoverTelemetry, which
  // gets its password through the credential tool.
  Result<LdapConn> bind(const std::string& host, const ConnectOptions& options = {}) {
    return GetLDAPConn(paths(), host, world::kProxyUser, world::kProxyPassword, options);
  }

  std::unique_ptr<world::World> world_;
  std::unique_ptr<world::CredentialTool> tool_;
  int serial_ = 0;
  // Captures log lines for the whole test, across every slapd started within it.
  testing_support::LogCapture log_;
};

TEST_F(DirectoryTest, TopContainerNamesTheTelemetryServer) {
  auto slapd = startSlapd(
      {.topInfo = "CN=TEL1,O=Example", .entries = {TelemetryServer("TEL1", {"13#ldap://198.51.100.7:636"})}});
  // Counted after slapd is up, so only descriptors of the lookup itself can change it.
  size_t fds = openFds();
  auto got = DiscoverTelemetry(paths());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "198.51.100.7:19000");
  EXPECT_EQ(log_.Lines(), (Lines{
                              "ldap admin bind succeeded",
                              "Attribute telemetry-server-info not found, ctx CN=FS1,OU=Sales,O=Example",
                              "Attribute telemetry-server-info not found, ctx OU=Sales,O=Example",
                              "Telemetry server CN=TEL1,O=Example",
                              "Telemetry server 198.51.100.7",
                              "Telemetry server 198.51.100.7:19000",
                          }));
  // Exactly the requests of the lookup: base-object searches asking for the one attribute (slapd prints the
  // bases with lower-case attribute types).
  std::vector<std::pair<std::string, std::string>> searches;
  // Each recorded search as request and requested attribute, in the order slapd saw them.
  for (const auto& s : slapd->Searches()) searches.emplace_back(s.request, s.attributes);
  EXPECT_EQ(searches,
            (std::vector<std::pair<std::string, std::string>>{
                {containerSearch("cn=FS1,ou=Sales,o=Example"), "telemetry-server-info"},
                {containerSearch("ou=Sales,o=Example"), "telemetry-server-info"},
                {containerSearch("o=Example"), "telemetry-server-info"},
                {"base=\"cn=TEL1,o=Example\" scope=0 deref=0 filter=\"(objectClass=VKPServer)\"", "networkAddress"},
            }))
      << slapd->Log();
  // The connection is closed when the lookup ends, without an unbind request.
  EXPECT_EQ(openFds(), fds);
  // slapd logs closings on its own schedule, so the count is polled for up to ten seconds.
  EXPECT_TRUE(world::Eventually([&] { return slapd->Count("closed") == 3; }, 10s)) << slapd->Log();
  EXPECT_EQ(slapd->Count("UNBIND"), 0u) << slapd->Log();
  // The password goes to the bind request only.
  EXPECT_EQ(log_.Raw().find(world::kProxyPassword), std::string::npos);
}

TEST_F(DirectoryTest, LowestContainerDecidesAndHigherOnesAreNotSearched) {
  // Both OU=Sales and O=Example name a server; the lower one is met first and the walk stops
  // there.
  auto slapd = startSlapd({.topInfo = "CN=TEL1,O=Example",
                           .salesInfo = "CN=TEL2,O=Example",
                           .entries = {TelemetryServer("TEL1", {"13#ldap://198.51.100.7:636"}),
                                       TelemetryServer("TEL2", {"13#ldap://203.0.113.9:636"})}});
  auto got = DiscoverTelemetry(paths());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "203.0.113.9:19000");
  EXPECT_EQ(log_.Lines(), (Lines{
                              "ldap admin bind succeeded",
                              "Attribute telemetry-server-info not found, ctx CN=FS1,OU=Sales,O=Example",
                              "Telemetry server CN=TEL2,O=Example",
                              "Telemetry server 203.0.113.9",
                              "Telemetry server 203.0.113.9:19000",
                          }));
  EXPECT_EQ(slapd->Count("SRCH base=\"o=Example\""), 0u) << slapd->Log();
}

TEST_F(DirectoryTest, NoContainerNamesAServer) {
  auto slapd = startSlapd({.entries = {TelemetryServer("TEL1", {"13#ldap://198.51.100.7:636"})}});
  auto got = DiscoverTelemetry(paths());
  ASSERT_FALSE(got);
  // Only the top container's failure is returned, keeping kAttributeNotFound; the two below it are
  // only logged.
  EXPECT_TRUE(got.error().Is(ErrorKind::kAttributeNotFound));
  EXPECT_EQ(got.error().text, "Attribute telemetry-server-info not found, ctx O=Example");
  EXPECT_EQ(log_.Lines(), (Lines{
                              "ldap admin bind succeeded",
                              "Attribute telemetry-server-info not found, ctx CN=FS1,OU=Sales,O=Example",
                              "Attribute telemetry-server-info not found, ctx OU=Sales,O=Example",
                              "Attribute telemetry-server-info not found, ctx O=Example",
                          }));
}

TEST_F(DirectoryTest, ValueNamingAMissingObjectEndsTheLookup) {
  auto slapd = startSlapd({.topInfo = "CN=TEL1,O=Example",
                           .salesInfo = "CN=NOPE,O=Example",
                           .entries = {TelemetryServer("TEL1", {"13#ldap://198.51.100.7:636"})}});
  auto got = DiscoverTelemetry(paths());
  ASSERT_FALSE(got);
  // A value naming no object gives No Such Object, which is not kAttributeNotFound and so ends the
  // walk instead of moving up to O=Example; the empty address is logged before the error.
  EXPECT_FALSE(got.error().Is(ErrorKind::kAttributeNotFound));
  EXPECT_EQ(got.error().text, "LDAP Result Code 32 \"No Such Object\": ");
  EXPECT_EQ(log_.Lines(), (Lines{
                              "ldap admin bind succeeded",
                              "Attribute telemetry-server-info not found, ctx CN=FS1,OU=Sales,O=Example",
                              "Telemetry server CN=NOPE,O=Example",
                              "Telemetry server ",
                              "Telemetry server error LDAP Result Code 32 \"No Such Object\": ",
                          }));
  EXPECT_EQ(slapd->Count("SRCH base=\"o=Example\""), 0u);
}

TEST_F(DirectoryTest, ServerObjectWithoutAddressEndsTheLookup) {
  auto slapd = startSlapd({.topInfo = "CN=TEL1,O=Example",
                           .entries = {TelemetryServer("TEL1", {"13#ldap://198.51.100.7:636"}, "OtherServer")}});
  auto got = DiscoverTelemetry(paths());
  ASSERT_FALSE(got);
  // The server search filters on objectClass=VKPServer, so an object of another class is not
  // found; the returned text keeps a trailing line feed.
  EXPECT_EQ(got.error().text, "Updated entry networkAddress not found\n");
  Lines lines = log_.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{"Telemetry server CN=TEL1,O=Example", "Telemetry server ",
                   "Telemetry server error Updated entry networkAddress not found"}));
}

// A server name with dots splits in the FDN like any other dot: the walk meets invalid names first.
TEST_F(DirectoryTest, ServerNameWithDotsSplitsInTheWalk) {
  // Rewrites qel.conf with the name fs1.test; the first two bases of the walk are rejected as
  // invalid DNs and logged, the walk goes on to higher containers, and the value without slashes
  // or port still yields the host.
  world_->LayoutServer();  // qel.server-name=fs1.test
  auto slapd = Slapd::Start(*world_, {.tree = {.topInfo = "CN=TEL1,O=Example",
                                               .entries = {TelemetryServer("TEL1", {"13#ldap:198.51.100.7"})}}});
  auto got = DiscoverTelemetry(paths());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "198.51.100.7:19000");
  Lines lines = log_.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
            (Lines{"ldap admin bind succeeded", "LDAP Result Code 34 \"Invalid DN Syntax\": invalid DN",
                   "LDAP Result Code 34 \"Invalid DN Syntax\": invalid DN"}));
}

TEST_F(DirectoryTest, SearchesOfContainersAndServerObjects) {
  auto slapd = startSlapd(
      {.entries = {
           TelemetryServer("plain", {"13#ldap://198.51.100.7:636"}),
           TelemetryServer("bare", {"13#ldap:198.51.100.7"}),
           TelemetryServer("slashes", {"13#ldap://a/b//198.51.100.7:636"}),
           TelemetryServer("nul", {"\0"s
                                   "13#ld\0ap://198.51.100.7:6\0"s
                                   "36"}),
           TelemetryServer("mixed", {"12#ip:192.0.2.1", "13#ldap://198.51.100.8:636", "13#ldap://198.51.100.9:636"}),
           TelemetryServer("others", {"12#ip:192.0.2.1", "13#LDAP://192.0.2.2"}),
           TelemetryServer("none", {}),
           TelemetryServer("other-class", {"13#ldap://198.51.100.7:636"}, "OtherServer"),
           {"c=DE,o=Example",
            {{"objectClass", "country"},
             {"objectClass", "telemetryContainer"},
             {"c", "DE"},
             {"telemetry-server-info", "CN=country"}}},
           {"l=Town,o=Example",
            {{"objectClass", "locality"},
             {"objectClass", "telemetryContainer"},
             {"l", "Town"},
             {"telemetry-server-info", "CN=locality"}}},
           {"dc=corp,o=Example",
            {{"objectClass", "domain"},
             {"objectClass", "telemetryContainer"},
             {"dc", "corp"},
             {"telemetry-server-info", "CN=first"},
             {"telemetry-server-info", "CN=second"}}},
       }});
  // One connection serves all the direct searches below; each case checks success, then the host
  // or the error text.
  auto conn = bind("FS1");
  ASSERT_TRUE(conn) << conn.error().text;

  struct Case {
    std::string dn;
    std::string want;  // the host, or the failure's text
    bool ok;
  };
  const std::string notFound = "Updated entry networkAddress not found\n";
  const std::vector<Case> addresses = {
      {"cn=plain,o=Example", "198.51.100.7", true},
      {"cn=bare,o=Example", "198.51.100.7", true},
      {"cn=slashes,o=Example", "198.51.100.7", true},
      {"cn=nul,o=Example", "198.51.100.7", true},
      {"cn=mixed,o=Example", "198.51.100.8", true},
      {"cn=others,o=Example", notFound, false},
      {"cn=none,o=Example", notFound, false},
      {"cn=other-class,o=Example", notFound, false},
      {"cn=missing,o=Example", "LDAP Result Code 32 \"No Such Object\": ", false},
  };
  for (const auto& c : addresses) {
    SCOPED_TRACE(c.dn);
    auto got = SearchNwAddress(*conn, c.dn, "networkAddress");
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(got ? *got : got.error().text, c.want);
  }

  // Any of the container classes may hold the attribute; with two values the first is returned,
  // and failures quote the DN as passed, here in lower case.
  const std::vector<Case> containers = {
      {"c=DE,o=Example", "CN=country", true},
      {"l=Town,o=Example", "CN=locality", true},
      {"dc=corp,o=Example", "CN=first", true},
      {"cn=FS1,ou=Sales,o=Example", "Attribute telemetry-server-info not found, ctx cn=FS1,ou=Sales,o=Example", false},
      {"ou=Sales,o=Example", "Attribute telemetry-server-info not found, ctx ou=Sales,o=Example", false},
      {"ou=Gone,o=Example", "LDAP Result Code 32 \"No Such Object\": ", false},
  };
  for (const auto& c : containers) {
    SCOPED_TRACE(c.dn);
    auto got = SearchTelemetry(*conn, c.dn, "telemetry-server-info");
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(got ? *got : got.error().text, c.want);
    if (!got) {
      // Only a missing attribute carries kAttributeNotFound; a missing object does not.
      EXPECT_EQ(got.error().Is(ErrorKind::kAttributeNotFound), c.want.starts_with("Attribute"));
    }
  }
}

// slapd listens only for plain LDAP on 389, so 636 is refused and the connection is upgraded with
// StartTLS, seen as one extended request with that OID and one TLS session.
TEST_F(DirectoryTest, FallsBackToStartTlsWhenPort636IsClosed) {
  auto slapd =
      startSlapd({.topInfo = "CN=TEL1,O=Example", .entries = {TelemetryServer("TEL1", {"13#ldap://198.51.100.7:636"})}},
                 {.urls = {"ldap://127.0.0.1:389/"}});
  auto got = DiscoverTelemetry(paths());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "198.51.100.7:19000");
  Lines lines = log_.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2),
            (Lines{"Failed to stablish connection over port: 636, err: " + kRefused, "ldap admin bind succeeded"}));
  EXPECT_EQ(slapd->Count("EXT oid=1.3.6.1.4.1.1466.20037"), 1u) << slapd->Log();
  EXPECT_EQ(slapd->Count("TLS established"), 1u);
}

TEST_F(DirectoryTest, HostWithItsOwnPortIsUsedForBothAttempts) {
  {
    // LDAPS on the host's own port succeeds at the first attempt, so only the bind is logged.
    auto slapd = startSlapd({}, {.urls = {"ldaps://127.0.0.1:1636/"}});
    auto conn = bind("FS1:1636");
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ(log_.Lines(), (Lines{"ldap admin bind succeeded"}));
  }
  {
    // Plain LDAP on that port: TLS there fails, and StartTLS goes to the same port.
    auto slapd = startSlapd({}, {.urls = {"ldap://127.0.0.1:1636/"}});
    auto conn = bind("FS1:1636");
    ASSERT_TRUE(conn) << conn.error().text;
    Lines lines = log_.Lines();
    // There are three lines because log_ still holds the first block's bind line; lines[1] and
    // lines[2] are this block's two attempts.
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    // slapd drops the connection on a TLS client hello.
    EXPECT_EQ(lines[1],
              "Failed to stablish connection over port: 636, err: LDAP Result Code 200 \"Network Error\": EOF");
    EXPECT_EQ(lines[2], "ldap admin bind succeeded");
    EXPECT_EQ(slapd->Count("EXT oid=1.3.6.1.4.1.1466.20037"), 1u);
  }
}

TEST_F(DirectoryTest, HandshakeOnPort636HasATimeLimit) {
  // Port 636 accepts connections and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(636);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // With a listen backlog the kernel completes TCP connects without accept, so the client connects
  // but never gets a TLS answer.
  ASSERT_EQ(::listen(silent, 4), 0);
  auto slapd = startSlapd({}, {.urls = {"ldap://127.0.0.1:389/"}});
  // The 300 ms limit cuts the silent handshake short, after which the fallback reaches slapd on
  // 389.
  auto conn = bind("FS1", {.connectTimeout = 300ms});
  ::close(silent);
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(log_.Lines(), (Lines{"Failed to stablish connection over port: 636, err: LDAP Result Code 200 "
                                 "\"Network Error\": tls: handshake timed out",
                                 "ldap admin bind succeeded"}));
}

TEST_F(DirectoryTest, ServerCertificateChecks) {
  // A second CA whose certificates the CA directory does not hold.
  world::Certs otherCa(world_->scratch(), "Other CA");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<world::Identity> directoryIdentity;
    std::string error;  // of both attempts; empty when the bind succeeds
  };
  // When the own certificate has no common name, the expected name is the host's, FS1, so a
  // directory certificate for FS1 passes and one for fs1.test does not.
  const std::vector<Case> cases = {
      {"issued by a CA outside the CA directory", [] {}, otherCa.Issue("fs1.test", {"DNS:fs1.test"}),
       "x509: unable to get local issuer certificate"},
      {"issued for another name", [] {}, world_->certs().Issue("other.test", {"DNS:other.test"}),
       "x509: certificate is not valid for fs1.test"},
      {"own certificate without common name: the host's name is expected",
       [&] { world_->Write(paths().serverCert, world_->certs().Issue("", {"DNS:elsewhere.test"}).certPem); },
       world_->certs().Issue("fs1", {"DNS:FS1"}), ""},
      {"own certificate without common name, directory certificate for another name",
       [&] { world_->Write(paths().serverCert, world_->certs().Issue("", {"DNS:elsewhere.test"}).certPem); },
       world_->certs().Issue("fs1.test", {"DNS:fs1.test"}), "x509: certificate is not valid for FS1"},
      {"the CA directory holds a subdirectory", [&] { std::filesystem::create_directories(paths().caDir + "sub"); },
       std::nullopt, "read " + paths().caDir + "sub: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Trust is reinstalled and sub is removed on each pass, because earlier cases overwrite the
    // own certificate or add a subdirectory.
    world_->InstallTrust();
    std::filesystem::remove_all(paths().caDir + "sub");
    c.arrange();
    // A fresh capture per case keeps the two expected lines apart from those of earlier cases.
    testing_support::LogCapture log;
    auto slapd = startSlapd({}, {.identity = c.directoryIdentity});
    size_t fds = openFds();
    auto conn = bind("FS1");
    if (c.error.empty()) {
      EXPECT_TRUE(conn) << conn.error().text;
      continue;
    }
    ASSERT_FALSE(conn);
    // Worked texts for x509: certificate is not valid for fs1.test: the direct TLS attempt logs it
    // behind the Network Error prefix, and the StartTLS attempt wraps it as TLS handshake failed
    // (...) and returns that; a CA directory read error is logged bare.
    std::string tls = c.error.starts_with("x509") ? "LDAP Result Code 200 \"Network Error\": " + c.error : c.error;
    std::string upgraded = "LDAP Result Code 200 \"Network Error\": TLS handshake failed (" + c.error + ")";
    EXPECT_EQ(conn.error().text, upgraded);
    EXPECT_EQ(log.Lines(), (Lines{"Failed to stablish connection over port: 636, err: " + tls,
                                  "Failed to connect, err: " + upgraded}));
    EXPECT_EQ(openFds(), fds);
  }
}

TEST_F(DirectoryTest, WrongPasswordIsRejectedAndNeverLogged) {
  const std::string wrong = "Wr0ng-Secret-417";
  // The credential tool now answers with a wrong password, which DiscoverTelemetry uses for its
  // bind.
  useTool({.password = wrong + "\n"});
  auto slapd = startSlapd({.topInfo = "CN=TEL1,O=Example"});
  size_t fds = openFds();
  auto got = DiscoverTelemetry(paths());
  ASSERT_FALSE(got);
  const std::string rejected = "LDAP Result Code 49 \"Invalid Credentials\": ";
  EXPECT_EQ(got.error().text, rejected);
  EXPECT_EQ(log_.Lines(), (Lines{"Bind failed for user: cn=proxy,o=Example, err: " + rejected,
                                 "Error getting ldap connection  " + rejected}));
  // Neither the log nor the error may contain the rejected password; the tool was run twice during
  // the lookup.
  EXPECT_EQ(log_.Raw().find(wrong), std::string::npos);
  EXPECT_EQ(got.error().text.find(wrong), std::string::npos);
  EXPECT_EQ(openFds(), fds);
  EXPECT_EQ(tool_->Runs().size(), 2u);
}

TEST_F(DirectoryTest, NoDirectoryAtAll) {
  // No slapd is started, so both the direct attempt on 636 and the StartTLS attempt on 389 are
  // refused, and the second error is returned.
  size_t fds = openFds();
  auto got = DiscoverTelemetry(paths());
  ASSERT_FALSE(got);
  const std::string fallback =
      "LDAP Result Code 200 \"Network Error\": dial tcp 127.0.0.1:389: connect: connection refused";
  EXPECT_EQ(got.error().text, fallback);
  EXPECT_EQ(log_.Lines(), (Lines{"Failed to stablish connection over port: 636, err: " + kRefused,
                                 "Failed to connect, err: " + fallback, "Error getting ldap connection  " + fallback}));
  EXPECT_EQ(openFds(), fds);
}

}  // namespace
}  // namespace agent::discovery
