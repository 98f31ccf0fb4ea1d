/*
 * An HTTP/1.1-over-TLS server on the configured address that answers each request from a script of
 * replies. It records every request together with details of its TLS connection. Start builds the
 * TLS context, binds and listens, and launches an accepting thread, which spawns one thread per
 * connection; each of those handshakes, reads requests in a loop and writes replies. mu_ guards
 * the script position, recorded requests, counters and open descriptors, and cv_ wakes both
 * request-count waiters and delayed replies. Stop shuts the open sockets down, wakes the acceptor
 * through a pipe and joins every thread before closing descriptors.
 */
#include "world/stub_telemetry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace world {
namespace {

// ctx_ is kept untyped; this casts it back for the OpenSSL calls.
SSL_CTX* asCtx(void* p) { return static_cast<SSL_CTX*>(p); }

// A peer that hangs up makes writes fail with EPIPE instead of ending the process. Only the server's own threads
// block the signal, so the code under test meets SIGPIPE as it would in the agent.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // The signal mask belongs to the calling thread, which is why acceptLoop and serve each call
  // this first.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string opensslError() {
  std::string out;
  // Drains this thread's whole OpenSSL error queue, joining the messages with "; ". The result is
  // empty when nothing was queued.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += out.empty() ? "" : "; ";
    out += buf;
  }
  return out;
}

// Adds every certificate of `pem` to `store`; returns how many.
int addCerts(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  // The loop ends when no further certificate can be read, which leaves an error on the queue.
  // ERR_clear_error below drops it so it does not surface later in opensslError.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_check_purpose(x, -1, 0);  // fills OpenSSL's cached data now, not racing in concurrent handshakes
    // The store takes its own reference, so ours is released.
    X509_STORE_add_cert(store, x);
    X509_free(x);
    ++n;
  }
  ERR_clear_error();
  BIO_free(bio);
  return n;
}

// The first certificate of the PEM text is the leaf, and any further ones become the chain sent
// with it. add0 hands each chain certificate to the context, so those are not freed here.
void loadIdentity(SSL_CTX* ctx, const Identity& id) {
  BIO* bio = BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (leaf) X509_check_purpose(leaf, -1, 0);
  bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!extra) break;
    X509_check_purpose(extra, -1, 0);
    SSL_CTX_add0_chain_cert(ctx, extra);
  }
  ERR_clear_error();
  BIO_free(bio);
  bio = BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  // The last check confirms that the key belongs to the leaf certificate; any failure throws with
  // the queued OpenSSL errors.
  ok = ok && key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  BIO_free(bio);
  if (!ok) throw std::runtime_error("stub telemetry server: identity does not load: " + opensslError());
}

// What the client offered for ALPN, kept on the connection for the requests it carries.
int alpnIndex() {
  // A function-local static is initialized once, even with concurrent first calls, so every
  // connection uses the same index.
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Copies the client's offered protocol list, in its raw wire form, into the string that serve
// attached to this connection. NOACK selects no protocol, so the handshake goes on without ALPN.
int onAlpn(SSL* ssl, const unsigned char**, unsigned char*, const unsigned char* in, unsigned inlen, void*) {
  if (auto* offered = static_cast<std::string*>(SSL_get_ex_data(ssl, alpnIndex()))) {
    offered->assign(reinterpret_cast<const char*>(in), inlen);
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Reason phrase for the status line; unlisted codes get "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Bitwise reflected CRC-32, as the gzip trailer needs. The mask 0u - (crc & 1u) is all ones only
// when the low bit is set, so the polynomial is XORed in just then.
uint32_t crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends the low `bytes` bytes of `v`, least significant first; putLe(out, 0x1234, 2) appends
// 0x34 then 0x12.
void putLe(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Loops until everything is sent; any write that returns zero or less reports failure.
bool writeAll(SSL* ssl, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    int n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads more bytes into `buf`; false on end of stream or error.
bool readMore(SSL* ssl, std::string& buf) {
  char chunk[16384];
  int n = SSL_read(ssl, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Parses one request from the front of `buf`, reading more as needed. False when the connection ends first or the
// request is not one this server understands.
bool readRequest(SSL* ssl, std::string& buf, StubRequest& req) {
  size_t end;
  // `buf` may already hold bytes of a pipelined request from an earlier read, so it is searched
  // before any more is read.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(ssl, buf)) return false;
  }
  std::string head = buf.substr(0, end);
  // Removes the head and its blank line; anything after stays for the body or the next request.
  buf.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  // The method runs up to the first space and the target lies between the first and last space;
  // the version is not checked. "GET /a b HTTP/1.1" gives the target "/a b", and a line with one
  // space fails.
  size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    // Lines without a colon are dropped. Names are kept as sent, and values lose surrounding
    // spaces and tabs.
    if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    pos = next + 2;
  }
  // Chunked bodies are not understood, so such a request ends the connection.
  if (req.HasHeader("Transfer-Encoding")) return false;
  // Without Content-Length the body is empty.
  size_t length = req.HasHeader("Content-Length") ? std::stoul(req.Header("Content-Length")) : 0;
  while (buf.size() < length) {
    if (!readMore(ssl, buf)) return false;
  }
  // Takes exactly `length` bytes and leaves the rest in `buf` for the next request.
  req.body = buf.substr(0, length);
  buf.erase(0, length);
  return true;
}

}  // namespace

// Produces a gzip stream whose deflate data uses only stored, uncompressed blocks. A fixed
// ten-byte header comes first, then blocks of at most 65535 bytes. Each block starts with a
// final-flag byte and its length and the length's complement, both little-endian 16-bit. The
// CRC-32 and size close the stream. For 70000 bytes, one block of 65535 has flag 0 and one of 4465
// has flag 1. Empty input still yields one final block of length 0 through the do-while.
std::string GzipStored(const std::string& data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t off = 0;
  do {
    size_t n = std::min<size_t>(data.size() - off, 65535);
    bool last = off + n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    putLe(out, static_cast<uint32_t>(n), 2);
    putLe(out, static_cast<uint32_t>(~n & 0xFFFF), 2);
    out.append(data, off, n);
    off += n;
  } while (off < data.size());
  putLe(out, crc32(data), 4);
  // The cast keeps the size modulo 2^32, as the gzip trailer stores it.
  putLe(out, static_cast<uint32_t>(data.size()), 4);
  return out;
}

// Case-insensitive, first match wins. A missing header gives an empty string, so HasHeader is
// needed to tell it apart from an empty value.
std::string StubRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool StubRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

StubTelemetry::StubTelemetry(const StubOptions& options) : options_(options) {}

std::unique_ptr<StubTelemetry> StubTelemetry::Start(const StubOptions& options, std::vector<StubReply> script) {
  std::unique_ptr<StubTelemetry> s(new StubTelemetry(options));
  s->script_ = std::move(script);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("stub telemetry server: no TLS context: " + opensslError());
  s->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A cipher list governs only TLS 1.2 and older suites, so the maximum version is capped at TLS
  // 1.2 to make the list decide the cipher.
  if (!options.tls12Ciphers.empty()) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx, options.tls12Ciphers.c_str()) != 1) {
      throw std::runtime_error("stub telemetry server: cipher list refused: " + opensslError());
    }
  }
  loadIdentity(ctx, options.identity);
  // Client certificates are verified only when a CA is given. Without requireClientCert, a client
  // may send no certificate, but one that it sends must verify.
  if (!options.clientCaPem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (addCerts(store, options.clientCaPem) == 0) throw std::runtime_error("stub telemetry server: no client CA");
    int mode = SSL_VERIFY_PEER | (options.requireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
    SSL_CTX_set_verify(ctx, mode, nullptr);
  }
  // Without a session id context, a server that verifies peers refuses every resumed session.
  static const unsigned char kSessionContext[] = "stub-telemetry";
  // sizeof minus one leaves out the string's terminating NUL.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(ctx, &onAlpn, nullptr);

  bool v6 = options.address.find(':') != std::string::npos;
  s->listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) throw std::runtime_error("stub telemetry server: socket: " + std::string(strerror(errno)));
  int one = 1;
  ::setsockopt(s->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(options.port));
    inet_pton(AF_INET6, options.address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(options.port));
    // An IPv4 address that does not parse is rejected before binding.
    if (inet_pton(AF_INET, options.address.c_str(), &a->sin_addr) != 1) {
      throw std::runtime_error("stub telemetry server: bad address " + options.address);
    }
    len = sizeof *a;
  }
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s->listenFd_, 64) != 0) {
    throw std::runtime_error("stub telemetry server: cannot listen on " + options.address + ":" +
                             std::to_string(options.port) + ": " + strerror(errno));
  }
  // Reads back the bound port, so options.port 0 yields the kernel-chosen port in port_ and
  // hostPort.
  len = sizeof ss;
  ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  s->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Writing a byte to wakeFds_[1] makes the acceptor's poll return; Stop relies on this.
  if (::pipe2(s->wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("stub telemetry server: pipe failed");
  // The thread holds a raw pointer, so the object must outlive it; the destructor's Stop joins it.
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

// Stop comes first because connection threads still use the TLS context.
StubTelemetry::~StubTelemetry() {
  Stop();
  if (ctx_) SSL_CTX_free(asCtx(ctx_));
}

std::string StubTelemetry::hostPort() const {
  bool v6 = options_.address.find(':') != std::string::npos;
  // IPv6 addresses are bracketed, such as "[::1]:19000".
  return (v6 ? "[" + options_.address + "]" : options_.address) + ":" + std::to_string(port_);
}

// Only the first call does the work, because stopping_ is checked and set under mu_. Shutting the
// sockets down, rather than closing them, ends blocked reads in serve while each serve thread
// still closes its own descriptor. notify_all ends delayed replies and request waits early.
void StubTelemetry::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (wakeFds_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &b, 1);
  }
  // The acceptor is joined before connections_ is taken, so no connection thread can be added
  // afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  // The threads are joined outside the lock because each serve thread locks mu_ before it exits.
  for (auto& t : threads) t.join();
  for (int* fd : {&listenFd_, &wakeFds_[0], &wakeFds_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Restarts at the first step; connections already open get their next reply from the new script.
void StubTelemetry::SetScript(std::vector<StubReply> script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
  step_ = 0;
  usedInStep_ = 0;
}

std::vector<StubRequest> StubTelemetry::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t StubTelemetry::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool StubTelemetry::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns false when the timeout passes with fewer requests recorded.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

int StubTelemetry::ConnectionsAccepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int StubTelemetry::HandshakeFailures() const {
  std::lock_guard lock(mu_);
  return handshakeFailures_;
}

int StubTelemetry::OpenConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(openFds_.size());
}

// An empty script answers every request with an opt-in OK. Each step is used max(1, times) times
// before the next, and the last step repeats for good. {A with times 2, B} gives A, A, B, B, and
// so on; a times of 0 or less counts as 1.
StubReply StubTelemetry::nextReply() {
  std::lock_guard lock(mu_);
  if (script_.empty()) return StubReply::Ok(R"({"opt-in":"yes"})");
  // A copy, since SetScript may replace script_ once the lock is released.
  StubReply r = script_[step_];
  if (++usedInStep_ >= static_cast<size_t>(std::max(1, r.times)) && step_ + 1 < script_.size()) {
    ++step_;
    usedInStep_ = 0;
  }
  return r;
}

void StubTelemetry::acceptLoop() {
  blockSigpipe();
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A wake byte ends the loop even when a connection is also waiting.
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is ignored and the loop polls again.
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Checked under mu_, so no thread is added after Stop has set stopping_; such a socket would
    // also have missed Stop's shutdown.
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void StubTelemetry::serve(int fd) {
  blockSigpipe();
  SSL* ssl = SSL_new(asCtx(ctx_));
  std::string offeredAlpn;
  // The callback fills this stack string during SSL_accept through the pointer stored on the
  // connection.
  SSL_set_ex_data(ssl, alpnIndex(), &offeredAlpn);
  SSL_set_fd(ssl, fd);
  int connection = 0;
  StubRequest base;
  // A failed handshake is only counted: it gets no connection number and records no request.
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    std::lock_guard lock(mu_);
    ++handshakeFailures_;
  } else {
    {
      std::lock_guard lock(mu_);
      ++accepted_;
      // Connection numbers start at 1 and follow the order of successful handshakes; every request
      // on a connection carries its number.
      connection = ++connectionSerial_;
    }
    base.connection = connection;
    base.alpn = offeredAlpn;
    base.protocol = SSL_get_version(ssl);
    base.cipher = SSL_get_cipher_name(ssl);
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) base.serverName = sni;
    // get1 returns a reference of our own, freed below.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      X509_NAME* subject = X509_get_subject_name(peer);
      BIO* out = BIO_new(BIO_s_mem());
      // RFC 2253 form puts the last component first; a client subject /O=Test Servers/CN=agent
      // prints as "CN=agent,O=Test Servers".
      X509_NAME_print_ex(out, subject, 0, XN_FLAG_RFC2253);
      char* data = nullptr;
      long n = BIO_get_mem_data(out, &data);
      base.clientSubject.assign(data, static_cast<size_t>(n));
      BIO_free(out);
      char cn[256] = {};
      if (X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn) > 0) base.clientCommonName = cn;
      X509_free(peer);
    }

    std::string buf;
    while (true) {
      // Each request starts as a copy of the connection's fields.
      StubRequest req = base;
      if (!readRequest(ssl, buf, req)) break;
      bool closeAfter = strcasecmp(req.Header("Connection").c_str(), "close") == 0;
      {
        std::lock_guard lock(mu_);
        // The request is recorded before its reply is chosen or delayed, so WaitForRequests sees
        // it while the reply waits.
        requests_.push_back(req);
      }
      cv_.notify_all();
      StubReply reply = nextReply();
      if (reply.delay.count() > 0) {
        std::unique_lock lock(mu_);
        // The delay ends early when Stop begins; the connection then closes without a reply.
        if (cv_.wait_for(lock, reply.delay, [&] { return stopping_; })) break;
      }
      // Content-Length below counts the encoded bytes.
      std::string body = reply.gzip ? GzipStored(reply.body) : reply.body;
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      head += "Content-Type: application/json\r\n";
      if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
      if (reply.gzip) head += "Content-Encoding: gzip\r\n";
      // Extra headers follow the built-in ones; a duplicate name is sent twice.
      for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      head += "\r\n";
      if (reply.cutShort) {
        // Content-Length announces the whole body, but only half of it is sent before the
        // connection closes: 5 of 10 bytes, for example.
        writeAll(ssl, head + body.substr(0, body.size() / 2));
        break;
      }
      // The connection ends on a failed write, on the client's Connection: close, or when the
      // reply asks to hang up.
      if (!writeAll(ssl, head + body) || closeAfter || reply.hangUp) break;
    }
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  // Closing and removing the descriptor under mu_ keeps Stop's shutdown loop from reaching a
  // closed, possibly reused descriptor number.
  std::lock_guard lock(mu_);
  ::close(fd);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
}

}  // namespace world
