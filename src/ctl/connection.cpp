/*
 * Builds the control tool's TLS connection to the agent. ParseTarget splits the --address text
 * into host and port. Connect makes a client context and loads anchors from --ca or from every
 * regular file of the CA directory. It takes the expected name from --server-name or from the
 * subject common name of the agent's own certificate, then dials TCP and runs the handshake. With
 * insecure set, no anchors or name are set, so verification stays off. Each failure carries an
 * exit status and a text that says which option to give.
 */
#include "ctl/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <vector>

#include "agent/error.h"
#include "agent/pem.h"
#include "agent/tls.h"

namespace ctl {
namespace {

namespace fs = std::filesystem;
using agent::pem::X509Ptr;

// The whole text must be decimal digits from 1 to 65535. For example, "8443" gives 8443, while "",
// "0", "65536" and "84x" fail. The error text quotes the whole address.
CtlResult<uint16_t> parsePort(std::string_view text, const std::string& whole) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return Failure(ExitStatus::kUsage, "bad port in --address " + whole);
  }
  return static_cast<uint16_t>(value);
}

// Every certificate of every regular file of the CA directory, files in name order.
CtlResult<std::vector<X509Ptr>> caDirectoryCertificates(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  // The error_code form stops the loop at the first listing error instead of throwing. An entry
  // whose type cannot be read counts as not a regular file. A link to a regular file counts.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_regular_file(typeEc)) files.push_back(it->path());
  }
  if (ec) {
    return Failure(ExitStatus::kTls, "cannot read the CA directory: " +
                                         agent::Error::FileOp("open", dir, ec.value()).text +
                                         " — give the CA with --ca FILE");
  }
  // Sorting makes the anchor order independent of the order the directory lists its files.
  std::sort(files.begin(), files.end());
  std::vector<X509Ptr> out;
  for (const fs::path& f : files) {
    auto text = agent::pem::ReadFile(f.string());
    if (!text) continue;  // one unreadable file does not hide the others
    for (auto& c : agent::pem::TrustCertificates(*text, false)) out.push_back(std::move(c));
  }
  if (out.empty()) {
    return Failure(ExitStatus::kTls, "no CA certificate in " + dir + " — give the CA with --ca FILE");
  }
  return out;
}

CtlResult<std::vector<X509Ptr>> caFileCertificates(const std::string& file) {
  auto text = agent::pem::ReadFile(file);
  if (!text) return Failure(ExitStatus::kTls, "cannot read --ca: " + text.error().text);
  auto out = agent::pem::TrustCertificates(*text, false);
  if (out.empty()) return Failure(ExitStatus::kTls, "no PEM certificate in " + file);
  return out;
}

// A connected TCP socket, or the failure naming the address.
CtlResult<int> dial(const Target& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string port = std::to_string(target.port);
  if (int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    std::string reason = ::gai_strerror(rc);
    // The resolver's reason is lowercased at its first letter because it is quoted mid-sentence.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Failure(ExitStatus::kCannotConnect, "cannot connect to " + target.Text() + ": cannot resolve " +
                                                   target.host + ": " + reason);
  }
  int err = 0;
  // Tries each resolved address in order, and the first that connects wins. err keeps the errno of
  // the last failure, so the message describes the last address tried.
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(list);
      int one = 1;  // a call is one small write; don't hold it back for an acknowledgement
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  std::string message = "cannot connect to " + target.Text() + ": " + agent::Error::Describe(err);
  // A refused connection usually means nothing listens on the port, hence the hint.
  if (err == ECONNREFUSED) message += " — is the agent running?";
  return Failure(ExitStatus::kCannotConnect, message);
}

}  // namespace

std::string Target::Text() const {
  // A host with a colon is IPv6 and is bracketed, so "::1" with port 8443 gives "[::1]:8443".
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Accepted forms: "[::1]:9000" gives host ::1 and port 9000. "[::1]" gives host ::1 and leaves
// Target's port as initialized. "h:9000", with exactly one colon, gives host h and port 9000. "h"
// or "::1", with several colons, makes the whole text the host. "[]" and ":9000" fail as having no
// host.
CtlResult<Target> ParseTarget(const std::string& text) {
  Target t;
  std::string_view rest = text;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Failure(ExitStatus::kUsage, "missing ] in --address " + text);
    // close - 1 is the length between the brackets.
    t.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return Failure(ExitStatus::kUsage, "bad --address " + text);
      auto port = parsePort(rest.substr(1), text);
      if (!port) return std::unexpected(port.error());
      t.port = *port;
    }
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos && rest.rfind(':') == colon) {
    t.host = std::string(rest.substr(0, colon));
    auto port = parsePort(rest.substr(colon + 1), text);
    if (!port) return std::unexpected(port.error());
    t.port = *port;
  } else {
    t.host = text;  // a name, an IPv4 address or a bare IPv6 address
  }
  if (t.host.empty()) return Failure(ExitStatus::kUsage, "no host in --address " + text);
  return t;
}

// Reads the agent's server certificate file and uses the first CERTIFICATE block, skipping other
// block types. If that certificate does not parse or has no common name, the search stops instead
// of trying later blocks.
CtlResult<std::string> ServerCertificateName(const agent::Paths& paths) {
  const char* hint = " — give the name with --server-name NAME";
  auto text = agent::pem::ReadFile(paths.serverCert);
  if (!text) {
    return Failure(ExitStatus::kTls, "cannot learn the agent's name from its certificate: " + text.error().text + hint);
  }
  for (const auto& block : agent::pem::DecodeAll(*text)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = agent::pem::ParseCertificate(block.der);
    if (!cert) break;
    std::string cn = agent::pem::SubjectCommonName(cert->get());
    if (cn.empty()) break;
    return cn;
  }
  return Failure(ExitStatus::kTls, "no subject common name in " + paths.serverCert + hint);
}

CtlResult<std::unique_ptr<agent::TlsStream>> Connect(const Target& target, const TrustOptions& trust,
                                                    const agent::Paths& paths, std::ostream& warn) {
  auto ctx = agent::tls::NewContext(agent::tls::Role::kClient);
  if (!ctx) return Failure(ExitStatus::kTls, "TLS set-up failed: " + ctx.error().text);

  std::string serverName;
  std::string trusted;
  if (trust.insecure) {
    warn << "warning: --insecure: the agent's certificate is not verified\n";
  } else {
    // --ca replaces the CA directory entirely.
    auto anchors = trust.caFile.empty() ? caDirectoryCertificates(paths.caDir) : caFileCertificates(trust.caFile);
    if (!anchors) return std::unexpected(anchors.error());
    if (auto s = agent::tls::TrustOnly(ctx->get(), *anchors); !s) {
      return Failure(ExitStatus::kTls, "TLS set-up failed: " + s.error().text);
    }
    // Recorded only for the failure text below.
    trusted = trust.caFile.empty() ? paths.caDir : trust.caFile;
    if (trust.serverName.empty()) {
      auto name = ServerCertificateName(paths);
      if (!name) return std::unexpected(name.error());
      serverName = *name;
    } else {
      serverName = trust.serverName;
    }
  }

  // The dial happens after all TLS set-up, so a set-up failure opens no connection.
  auto fd = dial(target);
  if (!fd) return std::unexpected(fd.error());
  // The stream owns the socket from here. The SSL object keeps its own reference to the context,
  // so the stream stays usable when the CtxPtr is released at return.
  auto stream = std::make_unique<agent::TlsStream>(*fd, ctx->get(), target.Text());
  if (auto s = stream->Connect(serverName); !s) {
    long verify = stream->VerifyResult();
    // A non-OK verify result means the certificate check caused the failure, so the message names
    // the anchors and the name expected. Any other failure gives the handshake's own reason, with
    // "EOF" put in words.
    if (!trust.insecure && verify != X509_V_OK) {
      return Failure(ExitStatus::kTls,
                     "the agent's certificate at " + target.Text() + " was not accepted: " +
                         X509_verify_cert_error_string(verify) + " (trusting " + trusted + ", expecting the name " +
                         serverName + ") — give the right CA with --ca FILE or the name with --server-name NAME");
    }
    std::string reason = s.error().text == "EOF" ? "the agent closed the connection" : s.error().text;
    return Failure(ExitStatus::kTls, "TLS handshake with " + target.Text() + " failed: " + reason);
  }
  return stream;
}

}  // namespace ctl
