// PEM and X.509 helpers shared by the directory connection, the HTTPS client and the RPC endpoint.
// Pure functions; safe from any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/error.h"

namespace agent::pem {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct Block {
  std::string type;      // "CERTIFICATE", "PRIVATE KEY", …
  bool hasHeaders = false;  // "Key: value" lines before the base64 body
  std::string der;       // the decoded body
};

// Every well-formed block, in order. Text between blocks and malformed blocks are skipped.
std::vector<Block> DecodeAll(std::string_view text);
// The first well-formed block, if any.
std::optional<Block> DecodeFirst(std::string_view text);

// Parses DER as an X.509 certificate; the failure text reads "x509: malformed certificate".
Result<X509Ptr> ParseCertificate(const std::string& der);
// The subject's common name; empty when it has none.
std::string SubjectCommonName(X509* cert);

// Certificates for a trust store: every CERTIFICATE block that parses. With `skipBlocksWithHeaders`, blocks that
// carry header lines are left out too. Other blocks and unparsable certificates are skipped silently.
std::vector<X509Ptr> TrustCertificates(std::string_view text, bool skipBlocksWithHeaders);

// The server's identity: every CERTIFICATE block of `certPem` in order forms the chain, the first block of `keyPem`
// whose type names a private key is the key (PKCS #1, PKCS #8 or SEC 1), and it must match the first certificate.
struct KeyPair {
  std::vector<X509Ptr> chain;
  PkeyPtr key;
};
Result<KeyPair> LoadKeyPair(std::string_view certPem, std::string_view keyPem);

// Whole-file read; the failure reads "open <path>: …" or "read <path>: …".
Result<std::string> ReadFile(const std::string& path);

}  // namespace agent::pem
