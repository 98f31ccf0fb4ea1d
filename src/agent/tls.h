// The one place that makes TLS contexts. Every TLS connection of the process (directory, HTTPS client, RPC
// endpoint) takes its context from here, so the process-wide policy applies to all of them.
//
// The policy: the library's default cipher suites, plus the four TLS 1.2 suites with RSA key exchange
// (TLS_RSA_WITH_AES_128_GCM_SHA256, TLS_RSA_WITH_AES_256_GCM_SHA384, TLS_RSA_WITH_AES_128_CBC_SHA,
// TLS_RSA_WITH_AES_256_CBC_SHA) ranked below every ECDHE suite; protocol versions TLS 1.2 to 1.3.
//
// ApplyProcessPolicy is called once by start-up before any TLS connection; the rest is safe from any thread.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/error.h"
#include "agent/pem.h"

namespace agent::tls {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

enum class Role { kClient, kServer };

// Widens the process's cipher suites (start-up). Fails when the library refuses the list.
Status ApplyProcessPolicy();
// The OpenSSL cipher string of the policy (TLS 1.2 and below).
const std::string& CipherList();

// Applies the policy to a context made elsewhere (e.g. by libcurl): versions and cipher list.
Status ApplyPolicy(SSL_CTX* ctx);

// A fresh context for the role with the policy applied; peer verification is off until the caller sets it up.
Result<CtxPtr> NewContext(Role role);

// Client side: trust exactly `anchors` (never the system's roots) and verify the peer.
Status TrustOnly(SSL_CTX* ctx, const std::vector<pem::X509Ptr>& anchors);
// Client side: expect `serverName` on the peer's certificate (DNS name, or IP address when it is one) and send it
// as SNI unless it is an IP address.
Status ExpectServerName(SSL* ssl, const std::string& serverName);
// Server or client identity.
Status UseKeyPair(SSL_CTX* ctx, const pem::KeyPair& pair);

// The library's error queue as one text (and cleared), for failure messages.
std::string LastErrorText();

}  // namespace agent::tls
