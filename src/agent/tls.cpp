#include "agent/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace agent::tls {
namespace {

// Adding suites that the defaults already hold changes nothing; "+kRSA" then moves every suite with RSA key
// exchange to the end, below all ECDHE (and DHE) suites, whatever the library's default order is.
const std::string kPolicy =
    "DEFAULT:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA:+kRSA";

std::mutex gMu;
bool gApplied = false;  // guarded by gMu

bool isIpAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// OpenSSL fills a certificate's cached extensions on first use without a lock; doing it once here, before the
// certificate is shared between connections of several threads, keeps that first use single-threaded.
void warmUp(X509* cert) { X509_check_purpose(cert, -1, 0); }

}  // namespace

const std::string& CipherList() { return kPolicy; }

std::string LastErrorText() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

Status ApplyProcessPolicy() {
  SSL_CTX* probe = SSL_CTX_new(TLS_method());
  if (!probe) return Fail(LastErrorText());
  int ok = SSL_CTX_set_cipher_list(probe, kPolicy.c_str());
  SSL_CTX_free(probe);
  if (ok != 1) return Fail(LastErrorText());
  std::lock_guard lock(gMu);
  gApplied = true;
  return {};
}

Status ApplyPolicy(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Fail(LastErrorText());
  }
  bool applied;
  {
    std::lock_guard lock(gMu);
    applied = gApplied;
  }
  if (applied && SSL_CTX_set_cipher_list(ctx, kPolicy.c_str()) != 1) return Fail(LastErrorText());
  return {};
}

Result<CtxPtr> NewContext(Role role) {
  CtxPtr ctx(SSL_CTX_new(role == Role::kClient ? TLS_client_method() : TLS_server_method()));
  if (!ctx) return Fail(LastErrorText());
  if (auto s = ApplyPolicy(ctx.get()); !s) return Fail(s.error());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

Status TrustOnly(SSL_CTX* ctx, const std::vector<pem::X509Ptr>& anchors) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return Fail(LastErrorText());
  for (const auto& c : anchors) {
    warmUp(c.get());
    if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error();  // duplicates are fine
  }
  // Every certificate of the CA directory is an anchor of its own, an intermediate one included.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(ctx, store);  // takes ownership
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

Status ExpectServerName(SSL* ssl, const std::string& serverName) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIpAddress(serverName)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1) return Fail(LastErrorText());
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size()) != 1) return Fail(LastErrorText());
  if (!serverName.empty() && SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1) return Fail(LastErrorText());
  return {};
}

Status UseKeyPair(SSL_CTX* ctx, const pem::KeyPair& pair) {
  if (pair.chain.empty() || !pair.key) return Fail("tls: no certificate or key");
  for (const auto& c : pair.chain) warmUp(c.get());
  if (SSL_CTX_use_certificate(ctx, pair.chain.front().get()) != 1) return Fail(LastErrorText());
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, pair.chain[i].get()) != 1) return Fail(LastErrorText());
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1) return Fail(LastErrorText());
  return {};
}

}  // namespace agent::tls
