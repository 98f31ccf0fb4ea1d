// telemetry-agent-ctl against the agent's real RPC endpoint and Handler, started in this process on a free loopback
// port with a certificate made for the test.
#include "ctl/ctl.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/endpoint.h"
#include "agent/handler.h"
#include "ctl/connection.h"
#include "support/temp_dir.h"
#include "world/certs.h"
#include "world/stub_telemetry.h"

namespace ctl {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A fixed wall time and a fixed time since start, so the Handler's answers do not depend on the
// real clock.
class FakeClock : public agent::Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::from_time_t(1741079472); }
  std::chrono::nanoseconds SinceStart() override { return std::chrono::nanoseconds(42000123456); }
};

// A port that nothing listens on (until someone else takes it).
int freePort() {
  // Binds a dual-stack socket to port 0 so the kernel picks a free port, then reads it back and
  // closes the socket. Turning IPV6_V6ONLY off makes the number free for IPv4 as well.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int zero = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port comes back in network byte order.
  return ntohs(a.sin6_port);
}

// Creates the parent directories first, so paths deep in the Paths layout can be written.
void put(const std::string& path, const std::string& content, unsigned mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  testing_support::WriteFile(path, content, mode);
}

// Reports whether anything accepts an IPv4 loopback connection on the port. It is used to wait for
// the endpoint and to confirm that it is running.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The endpoint serving a real Handler, once per process: the RPC server's table of services is process-wide and
// the endpoint never stops.
struct LiveAgent {
  // Members are initialised in declaration order: dir before paths, certs before otherCaFile, and
  // clock and mu before the handler whose callback uses them.
  TempDir dir;
  agent::Paths paths = agent::Paths::Under(dir.path());
  agent::AgentState state;
  FakeClock clock;
  std::mutex mu;
  std::vector<std::string> registrations;  // guarded by mu
  // The callback records "address port" and always answers "yes". Tests read registrations from
  // another thread, hence the lock on mu.
  agent::Handler handler{paths, state, clock, [this](const std::string& a, const std::string& p) {
                           std::lock_guard lock(mu);
                           registrations.push_back(a + " " + p);
                           return agent::Result<std::string>("yes");
                         }};
  world::Certs certs{dir.path(), "Test CA"};
  world::Certs otherCerts{dir.path(), "Other CA"};
  std::string otherCaFile = dir.Write("other-ca.pem", otherCerts.caPem());
  // Chosen once; the endpoint binds it on the thread that the constructor starts.
  int port = freePort();

  LiveAgent() {
    // Like the agent's and the tool's main: a peer that hangs up costs a connection, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    world::Identity id = certs.Issue("fs1.test", {"DNS:fs1.test", "IP:127.0.0.1"});
    put(paths.serverCert, id.certPem);
    put(paths.serverKey, id.keyPem, 0600);
    put(paths.caDir + "ca.pem", certs.caPem());
    fs::create_directories(paths.dataDir);
    fs::create_directories(fs::path(paths.logFile).parent_path());
    state.serverGUID = "g-test";
    state.telemetryServerAddr = "198.51.100.7:19000";
    // The endpoint runs for good on a detached thread. The loop then polls up to 500 times at 10
    // ms, about five seconds, until the port accepts.
    std::thread([this] { agent::setUpRPCServer(paths, handler, agent::EndpointOptions{port}); }).detach();
    for (int i = 0; i < 500 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

// A function-local static starts the agent on first use and keeps it for the rest of the process.
LiveAgent& Live() {
  static LiveAgent live;
  return live;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the tool in process with captured output streams and returns its exit status and both
// texts.
Outcome RunWith(const agent::Paths& paths, std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = RunCtl(args, paths, out, err);
  return {status, out.str(), err.str()};
}

// Runs the tool against the live endpoint.
Outcome Ctl(std::vector<std::string> args, const agent::Paths* paths = nullptr) {
  LiveAgent& live = Live();
  // The address option goes first, so the test's own arguments follow it.
  args.insert(args.begin(), {"--address", "127.0.0.1:" + std::to_string(live.port)});
  return RunWith(paths ? *paths : live.paths, args);
}

// Each malformed command line exits 2, printing the problem, a newline and the usage text to
// standard error. The paths under a nonexistent root show that these checks need no files.
TEST(CtlUsageTest, BadCommandLinesExitTwoNamingTheProblem) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"opt-in"}, "opt-in needs one VALUE"},
      {{"port", "1", "2"}, "port needs one VALUE"},
      {{"status", "now"}, "status takes no argument"},
      {{"--address"}, "--address needs a value"},
      {{"--address", "host:0", "status"}, "bad port in --address host:0"},
      {{"--address=host:http", "status"}, "bad port in --address host:http"},
      {{"--address", "[::1", "status"}, "missing ] in --address [::1"},
      {{"--address", ":65302", "status"}, "no host in --address :65302"},
      {{"--verbose", "status"}, "unknown option --verbose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = RunWith(agent::Paths::Under("/nonexistent"), c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.err.starts_with("telemetry-agent-ctl: " + c.message + "\nusage: ")) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

// A missing port becomes 65302. An IPv6 literal, with or without brackets, is shown bracketed:
// "::1" becomes "[::1]:65302".
TEST(CtlTargetTest, AddressForms) {
  struct Case {
    std::string text;
    std::string host;
    uint16_t port;
    std::string shown;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 65302, "127.0.0.1:65302"},
      {"fs1.test:7000", "fs1.test", 7000, "fs1.test:7000"},
      {"[::1]:8", "::1", 8, "[::1]:8"},
      {"[::1]", "::1", 65302, "[::1]:65302"},
      {"::1", "::1", 65302, "[::1]:65302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTarget(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->Text(), c.shown);
  }
}

class CtlLiveTest : public ::testing::Test {
 protected:
  // Every test starts with an empty data directory on the shared agent, and fails early if the
  // endpoint never came up.
  void SetUp() override {
    live_ = &Live();
    ASSERT_TRUE(accepts(live_->port)) << "the endpoint did not start";
    for (const auto& e : fs::directory_iterator(live_->paths.dataDir)) fs::remove_all(e.path());
  }
  void Data(const std::string& name, const std::string& content) {
    testing_support::WriteFile(live_->paths.dataDir + name, content);
  }
  std::vector<std::string> DataFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(live_->paths.dataDir)) out.push_back(e.path().filename());
    return out;
  }
  LiveAgent* live_ = nullptr;
};

TEST_F(CtlLiveTest, StatusPrintsOneLinePerMethodWithItsCallCount) {
  Outcome before = Ctl({"status"});
  ASSERT_EQ(before.status, 0) << before.err;
  // "Handler.GetTelemetryHandler 3" and so on, one line per method in name order.
  std::istringstream lines(before.out);
  std::string name[3];
  long count[3] = {-1, -1, -1};
  // Earlier tests may already have called methods on the shared agent, so the counts are read
  // here, not assumed.
  for (int i = 0; i < 3; ++i) lines >> name[i] >> count[i];
  ASSERT_EQ(std::vector<std::string>(name, name + 3),
            (std::vector<std::string>{"Handler.GetTelemetryHandler", "Handler.TelemetryOptInHandler",
                                      "Handler.UpdateAgentConfig"}))
      << before.out;
  // The output must be exactly three lines, each a name, one space and a count.
  ASSERT_EQ(before.out, name[0] + " " + std::to_string(count[0]) + "\n" + name[1] + " " + std::to_string(count[1]) +
                            "\n" + name[2] + " " + std::to_string(count[2]) + "\n");
  const long fetches = count[0], optIns = count[1], ports = count[2];

  ASSERT_EQ(Ctl({"fetch"}).status, 0);
  ASSERT_EQ(Ctl({"fetch"}).status, 0);
  Outcome after = Ctl({"status"});
  ASSERT_EQ(after.status, 0) << after.err;
  // Two fetches raise only the fetch count, by two; the other counts stay the same.
  EXPECT_EQ(after.out, "Handler.GetTelemetryHandler " + std::to_string(fetches + 2) +
                           "\nHandler.TelemetryOptInHandler " + std::to_string(optIns) +
                           "\nHandler.UpdateAgentConfig " + std::to_string(ports) + "\n");
  EXPECT_EQ(after.err, "");
}

// The tool warns on standard error that fetched files are deleted. The document holds the one
// valid file, the broken file is dropped, and afterwards the data directory is empty.
TEST_F(CtlLiveTest, FetchPrintsTheDocumentWarnsThatTheFilesGoAndTheyAreGone) {
  Data("disk.json", R"({"QAXService":"disk","timestamp":1700000000})");
  Data("broken.json", "{not json");
  Outcome o = Ctl({"fetch"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "warning: the agent deletes the telemetry files it hands over; this output is their only copy\n");
  // The time is the agent's to format; everything else is fixed.
  std::string doc = o.out;
  size_t stamp = doc.find("\"Timestamp\": \"");
  ASSERT_NE(stamp, std::string::npos) << doc;
  // Skipping 13 characters moves stamp past the "Timestamp" key, its colon and the space, onto the
  // value's opening quote; the replace then swaps the quoted value for T.
  stamp += 13;
  doc.replace(stamp, doc.find('"', stamp + 1) + 1 - stamp, "T");
  EXPECT_EQ(doc,
            "{\n"
            "    \"ServerGUID\": \"g-test\",\n"
            "    \"Timestamp\": T,\n"
            "    \"Telemetry\": [\n"
            "        {\n"
            "            \"ServiceTelemetryInfo\": {\n"
            "                \"QAXService\": \"disk\",\n"
            "                \"timestamp\": 1700000000\n"
            "            }\n"
            "        }\n"
            "    ]\n"
            "}\n");
  EXPECT_EQ(DataFiles(), std::vector<std::string>{});
}

TEST_F(CtlLiveTest, FetchOutcomesOtherThanADocument) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> restore;
    int status;
    std::string out;
    std::string lastErrLine;
  };
  const std::string dataDir = live_->paths.dataDir;
  // The cases share the live agent, so each restore undoes its arrange before the next case. No
  // file gives status 0, a failure from the agent gives 5 and an error response gives 1, and the
  // deletion warning still comes first in each case.
  const Case cases[] = {
      {"no telemetry file", [] {}, [] {}, 0, "", "no telemetry file available"},
      {"the agent's failure text: no data directory", [&] { fs::remove_all(dataDir); },
       [&] { fs::create_directories(dataDir); }, 5, "",
       "telemetry-agent-ctl: the agent answered Handler.GetTelemetryHandler with the failure: open " + dataDir +
           ": no such file or directory"},
      {"an error response: no server GUID",
       [&] {
         Data("a.json", "{}");
         live_->state.serverGUID.clear();
       },
       [&] { live_->state.serverGUID = "g-test"; }, 1, "",
       "telemetry-agent-ctl: the agent answered the telemetry request with an error: ErrInternalError: Error in "
       "processing json (code 500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Outcome o = Ctl({"fetch"});
    // Restored before the checks, so a failed expectation cannot leave the agent broken for later
    // tests.
    c.restore();
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_TRUE(o.err.starts_with("warning: the agent deletes")) << o.err;
    EXPECT_TRUE(o.err.ends_with(c.lastErrLine + "\n")) << o.err;
  }
}

// A good config file is rewritten in the four-line form and the tool prints ok. With the file
// removed, the agent's error response gives exit 1 and no file is created.
TEST_F(CtlLiveTest, OptInStoresTheValueOrPrintsTheErrorResponse) {
  const std::string& conf = live_->paths.agentConfig;
  put(conf, R"({"opt-in":"yes","guid":"g-test"})");
  Outcome o = Ctl({"opt-in", "no"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "ok\n");
  EXPECT_EQ(testing_support::ReadFile(conf), "{\n \"opt-in\": \"no\",\n \"guid\": \"g-test\"\n}");

  fs::remove(conf);
  o = Ctl({"opt-in", "yes"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "telemetry-agent-ctl: the agent answered the opt-in change with an error: ErrOpeningTelConf: Error while "
            "reading the telemetry conf file (code 500)\n");
  EXPECT_FALSE(fs::exists(conf));
}

// Values reach the agent unchanged: an empty string, one that starts with a dash and, after --,
// one that looks like an option.
TEST_F(CtlLiveTest, ValuesGoAsTheyAreEvenEmptyOrLookingLikeOptions) {
  const std::string& conf = live_->paths.agentConfig;
  put(conf, R"({"opt-in":"yes","guid":"g-test"})");
  struct Case {
    std::vector<std::string> args;
    std::string stored;
  };
  const Case cases[] = {
      {{"opt-in", ""}, ""},
      {{"opt-in", "-1"}, "-1"},
      {{"opt-in", "--", "--insecure"}, "--insecure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Outcome o = Ctl(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(testing_support::ReadFile(conf), "{\n \"opt-in\": \"" + c.stored + "\",\n \"guid\": \"g-test\"\n}");
  }
}

// Changing the port updates the agent state, and the Handler registers again with the stored
// telemetry address and the new port.
TEST_F(CtlLiveTest, PortReportsTheNewPortAndTheAgentRegistersAgain) {
  live_->state.agtPort.Set("8000");
  {
    std::lock_guard lock(live_->mu);
    live_->registrations.clear();
  }
  Outcome o = Ctl({"port", "9443"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "ok\n");
  EXPECT_EQ(live_->state.agtPort.Get(), "9443");
  std::lock_guard lock(live_->mu);
  EXPECT_EQ(live_->registrations, std::vector<std::string>{"198.51.100.7:19000 9443"});
}

TEST_F(CtlLiveTest, RefusedConnectionAsksWhetherTheAgentRuns) {
  // A port from freePort has no listener, so the connection is refused and the tool exits 3
  // without the deletion warning.
  int closed = freePort();
  // No warning about deleted files either: nothing was handed over.
  Outcome o = RunWith(live_->paths, {"--address", "127.0.0.1:" + std::to_string(closed), "fetch"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "telemetry-agent-ctl: cannot connect to 127.0.0.1:" + std::to_string(closed) +
                       ": connection refused — is the agent running?\n");
}

// A TLS server that is not the agent answers first with a 404 and then with an HTML page. Both
// make status exit 5 with a text naming what was seen, and the stub records that GET /debug/rpc
// was asked for.
TEST_F(CtlLiveTest, AnHttpsServerThatIsNotTheAgentIsAnRpcFailure) {
  // The stub keeps the connection open after answering: the page ends at its announced length.
  world::StubOptions options;
  options.identity = live_->certs.Issue("fs1.test", {"DNS:fs1.test"});
  // The stub does not ask the tool for a client certificate.
  options.requireClientCert = false;
  auto stub = world::StubTelemetry::Start(
      options, {world::StubReply::Status(404), world::StubReply::Ok("<html>hello</html>")});
  struct Case {
    const char* name;
    std::string says;
  };
  const Case cases[] = {
      {"not found", "telemetry-agent-ctl: the agent answered GET /debug/rpc with 404 Not Found\n"},
      {"some other page", "telemetry-agent-ctl: the agent's debug page lists no methods\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunWith(live_->paths, {"--address", stub->hostPort(), "status"});
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.says);
  }
  auto requests = stub->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/debug/rpc");
}

// Every certificate in every file of the CA directory is trusted. A text file, a subdirectory and
// a bundle that puts the agent's CA second must still allow a verified status call with nothing on
// standard error.
TEST_F(CtlLiveTest, DefaultTrustIsEveryCertificateOfEveryFileInTheCaDirectory) {
  TempDir other;
  agent::Paths paths = live_->paths;
  paths.caDir = other.MkDir("certs") + "/";
  other.Write("certs/0-notes.txt", "not a certificate\n");
  other.MkDir("certs/old");
  // The agent's CA is the second certificate of the bundle, after text that is no PEM.
  other.Write("certs/bundle.pem", live_->otherCerts.caPem() + "issued 2024\n" + live_->certs.caPem());
  Outcome o = Ctl({"status"}, &paths);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
}

// Each trust problem exits 4 and prints nothing on standard output. Standard error ends with one
// line that starts with the tool's name and holds every listed fragment, and no fetch takes place.
TEST_F(CtlLiveTest, TrustProblemsExitFourNamingTheFailureWithAHint) {
  TempDir other;
  agent::Paths onlyOtherCa = live_->paths;
  onlyOtherCa.caDir = other.MkDir("other") + "/";
  other.Write("other/ca.pem", live_->otherCerts.caPem());
  agent::Paths noCaDir = live_->paths;
  noCaDir.caDir = other.path() + "/missing/";
  agent::Paths emptyCaDir = live_->paths;
  emptyCaDir.caDir = other.MkDir("empty") + "/";
  agent::Paths noServerCert = live_->paths;
  noServerCert.serverCert = other.path() + "/servercert.pem";
  const std::string notPem = other.Write("not.pem", "hello\n");

  struct Case {
    const char* name;
    const agent::Paths* paths;
    std::vector<std::string> args;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"wrong CA file", nullptr, {"--ca", live_->otherCaFile, "status"},
       {"the agent's certificate at 127.0.0.1:", "was not accepted: unable to get local issuer certificate",
        "trusting " + live_->otherCaFile, "--ca FILE", "--server-name NAME"}},
      {"wrong CA in the CA directory", &onlyOtherCa, {"status"},
       {"unable to get local issuer certificate", "trusting " + onlyOtherCa.caDir}},
      {"wrong name", nullptr, {"--server-name", "fs2.test", "fetch"},
       {"was not accepted: hostname mismatch", "expecting the name fs2.test", "--server-name NAME"}},
      {"no CA directory", &noCaDir, {"status"},
       {"cannot read the CA directory: open " + noCaDir.caDir + ": no such file or directory", "--ca FILE"}},
      {"no certificate in the CA directory", &emptyCaDir, {"status"}, {"no CA certificate in " + emptyCaDir.caDir}},
      {"no certificate in the CA file", nullptr, {"--ca", notPem, "status"}, {"no PEM certificate in " + notPem}},
      {"no server certificate to take the name from", &noServerCert, {"status"},
       {"cannot learn the agent's name from its certificate: open " + noServerCert.serverCert, "--server-name NAME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Ctl(c.args, c.paths);
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.out, "");
    ASSERT_TRUE(o.err.ends_with("\n"));
    // Finds the last line by searching back for the newline before the final one.
    std::string last = o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("telemetry-agent-ctl: ")) << o.err;
    for (const auto& s : c.says) EXPECT_NE(last.find(s), std::string::npos) << s << "\n" << o.err;
  }
  // The data directory stays empty across all cases.
  EXPECT_EQ(DataFiles(), std::vector<std::string>{});
}

// --insecure connects even with no CA directory, no server certificate and the wrong CA file, and
// warns once that verification is off.
TEST_F(CtlLiveTest, InsecureSkipsVerificationAndSaysSo) {
  agent::Paths paths = live_->paths;
  paths.caDir = "/nonexistent/";
  paths.serverCert = "/nonexistent/servercert.pem";
  Outcome o = Ctl({"--insecure", "--ca", live_->otherCaFile, "status"}, &paths);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "warning: --insecure: the agent's certificate is not verified\n");
  EXPECT_TRUE(o.out.starts_with("Handler.GetTelemetryHandler ")) << o.out;
}

}  // namespace
}  // namespace ctl
