/*
 * Tests the agent's HTTPS side, mostly against a stub telemetry server from the shared fixtures.
 * InitClient is checked step by step: which log lines it writes, how far it fills AgentState
 * (qaxServerDNS and httpClient) before it fails, and which CA files it trusts. The client from
 * NewCurlHttpClient is then checked for its TLS handshake, redirects, gzip, time limit, proxy
 * handling, connection reuse and error texts. Each check reads back the requests the stub
 * recorded.
 */
#include "agent/https_client.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "https_fixture.h"
#include "support/log_capture.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using https_test::SharedPki;
using world::StubReply;
using Lines = std::vector<std::string>;

// Replaces every occurrence of from. The next search starts after the inserted text, so a
// replacement that contains from is not replaced again. Example: "CERTIFICATE" becomes "TRUSTED
// CERTIFICATE", and the search resumes past it, giving exactly one "TRUSTED" per marker.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// These builders change only the option a test needs; every other option keeps the stub's or the
// client's default.
world::StubOptions optionalClientCert() {
  world::StubOptions o;
  o.requireClientCert = false;
  return o;
}
world::StubOptions withIdentity(const world::Identity& id) {
  world::StubOptions o;
  o.identity = id;
  return o;
}
HttpClientOptions withTimeout(std::chrono::milliseconds t) {
  HttpClientOptions o;
  o.timeout = t;
  return o;
}

// Each case lays out files, runs InitClient once on a fresh AgentState, and compares the whole
// log, the result, qaxServerDNS and whether a client was set. Together the cases show how far the
// set-up gets before each failure.
TEST(InitClientTest, SetsTheStateAsFarAsItGetsAndLogsEachStep) {
  const auto& pki = SharedPki();
  struct Case {
    const char* name;
    // Lays out the agent's files below the directory and returns their paths.
    std::function<Paths(const testing_support::TempDir&)> layout;
    std::function<Lines(const Paths&)> lines;
    std::optional<std::string> failure;  // the failure's text, when set-up fails
    std::string dns;
    bool client;
  };
  // id and caPem are captured by value because the returned layout runs later, in the loop, after
  // agentFiles has returned. pki is captured by reference because SharedPki lives for the whole
  // test binary.
  auto agentFiles = [&](const world::Identity& id, std::string caPem = "") {
    return [&pki, id, caPem](const testing_support::TempDir& d) {
      return https_test::WriteAgentFiles(d, caPem.empty() ? pki.ca.caPem() : caPem, id.certPem, id.keyPem);
    };
  };
  // This is the one log line for the single ca.pem that WriteAgentFiles writes. Its trailing space
  // is part of the expected text.
  auto adding = [](const Paths& p) { return "Adding file " + p.caDir + "ca.pem to caCertPool in agent client "; };
  const Case cases[] = {
      {"CA directory missing", [](const testing_support::TempDir& d) { return Paths::Under(d.path()); },
       [](const Paths& p) {
         // With no CA directory at all, one line is logged and set-up stops. The empty failure
         // text means any failure text is accepted, and no DNS name or client is set.
         return Lines{"Error while reading directory " + p.caDir + " open " + p.caDir + ": no such file or directory "};
       },
       "", "", false},
      {"a subdirectory stops the set-up at its entry",
       [&](const testing_support::TempDir& d) {
         // The expected log shows a.pem added, then the subdirectory b ending the set-up with a
         // read error. c.pem is never logged.
         Paths p = https_test::WriteAgentFiles(d, "", pki.agent.certPem, pki.agent.keyPem);
         testing_support::WriteFile(p.caDir + "a.pem", pki.ca.caPem());
         std::filesystem::create_directory(p.caDir + "b");
         testing_support::WriteFile(p.caDir + "c.pem", pki.ca.caPem());
         return p;
       },
       [](const Paths& p) {
         return Lines{"Adding file " + p.caDir + "a.pem to caCertPool in agent client ",
                      "Error while reading file " + p.caDir + "b with error read " + p.caDir + "b: is a directory"};
       },
       "", "", false},
      {"server certificate missing",
       [&](const testing_support::TempDir& d) {
         // The certificate file is written empty and then removed, so reading it fails with "no
         // such file" right after the CA line.
         Paths p = https_test::WriteAgentFiles(d, pki.ca.caPem(), "", pki.agent.keyPem);
         std::filesystem::remove(p.serverCert);
         return p;
       },
       [&](const Paths& p) {
         return Lines{adding(p), "Error while reading servercert file, err : open " + p.serverCert +
                                     ": no such file or directory"};
       },
       "", "", false},
      {"certificate file that starts with a private key",
       [&](const testing_support::TempDir& d) {
         // A key block ahead of the certificate makes the certificate parse fail. The same x509
         // text is logged and returned as the failure.
         return https_test::WriteAgentFiles(d, pki.ca.caPem(), pki.agent.keyPem + pki.agent.certPem, pki.agent.keyPem);
       },
       [&](const Paths& p) { return Lines{adding(p), "Error while parsing client cert x509: malformed certificate"}; },
       "x509: malformed certificate", "", false},
      {"certificate file without PEM",
       [&](const testing_support::TempDir& d) {
         return https_test::WriteAgentFiles(d, pki.ca.caPem(), "not a certificate\n", pki.agent.keyPem);
       },
       [&](const Paths& p) {
         return Lines{adding(p), "Error while parsing client cert x509: no PEM block found in " + p.serverCert};
       },
       "", "", false},
      {"key file missing",
       [&](const testing_support::TempDir& d) {
         Paths p = https_test::WriteAgentFiles(d, pki.ca.caPem(), pki.agent.certPem, "");
         std::filesystem::remove(p.serverKey);
         return p;
       },
       [&](const Paths& p) {
         // The certificate's common name is logged and stored before the key file is read. A
         // missing key therefore leaves qaxServerDNS set but no client.
         return Lines{adding(p), "qaxServerDNS fs1.test",
                      "Error while reading serverkey file, err : open " + p.serverKey + ": no such file or directory"};
       },
       "", "fs1.test", false},
      {"key not matching the certificate",
       [&](const testing_support::TempDir& d) {
         // With a key that does not belong to the certificate, InitClient still sets the DNS name
         // and a client but returns a failure. The next test shows that this client presents no
         // certificate.
         return https_test::WriteAgentFiles(d, pki.ca.caPem(), pki.agent.certPem, pki.server.keyPem);
       },
       [&](const Paths& p) {
         return Lines{adding(p), "qaxServerDNS fs1.test", "qax server dns name from cert is fs1.test"};
       },
       "tls: private key does not match public key", "fs1.test", true},
      {"key file holding a certificate",
       [&](const testing_support::TempDir& d) {
         return https_test::WriteAgentFiles(d, pki.ca.caPem(), pki.agent.certPem, pki.agent.certPem);
       },
       [&](const Paths& p) {
         return Lines{adding(p), "qaxServerDNS fs1.test", "qax server dns name from cert is fs1.test"};
       },
       "tls: found a certificate rather than a key in the PEM for the private key", "fs1.test", true},
      {"no common name", agentFiles(pki.noName),
       [&](const Paths& p) { return Lines{adding(p), "qaxServerDNS ", "qax server dns name from cert is "}; },
       std::nullopt, "", true},
      {"complete, PKCS #8 key", agentFiles(pki.agent),
       [&](const Paths& p) {
         return Lines{adding(p), "qaxServerDNS fs1.test", "qax server dns name from cert is fs1.test"};
       },
       std::nullopt, "fs1.test", true},
      {"complete, PKCS #1 key", agentFiles(pki.agentPkcs1),
       [&](const Paths& p) {
         return Lines{adding(p), "qaxServerDNS fs2.test", "qax server dns name from cert is fs2.test"};
       },
       std::nullopt, "fs2.test", true},
      {"complete, SEC 1 key", agentFiles(pki.agentSec1),
       [&](const Paths& p) {
         return Lines{adding(p), "qaxServerDNS fs3.test", "qax server dns name from cert is fs3.test"};
       },
       std::nullopt, "fs3.test", true},
      {"empty CA directory",
       [&](const testing_support::TempDir& d) {
         // An empty CA directory is not an error: no "Adding" line is logged and set-up succeeds.
         return https_test::WriteAgentFiles(d, "", pki.agent.certPem, pki.agent.keyPem);
       },
       [](const Paths&) { return Lines{"qaxServerDNS fs1.test", "qax server dns name from cert is fs1.test"}; },
       std::nullopt, "fs1.test", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    Paths paths = c.layout(dir);
    AgentState state;
    testing_support::LogCapture log;
    Status got = InitClient(paths, state);
    EXPECT_EQ(log.Lines(), c.lines(paths));
    // Success must match an unset failure. The text is compared only when a nonempty text is
    // expected, so "" stands for a failure with any text.
    EXPECT_EQ(got.has_value(), !c.failure.has_value());
    if (!got && c.failure && !c.failure->empty()) {
      EXPECT_EQ(got.error().text, *c.failure);
    }
    EXPECT_EQ(state.qaxServerDNS, c.dns);
    EXPECT_EQ(state.httpClient != nullptr, c.client);
  }
}

// Each case starts from an empty CA directory, writes the listed files, and sends a GET to the
// stub. The request succeeds only if the CA became a trust root. Only plain CERTIFICATE blocks
// count: a block with header lines, or one of type TRUSTED CERTIFICATE, is skipped. Other text,
// keys, other file names and empty files do not stop a plain block from being used.
TEST(InitClientTest, TrustsExactlyTheCertificateBlocksOfTheCaDirectory) {
  const auto& pki = SharedPki();
  const std::string ca = pki.ca.caPem();
  struct Case {
    const char* name;
    std::map<std::string, std::string> caFiles;
    bool trusted;
  };
  const Case cases[] = {
      {"the CA", {{"ca.pem", ca}}, true},
      {"no file", {}, false},
      {"the CA in a block with header lines",
       {{"ca.pem", replaceAll(ca, "-----BEGIN CERTIFICATE-----\n", "-----BEGIN CERTIFICATE-----\nComment: ours\n\n")}},
       false},
      {"the CA in a block of another type", {{"ca.pem", replaceAll(ca, "CERTIFICATE", "TRUSTED CERTIFICATE")}}, false},
      {"the CA after a key and text, in a file of any name",
       {{"zz.crt", "some text\n" + pki.agent.keyPem + ca}, {"empty", ""}}, true},
      {"a header-line block next to the plain CA",
       {{"a.pem", replaceAll(ca, "-----BEGIN CERTIFICATE-----\n", "-----BEGIN CERTIFICATE-----\nX: y\n\n")},
        {"b.pem", ca}},
       true},
  };
  auto stub = https_test::StartStub();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    Paths paths = https_test::WriteAgentFiles(dir, "", pki.agent.certPem, pki.agent.keyPem);
    for (const auto& [name, text] : c.caFiles) testing_support::WriteFile(paths.caDir + name, text);
    AgentState state;
    testing_support::LogCapture quiet;
    ASSERT_TRUE(InitClient(paths, state).has_value());
    // The URL uses localhost, which the stub's certificate names, so only trust in the CA decides
    // the outcome.
    auto got = state.httpClient->Send({"GET", "https://localhost:" + std::to_string(stub->port()) + "/", {}, ""});
    EXPECT_EQ(got.has_value(), c.trusted) << (got ? "" : got.error().text);
  }
}

// Even though InitClient fails, the client is kept. A stub that does not require a client
// certificate answers it with an empty subject. A stub that requires one refuses the handshake.
TEST(InitClientTest, AKeyThatDoesNotMatchGivesAClientWithoutCertificate) {
  const auto& pki = SharedPki();
  testing_support::TempDir dir;
  Paths paths = https_test::WriteAgentFiles(dir, pki.ca.caPem(), pki.agent.certPem, pki.server.keyPem);
  AgentState state;
  {
    testing_support::LogCapture quiet;
    ASSERT_FALSE(InitClient(paths, state).has_value());
  }
  ASSERT_NE(state.httpClient, nullptr);

  auto optional = https_test::StartStub({}, optionalClientCert());
  auto got = state.httpClient->Send({"GET", "https://127.0.0.1:" + std::to_string(optional->port()) + "/", {}, ""});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(optional->Requests().at(0).clientSubject, "");

  auto required = https_test::StartStub();
  EXPECT_FALSE(state.httpClient->Send({"GET", "https://127.0.0.1:" + std::to_string(required->port()) + "/", {}, ""})
                   .has_value());
  // Zero requests and at least one handshake failure show that the refusal happened during TLS,
  // before any HTTP.
  EXPECT_EQ(required->RequestCount(), 0u);
  EXPECT_GE(required->HandshakeFailures(), 1);
}

// The client over curl, built with the shared CA as its roots and the agent's identity.
class CurlClientTest : public ::testing::Test {
 protected:
  // The client is built directly from the shared CA and the agent's pair, without InitClient. If
  // the pair fails to load, the expectation fails but a client without identity is still returned.
  static std::shared_ptr<HttpClient> NewClient(HttpClientOptions options = {}) {
    const auto& pki = SharedPki();
    ClientTls tls;
    tls.roots = pem::TrustCertificates(pki.ca.caPem(), true);
    auto pair = pem::LoadKeyPair(pki.agent.certPem, pki.agent.keyPem);
    EXPECT_TRUE(pair.has_value());
    if (pair) tls.identity = std::move(*pair);
    return NewCurlHttpClient(std::move(tls), options);
  }
  std::string Url(const world::StubTelemetry& stub, const std::string& path = "/api/v1/telemetry/register",
                  const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(stub.port()) + path;
  }
  static HttpRequest Post(std::string url, std::string body = R"({"name":"FS1"})") {
    return {"POST", std::move(url), {{"Content-Type", "application/json"}}, std::move(body)};
  }
};

TEST_F(CurlClientTest, PresentsItsCertificateOverTlsWithoutAlpnAndAsksForGzip) {
  auto stub = https_test::StartStub({StubReply::Ok("first"), StubReply::Ok("second")});
  auto client = NewClient();
  struct Case {
    const char* host;
    const char* sni;
    const char* body;
  };
  const Case cases[] = {{"localhost", "localhost", "first"}, {"127.0.0.1", "", "second"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = client->Send(Post(Url(*stub, "/p", c.host)));
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->statusCode, 200);
    ASSERT_TRUE(got->body.has_value());
    EXPECT_EQ(*got->body, c.body);
    const world::StubRequest q = stub->Requests().back();
    EXPECT_EQ(q.clientCommonName, "fs1.test");
    EXPECT_EQ(q.serverName, c.sni);
    EXPECT_EQ(q.alpn, "");
    EXPECT_EQ(q.protocol, "TLSv1.3");
    EXPECT_EQ(q.Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(q.Header("Content-Type"), "application/json");
    EXPECT_FALSE(q.HasHeader("Expect"));
    EXPECT_FALSE(q.HasHeader("Cookie"));
  }
}

// The wrongHost certificate is signed by the trusted CA but names wrong.test. The host-name check
// therefore fails before any request reaches the stub, and the error carries the Post "url":
// prefix.
TEST_F(CurlClientTest, RefusesAServerWhoseCertificateNamesAnotherHost) {
  auto stub = https_test::StartStub({}, withIdentity(SharedPki().wrongHost));
  auto got = NewClient()->Send(Post(Url(*stub)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(stub->RequestCount(), 0u);
  EXPECT_NE(got.error().text.find("Post \"" + Url(*stub) + "\": "), std::string::npos) << got.error().text;
}

// A new stub for each status redirects once to /moved. Statuses 301, 302 and 303 turn the POST
// into a bodiless GET. Statuses 307 and 308 repeat the POST with its body.
TEST_F(CurlClientTest, FollowsRedirectsLikeTheTelemetryServerExpects) {
  struct Case {
    int status;
    const char* method;
    bool keepsBody;
  };
  const Case cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false},
                        {307, "POST", true}, {308, "POST", true}};
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto stub = https_test::StartStub({StubReply::Redirect(c.status, "/moved"), StubReply::Ok("final")});
    auto got = client->Send(Post(Url(*stub), "payload"));
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->statusCode, 200);
    EXPECT_EQ(got->body.value_or("?"), "final");
    auto requests = stub->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.method);
    EXPECT_EQ(requests[1].target, "/moved");
    EXPECT_EQ(requests[1].body, c.keepsBody ? "payload" : "");
  }
}

// Ten redirects are followed and reach "ok". With eleven, the stub sees the original request plus
// ten followed redirects, 11 in all, and the eleventh redirect is refused.
TEST_F(CurlClientTest, FollowsAtMostTenRedirects) {
  auto client = NewClient();
  auto ten = https_test::StartStub({StubReply::Redirect(302, "/again", 10), StubReply::Ok("ok")});
  auto got = client->Send(Post(Url(*ten)));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->body.value_or("?"), "ok");

  auto eleven = https_test::StartStub({StubReply::Redirect(302, "/again", 11), StubReply::Ok("ok")});
  EXPECT_FALSE(client->Send(Post(Url(*eleven))).has_value());
  EXPECT_EQ(eleven->RequestCount(), 11u);
}

// An unsupported scheme and a host containing a space both end the send after the first request,
// with no follow-up reaching the stub.
TEST_F(CurlClientTest, ARedirectThatCannotBeFollowedIsASendFailure) {
  auto client = NewClient();
  for (const char* location : {"ftp://127.0.0.1/x", "https://bad host/"}) {
    SCOPED_TRACE(location);
    auto stub = https_test::StartStub({StubReply::Redirect(302, location), StubReply::Ok("ok")});
    EXPECT_FALSE(client->Send(Post(Url(*stub))).has_value());
    EXPECT_EQ(stub->RequestCount(), 1u);
  }
}

// big is 100000 'x' bytes with every seventh byte set to 'a'+i%26; for example i=7 gives 'h'. Both
// the short JSON body and big must come back byte for byte after decompression.
TEST_F(CurlClientTest, DecompressesGzipBodies) {
  std::string big(100000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  auto stub = https_test::StartStub(
      {StubReply::Ok(R"({"opt-in":"yes"})").WithGzip(), StubReply::Ok(big).WithGzip()});
  auto client = NewClient();
  for (const std::string& want : {std::string(R"({"opt-in":"yes"})"), big}) {
    auto got = client->Send(Post(Url(*stub)));
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->body.value_or("?"), want);
  }
}

// The response arrived, so Send succeeds with status 200. The truncated body shows up only as a
// missing body.
TEST_F(CurlClientTest, ABodyCutShortIsAReadFailureOfAnArrivedResponse) {
  auto stub = https_test::StartStub({StubReply::Ok(R"({"opt-in":"yes"})").WithCutShort()});
  auto got = NewClient()->Send(Post(Url(*stub)));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->statusCode, 200);
  EXPECT_FALSE(got->body.has_value());
}

// A 300 ms limit against a reply delayed 60 s must fail, with "timed out" in the text.
TEST_F(CurlClientTest, GivesUpWhenTheExchangeOutlastsTheTimeLimit) {
  auto stub = https_test::StartStub({StubReply::Ok("late").WithDelay(60s)});
  auto got = NewClient(withTimeout(300ms))->Send(Post(Url(*stub)));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text.find("timed out"), std::string::npos) << got.error().text;
}

// Every proxy variable points at port 9 on loopback, so a client that used them would never reach
// the stub. The old values are restored before the assertions, so a failed assertion cannot leave
// them set.
TEST_F(CurlClientTest, IgnoresProxySettingsOfTheEnvironment) {
  auto stub = https_test::StartStub();
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
    ::setenv(n, "http://127.0.0.1:9", 1);
  }
  auto got = NewClient()->Send(Post(Url(*stub)));
  for (const auto& [n, v] : saved) {
    if (v) {
      ::setenv(n.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(n.c_str());
    }
  }
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(stub->RequestCount(), 1u);
}

// All three POSTs arrive on the stub's first connection. The Set-Cookie in each reply is never
// sent back.
TEST_F(CurlClientTest, KeepsConnectionsAliveAndSendsNoCookies) {
  auto stub = https_test::StartStub({StubReply::Ok("{}").WithHeader("Set-Cookie", "session=1; Path=/")});
  auto client = NewClient();
  for (int i = 0; i < 3; ++i) {
    auto got = client->Send(Post(Url(*stub)));
    ASSERT_TRUE(got.has_value()) << got.error().text;
  }
  auto requests = stub->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& q : requests) {
    EXPECT_EQ(q.connection, 1);
    EXPECT_FALSE(q.HasHeader("Cookie"));
  }
}

// The stub closes the connection after "one". The second send must still succeed over a new
// connection, which makes two accepted.
TEST_F(CurlClientTest, AKeptConnectionThatTheServerClosedIsReplacedByANewOne) {
  auto stub = https_test::StartStub({StubReply::Ok("one").WithHangUp(), StubReply::Ok("two")});
  auto client = NewClient();
  for (const char* want : {"one", "two"}) {
    auto got = client->Send(Post(Url(*stub)));
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->body.value_or("?"), want);
  }
  EXPECT_EQ(stub->ConnectionsAccepted(), 2);
}

TEST_F(CurlClientTest, AnUnparsableUrlIsASendFailure) {
  auto got = NewClient()->Send(Post("https://bad host/"));
  ASSERT_FALSE(got.has_value());
  // rfind(prefix, 0) == 0 is a prefix test: the text must begin with Post and the quoted URL.
  EXPECT_EQ(got.error().text.rfind("Post \"https://bad host/\": ", 0), 0u) << got.error().text;
}

}  // namespace
}  // namespace agent
