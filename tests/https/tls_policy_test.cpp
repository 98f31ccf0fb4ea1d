// The process-wide TLS policy on the wire: a TLS 1.2 peer that offers or accepts only one of the four suites with RSA
// key exchange still completes a handshake with the agent's client (curl) and with a server context of the agent.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "agent/https_client.h"
#include "agent/tls.h"
#include "https_fixture.h"

namespace agent {
namespace {

// The four suites each test loops over. A SCOPED_TRACE with the suite's name marks which suite a
// failure belongs to.
const char* const kRsaSuites[] = {"AES128-GCM-SHA256", "AES256-GCM-SHA384", "AES128-SHA", "AES256-SHA"};

// Default stub options, with only the TLS 1.2 cipher list replaced by the single suite given.
world::StubOptions tls12Only(const char* suite) {
  world::StubOptions o;
  o.tls12Ciphers = suite;
  return o;
}

class TlsPolicyTest : public ::testing::Test {
 protected:
  // The policy is process-wide, so it is applied before every test. A fatal ASSERT inside SetUp
  // makes gtest skip the test body when applying it yields no value.
  void SetUp() override { ASSERT_TRUE(tls::ApplyProcessPolicy().has_value()); }
};

TEST_F(TlsPolicyTest, TheClientCompletesAHandshakeWithAPeerThatAcceptsOnlyOneRsaSuite) {
  const auto& pki = https_test::SharedPki();
  ClientTls tlsConfig;
  tlsConfig.roots = pem::TrustCertificates(pki.ca.caPem(), true);
  // The client presents the agent's certificate. The stub reports its common name back, and it is
  // checked below as fs1.test.
  auto pair = pem::LoadKeyPair(pki.agent.certPem, pki.agent.keyPem);
  ASSERT_TRUE(pair.has_value());
  tlsConfig.identity = std::move(*pair);
  auto client = NewCurlHttpClient(std::move(tlsConfig));
  for (const char* suite : kRsaSuites) {
    SCOPED_TRACE(suite);
    // A fresh stub for each suite, so each handshake is the first one against a stub limited to
    // that suite.
    auto stub = https_test::StartStub({}, tls12Only(suite));
    auto got = client->Send({"GET", "https://127.0.0.1:" + std::to_string(stub->port()) + "/", {}, ""});
    ASSERT_TRUE(got.has_value()) << got.error().text;
    auto requests = stub->Requests();
    // Exactly one recorded request shows that the handshake finished and the GET arrived once.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].protocol, "TLSv1.2");
    // The stub's own record of the connection must name TLS 1.2 and the very suite it was limited
    // to.
    EXPECT_EQ(requests[0].cipher, suite);
    EXPECT_EQ(requests[0].clientCommonName, "fs1.test");
  }
}

TEST_F(TlsPolicyTest, AServerContextCompletesAHandshakeWithAPeerThatOffersOnlyOneRsaSuite) {
  const auto& pki = https_test::SharedPki();
  auto pair = pem::LoadKeyPair(pki.server.certPem, pki.server.keyPem);
  ASSERT_TRUE(pair.has_value());
  // The server side comes from the agent's own context factory. The peer below is plain OpenSSL,
  // so any refusal of a suite shows up on the agent's side.
  auto server = tls::NewContext(tls::Role::kServer);
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(tls::UseKeyPair(server->get(), *pair).has_value());

  for (const char* suite : kRsaSuites) {
    SCOPED_TRACE(suite);
    // Pinning the minimum and maximum version to TLS 1.2 makes the one-suite cipher list the whole
    // offer. That list governs TLS 1.2 and lower, not TLS 1.3.
    tls::CtxPtr peer(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(peer);
    SSL_CTX_set_min_proto_version(peer.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(peer.get(), TLS1_2_VERSION);
    // Returns 1 only when at least one named cipher is available in this OpenSSL build.
    ASSERT_EQ(SSL_CTX_set_cipher_list(peer.get(), suite), 1);

    int fds[2];
    // Both ends of a connected local socket pair stay in this process, so no network port is
    // needed.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    tls::SslPtr serverSsl(SSL_new(server->get()));
    tls::SslPtr peerSsl(SSL_new(peer.get()));
    SSL_set_fd(serverSsl.get(), fds[0]);
    SSL_set_fd(peerSsl.get(), fds[1]);
    int accepted = 0;
    // SSL_accept and SSL_connect both block on their sockets and each waits for the other's
    // messages, so the accepting side runs on its own thread.
    std::thread acceptor([&] { accepted = SSL_accept(serverSsl.get()); });
    int connected = SSL_connect(peerSsl.get());
    if (connected != 1) ::shutdown(fds[1], SHUT_RDWR);  // lets the acceptor give up too
    // Joining before the checks means `accepted` is read only after the thread has written it.
    acceptor.join();
    EXPECT_EQ(connected, 1) << tls::LastErrorText();
    EXPECT_EQ(accepted, 1);
    EXPECT_STREQ(SSL_get_cipher_name(peerSsl.get()), suite);
    // SSL_set_fd does not hand the descriptors over, so the SSL objects are freed first and the
    // sockets are closed explicitly afterwards.
    serverSsl.reset();
    peerSsl.reset();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace agent
