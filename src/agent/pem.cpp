/*
 * Finds PEM blocks in text, decodes their base64 bodies and turns them into OpenSSL certificates
 * and keys. decode looks for "-----BEGIN " at line starts and tries parseBlock at each one; after
 * a malformed block it moves on to the next marker, so one bad block never hides later ones.
 * TrustCertificates keeps whatever certificates parse. LoadKeyPair fails on any bad certificate,
 * takes the first private-key block and checks it against the first certificate's public key.
 */
#include "agent/pem.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>

namespace agent::pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Dropping trailing blanks, tabs and carriage returns lets CRLF files and padded marker lines
// match the expected markers.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits off the next line (without its line feed).
std::string_view nextLine(std::string_view& rest) {
  // With no line feed left, the whole remainder is the last line and rest becomes empty, which
  // ends parseBlock's loop.
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Skips whitespace anywhere in the input. acc may shift past its width, but only its low bits are
// read, and unsigned overflow just discards the high ones. Four characters with one '=' carry 18
// data bits: two bytes come out and the last 2 bits are dropped.
std::optional<std::string> base64Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  size_t pad = 0, chars = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      ++chars;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    ++chars;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The total, padding included, must fill whole groups of four, and at most two '=' may appear;
  // any data character after padding has already failed above.
  if (chars % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

// Parses one block starting at a "-----BEGIN " line; nullopt when malformed.
std::optional<Block> parseBlock(std::string_view& text) {
  // The function works on a copy, so `text` moves past the block only when the whole block
  // succeeds.
  std::string_view rest = text;
  std::string_view first = trimRight(nextLine(rest));
  // The line must be at least as long as both markers together so they cannot overlap; exactly
  // that length gives an empty type.
  if (first.substr(0, kBegin.size()) != kBegin || first.size() < kBegin.size() + kDashes.size() ||
      first.substr(first.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  Block b;
  b.type = std::string(first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size()));
  std::string endLine = std::string(kEnd) + b.type + std::string(kDashes);
  std::string body;
  bool inHeaders = true;
  while (!rest.empty()) {
    std::string_view line = trimRight(nextLine(rest));
    // The end line must name the begin line's type. Any other "-----END " line, or running out of
    // lines, makes the block malformed.
    if (line == endLine) {
      auto der = base64Decode(body);
      if (!der) return std::nullopt;
      b.der = std::move(*der);
      text = rest;
      return b;
    }
    if (line.substr(0, kEnd.size()) == kEnd) return std::nullopt;
    // Leading lines containing ':' are headers and are recorded only as hasHeaders. The first line
    // without a ':' ends them: a blank one is the usual separator and is skipped, any other is
    // already body.
    if (inHeaders) {
      if (line.find(':') != std::string_view::npos) {
        b.hasHeaders = true;
        continue;
      }
      inHeaders = false;
      if (line.empty()) continue;
    }
    body.append(line);
  }
  return std::nullopt;
}

// Moves `text` to the next line that starts with "-----BEGIN "; false when there is none.
bool seekBegin(std::string_view& text) {
  size_t pos = 0;
  while (true) {
    size_t at = text.find(kBegin, pos);
    if (at == std::string_view::npos) return false;
    // A marker in the middle of a line does not count, and the search resumes one byte later.
    if (at == 0 || text[at - 1] == '\n') {
      text = text.substr(at);
      return true;
    }
    pos = at + 1;
  }
}

std::vector<Block> decode(std::string_view text, bool firstOnly) {
  std::vector<Block> out;
  while (seekBegin(text)) {
    std::string_view attempt = text;
    if (auto b = parseBlock(attempt)) {
      out.push_back(std::move(*b));
      text = attempt;
      if (firstOnly) break;
    } else {
      // Skipping only the marker lets the next search find a later block, including one that
      // starts inside the malformed block's lines.
      text = text.substr(kBegin.size());
    }
  }
  return out;
}

bool namesPrivateKey(const std::string& type) {
  // Matches "PRIVATE KEY", or any type that has something before a final " PRIVATE KEY", such as
  // "EC PRIVATE KEY".
  constexpr std::string_view kSuffix = " PRIVATE KEY";
  return type == "PRIVATE KEY" ||
         (type.size() > kSuffix.size() && std::string_view(type).substr(type.size() - kSuffix.size()) == kSuffix);
}

PkeyPtr parsePrivateKey(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()))) return PkeyPtr(k);
  // d2i functions advance the pointer they are given, so it is reset before the second attempt,
  // which reads the bytes as an EC key.
  p = reinterpret_cast<const unsigned char*>(der.data());
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()))) return PkeyPtr(k);
  return nullptr;
}

}  // namespace

std::vector<Block> DecodeAll(std::string_view text) { return decode(text, false); }

std::optional<Block> DecodeFirst(std::string_view text) {
  auto v = decode(text, true);
  if (v.empty()) return std::nullopt;
  return std::move(v.front());
}

Result<X509Ptr> ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Bytes left over after the certificate make the input malformed even though the certificate
  // itself parsed.
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return Fail("x509: malformed certificate");
  }
  return X509Ptr(x);
}

std::string SubjectCommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (!name) return {};
  // The last common name wins when a subject carries several.
  int idx = -1, last = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0) last = idx;
  if (last < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

std::vector<X509Ptr> TrustCertificates(std::string_view text, bool skipBlocksWithHeaders) {
  std::vector<X509Ptr> out;
  for (const Block& b : DecodeAll(text)) {
    if (b.type != "CERTIFICATE" || (skipBlocksWithHeaders && b.hasHeaders)) continue;
    if (auto c = ParseCertificate(b.der)) out.push_back(std::move(*c));
  }
  return out;
}

Result<KeyPair> LoadKeyPair(std::string_view certPem, std::string_view keyPem) {
  KeyPair pair;
  std::vector<Block> certBlocks = DecodeAll(certPem);
  if (certBlocks.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  std::vector<std::string> skipped;
  // Unlike TrustCertificates, one unparsable certificate fails the whole load; other block types
  // are only remembered for the error text.
  for (const Block& b : certBlocks) {
    if (b.type != "CERTIFICATE") {
      skipped.push_back(b.type);
      continue;
    }
    auto c = ParseCertificate(b.der);
    if (!c) return Fail(c.error());
    pair.chain.push_back(std::move(*c));
  }
  if (pair.chain.empty()) {
    std::string types;
    for (const auto& t : skipped) types += (types.empty() ? "" : " ") + t;
    return Fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of "
                "the following types: [" + types + "]");
  }
  std::vector<Block> keyBlocks = DecodeAll(keyPem);
  if (keyBlocks.empty()) return Fail("tls: failed to find any PEM data in key input");
  const Block* keyBlock = nullptr;
  bool sawCertificate = false;
  for (const Block& b : keyBlocks) {
    if (b.type == "PRIVATE KEY" || namesPrivateKey(b.type)) {
      keyBlock = &b;
      break;
    }
    // A certificate seen before any key block replaces the generic error with the more specific
    // one below.
    if (b.type == "CERTIFICATE") sawCertificate = true;
  }
  if (!keyBlock) {
    if (sawCertificate) return Fail("tls: found a certificate rather than a key in the PEM for the private key");
    return Fail("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
  }
  pair.key = parsePrivateKey(keyBlock->der);
  if (!pair.key) return Fail("tls: failed to parse private key");
  // X509_get0_pubkey does not pass ownership, so nothing is freed here; EVP_PKEY_eq returns 1 only
  // for matching keys.
  EVP_PKEY* pub = X509_get0_pubkey(pair.chain.front().get());
  if (!pub || EVP_PKEY_eq(pub, pair.key.get()) != 1) return Fail("tls: private key does not match public key");
  return pair;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FileOp("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return Fail(Error::FileOp("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace agent::pem
