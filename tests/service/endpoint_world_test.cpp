// The RPC endpoint of the real agent in the sandbox world, called over TLS as the core agent calls it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "world/scenario.h"

namespace {

using namespace std::chrono_literals;
using world::StubReply;

// The defaults offer up to TLS 1.3 with no ALPN and leave the connection open until the server
// ends it.
struct TlsClientOptions {
  int maxVersion = TLS1_3_VERSION;
  std::string alpn{};  // wire form, e.g. "\x02h2\x08http/1.1"
  bool closeAfterWrite = false;  // sends close_notify right after the request
};

// Every field stays false or empty when connect or the handshake fails, so callers check handshake
// before reading response.
struct TlsResult {
  bool handshake = false;
  std::string alpnSelected;
  std::string response;
};

// One TLS connection to 127.0.0.1:65302 without a client certificate: handshake, send `request`, read to the end.
TlsResult Exchange(const std::string& request, const TlsClientOptions& o = {}) {
  TlsResult r;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);  // lets the client offer old versions at all
  // SECLEVEL=0 in the cipher string keeps the old suites that TLS 1.0 and 1.1 need, so a refused
  // old handshake comes from the server side.
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, o.maxVersion);
  if (!o.alpn.empty()) {
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(o.alpn.data()),
                            static_cast<unsigned>(o.alpn.size()));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(65302);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* ssl = SSL_new(ctx);
  // If connect fails the SSL is never attached to the socket and the result returns with handshake
  // false.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      r.handshake = true;
      const unsigned char* sel = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(ssl, &sel, &len);
      // alpnSelected is empty when the server picked no protocol.
      r.alpnSelected.assign(reinterpret_cast<const char*>(sel), len);
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      // close_notify goes out right after the request; the read loop still runs until the server
      // closes the connection or an error ends it.
      if (o.closeAfterWrite) SSL_shutdown(ssl);
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) r.response.append(buf, static_cast<size_t>(n));
    }
  }
  // Clears this thread's OpenSSL error queue so a failed handshake here leaves no errors behind
  // for a later Exchange call.
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return r;
}

class EndpointWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when not root or outside the sandbox world.
    if (!world::InWorld()) GTEST_SKIP() << "needs root and the sandbox world: run through ctest or world.sh";
    s_ = std::make_unique<world::Scenario>();
    s_->StartPeers();
  }
  void StartAgent() {
    agent_ = s_->StartAgentAndWait();
    // Waiting for this line ensures the listener is up before any test dials port 65302.
    ASSERT_TRUE(s_->world().WaitForLog("Starting secure RPC server on port 65302"));
  }
  // The Go client, as the core agent: TLS, trusting the test CA, expecting the server's own name.
  std::string Client(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
                     const std::string& addr = "127.0.0.1:65302") {
    std::vector<std::string> argv = prefix;
    // The client checks the certificate against the name fs1.test; prefix lets a test run it under
    // another command, such as nsenter.
    argv.insert(argv.end(), {RPCCLIENT_PATH, "-addr", addr, "-ca", s_->world().paths().caDir + "ca.pem",
                             "-servername", "fs1.test"});
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = world::Process::Spawn(argv);
    // Each call is bounded at 60 seconds, and stdout and stderr are joined, so tests search the
    // combined text.
    p.Wait(60s);
    return p.Stdout() + p.Stderr();
  }
  world::World& W() { return s_->world(); }

  std::unique_ptr<world::Scenario> s_;
  world::Process agent_;
};

TEST_F(EndpointWorldTest, TheCoreAgentsThreeCallsWorkOverTls) {
  StartAgent();
  // One valid and one malformed file: after the telemetry call both are gone, and the valid one's
  // content appears escaped inside the reply JSON.
  W().Write(W().paths().dataDir + "svc1.json", R"({"QAXService":"backup","timestamp":1733900000,"ok":true})");
  W().Write(W().paths().dataDir + "broken.json", "not json");

  std::string out = Client({"telemetry", "7"});
  EXPECT_NE(out.find(R"("HttpRespCode":200)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(\"ServerGUID\": \"g-1\")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(\"QAXService\": \"backup\")"), std::string::npos) << out;
  EXPECT_FALSE(W().Exists(W().paths().dataDir + "svc1.json"));
  EXPECT_FALSE(W().Exists(W().paths().dataDir + "broken.json"));

  out = Client({"optin", "maybe"});
  EXPECT_NE(out.find(R"("HttpRespCode":200)"), std::string::npos) << out;
  // The opt-in value is written to the agent config next to the guid, in exactly this layout with
  // one-space indentation.
  EXPECT_EQ(W().Read(W().paths().agentConfig), "{\n \"opt-in\": \"maybe\",\n \"guid\": \"g-1\"\n}");

  out = Client({"port", "9000"});
  // UpdateAgentConfig answers with HttpRespCode 0; its effect shows as the second request to the
  // telemetry stub, carrying the new port in host, and as the logged config line.
  EXPECT_NE(out.find(R"("HttpRespCode":0)"), std::string::npos) << out;
  auto reqs = s_->telemetry().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"name":"fs1.test","host":"fs1.test:9000","guid":"g-1"})");
  EXPECT_TRUE(s_->HasLine("agent config - {Asi:{AgtPort:9000}}"));
}

TEST_F(EndpointWorldTest, DebugPageCountsCallsAndOtherPathsAnswerAsAnHttpServerDoes) {
  StartAgent();
  Client({"telemetry"});
  Client({"telemetry"});
  // A plain HTTP GET over TLS, without the Go client, returns the HTML stats page.
  auto page = Exchange("GET /debug/rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(page.handshake);
  EXPECT_EQ(page.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page.response;
  EXPECT_NE(page.response.find("<title>Services</title>"), std::string::npos);
  size_t get = page.response.find("GetTelemetryHandler(");
  size_t opt = page.response.find("TelemetryOptInHandler(");
  size_t upd = page.response.find("UpdateAgentConfig(");
  ASSERT_TRUE(get != std::string::npos && opt != std::string::npos && upd != std::string::npos);
  EXPECT_LT(get, opt);
  EXPECT_LT(opt, upd);
  // The count 2 must appear after GetTelemetryHandler and before the next method, so it sits in
  // that method's row and matches the two calls above.
  EXPECT_NE(page.response.find("<td align=center>2</td>", get), std::string::npos);
  EXPECT_LT(page.response.find("<td align=center>2</td>", get), opt);

  struct Case {
    const char* request;
    const char* status;
    const char* body;
  };
  const Case cases[] = {
      {"GET /_goRPC_ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "405 must CONNECT\n"},
      {"POST /_goRPC_ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       "HTTP/1.1 405 Method Not Allowed", "405 must CONNECT\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"GET /_goRPC_/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
  };
  // Each reply's status line is checked at the start and its body at the end of what was read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = Exchange(c.request);
    EXPECT_EQ(r.response.rfind(c.status, 0), 0u) << r.response;
    EXPECT_EQ(r.response.substr(r.response.size() - std::string(c.body).size()), c.body);
  }
  // The CONNECT reply uses HTTP/1.0 and bare newlines; closeAfterWrite sends close_notify so the
  // connection does not stay open for RPC after that one line, and the read loop ends.
  auto connect = Exchange("CONNECT /_goRPC_ HTTP/1.0\n\n", {.closeAfterWrite = true});
  EXPECT_EQ(connect.response, "HTTP/1.0 200 Connected to Go RPC\n\n");
}

TEST_F(EndpointWorldTest, OldTlsIsRefusedAndHttp2IsNeverChosen) {
  StartAgent();
  // A client capped at TLS 1.1 must fail the handshake, and the server logs the failure with the
  // client address.
  auto old = Exchange("GET /debug/rpc HTTP/1.1\r\n\r\n", {.maxVersion = TLS1_1_VERSION});
  EXPECT_FALSE(old.handshake);
  EXPECT_TRUE(W().WaitForLog("http: TLS handshake error from 127.0.0.1:")) << W().Log();

  auto h2 = Exchange("GET /debug/rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                     {.alpn = std::string("\x02h2\x08http/1.1", 12)});
  ASSERT_TRUE(h2.handshake);
  EXPECT_EQ(h2.alpnSelected, "");
  EXPECT_EQ(h2.response.rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(EndpointWorldTest, OnlyThisHostMayConnect) {
  StartAgent();
  // A second host: a network namespace of its own joined to the world by a veth pair.
  auto peer = world::Process::Spawn({"/usr/bin/unshare", "--net", "/bin/sleep", "120"});
  // The namespace file appears once the process exists; the 200 ms pause gives unshare time to
  // enter its new namespace before the veth end is moved into it.
  ASSERT_TRUE(world::Eventually([&] { return W().Exists("/proc/" + std::to_string(peer.pid()) + "/ns/net"); }));
  std::this_thread::sleep_for(200ms);
  const std::string pid = std::to_string(peer.pid());
  world::RunOrThrow("ip link add va type veth peer name vb netns " + pid);
  world::RunOrThrow("ip addr add 10.200.0.1/24 dev va && ip link set va up");
  world::RunOrThrow("nsenter -t " + pid + " -n sh -c 'ip addr add 10.200.0.2/24 dev vb && ip link set vb up'");

  std::string remote = Client({"telemetry"}, {"/usr/bin/nsenter", "-t", pid, "-n"}, "10.200.0.1:65302");
  EXPECT_EQ(remote.find("HttpRespCode"), std::string::npos) << remote;
  EXPECT_TRUE(W().WaitForLog("Refused RPC connection from 10.200.0.2:")) << W().Log();

  // This host dialling its own address on that link is still served.
  std::string local = Client({"telemetry"}, {}, "10.200.0.1:65302");
  EXPECT_NE(local.find("\"HttpRespCode\":200"), std::string::npos) << local;
}

TEST_F(EndpointWorldTest, SigtermEndsTheAgentWhileACallIsInProgress) {
  StartAgent();
  // The re-registration of the port change hangs at the telemetry server.
  s_->telemetry().SetScript({StubReply::Ok(R"({"opt-in":"yes"})").WithDelay(60s)});
  auto call = world::Process::Spawn({RPCCLIENT_PATH, "-addr", "127.0.0.1:65302", "-insecure", "port", "9100"});
  ASSERT_TRUE(W().WaitForLog("agent config - {Asi:{AgtPort:9100}}"));
  // The second request is that hanging re-registration, so waiting for it ensures the call is
  // mid-flight before SIGTERM.
  ASSERT_TRUE(s_->telemetry().WaitForRequests(2, 10s));
  agent_.Signal(SIGTERM);
  // Exit code 0 within 10 s shows the pending call does not hold up shutdown, and the shutdown
  // message is the last line logged.
  EXPECT_EQ(agent_.Wait(10s), 0);
  EXPECT_EQ(s_->Lines().back(), "Shutting down Telemetry agent");
}

}  // namespace
