/*
 * Dials a TCP connection to the directory server, can run a client TLS handshake over it, and
 * hands the result to libldap as a Sockbuf I/O layer. Dial tries each resolved address in turn and
 * returns a blocking socket. Handshake builds an OpenSSL session whose BIO is a socket method that
 * sends with MSG_NOSIGNAL, and it makes the socket non-blocking only while a deadline applies.
 * AttachTo installs kSockbufIo with the Transport as private data, so libldap's reads, writes,
 * data-ready checks and close go to Read, Write, DataReady and Close, which turn OpenSSL results
 * into errno values.
 */
#include "discovery/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <lber.h>
#include <ldap.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <climits>

namespace agent::discovery {
namespace {

// ---- OpenSSL over the socket, with send(MSG_NOSIGNAL) so that a peer that went away cannot raise SIGPIPE.

int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// Clearing the retry flags first stops a retry left by an earlier call from being seen. EAGAIN,
// which happens only on a non-blocking socket such as during a handshake with a deadline, sets
// retry-write so that SSL_connect reports SSL_ERROR_WANT_WRITE.
int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(bioFd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// Mirrors bioWrite: EINTR is retried, and EAGAIN sets retry-read so that OpenSSL reports
// SSL_ERROR_WANT_READ instead of failing.
int bioRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(bioFd(b), out, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// Only a flush reports success, so OpenSSL's flushes after writing records succeed; every other
// control returns 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Marks the BIO ready; the descriptor is stored in its data pointer later, by Handshake.
int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Built once, on first use, and shared by every Handshake; when BIO_meth_new fails the result is
// null and Handshake fails with the TLS library's error.
const BIO_METHOD* socketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "directory socket");
    if (m) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

// ---- libldap's I/O layer

int sbSetup(Sockbuf_IO_Desc* d, void* arg) {
  // arg is the pointer given to ber_sockbuf_add_io (the Transport in AttachTo), kept so that the
  // other callbacks can find it.
  d->sbiod_pvt = arg;
  return 0;
}

int sbRemove(Sockbuf_IO_Desc* d) {
  // Once the layer is removed, sbClose finds no Transport and closes nothing.
  d->sbiod_pvt = nullptr;
  return 0;
}

Transport* transportOf(Sockbuf_IO_Desc* d) { return static_cast<Transport*>(d->sbiod_pvt); }

int sbCtrl(Sockbuf_IO_Desc* d, int opt, void*) {
  // Tells libldap that TLS holds decrypted bytes, which polling the socket would not reveal; every
  // other option answers 0.
  if (opt == LBER_SB_OPT_DATA_READY) return transportOf(d)->DataReady() ? 1 : 0;
  return 0;
}

ber_slen_t sbRead(Sockbuf_IO_Desc* d, void* buf, ber_len_t len) { return transportOf(d)->Read(buf, len); }

ber_slen_t sbWrite(Sockbuf_IO_Desc* d, void* buf, ber_len_t len) { return transportOf(d)->Write(buf, len); }

int sbClose(Sockbuf_IO_Desc* d) {
  // The socket is closed through the Transport, but the Transport object stays with its owner.
  if (Transport* t = transportOf(d)) t->Close();
  return 0;
}

// The order follows Sockbuf_IO's fields: setup, remove, ctrl, read, write, close.
Sockbuf_IO kSockbufIo = {sbSetup, sbRemove, sbCtrl, sbRead, sbWrite, sbClose};

// ---- helpers

int remainingMs(Deadline deadline) {
  // Clamped to [0, INT_MAX]; a deadline that has passed gives 0, so poll returns at once.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// Waits for `events` on fd; false when the deadline passed first.
bool waitFor(int fd, short events, std::optional<Deadline> deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    // Without a deadline, -1 makes poll wait indefinitely; after EINTR the remaining time is
    // computed again.
    int timeout = deadline ? remainingMs(*deadline) : -1;
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next I/O call report the problem
  }
}

bool setBlocking(int fd, bool blocking) {
  // Read-modify-write keeps the other status flags; on false, errno holds fcntl's error.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

std::string endpointText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(s6->sin6_port));
  }
  auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &s4->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(s4->sin_port));
}

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(const std::string& address) {
  // Splitting at the last colon makes "[::1]:636" give "[::1]" and "636"; the brackets are then
  // stripped, leaving "::1".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("dial tcp: address " + address + ": missing port in address");
  HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  }
  return hp;
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

}  // namespace

Result<std::unique_ptr<Transport>> Transport::Dial(const std::string& address, Deadline deadline) {
  auto hp = splitHostPort(address);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  // raw is handed to list at once, so the address list is freed on every return path.
  int gai = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (gai != 0) {
    // EAI_NONAME becomes "no such host" and EAI_SYSTEM becomes errno's description; other codes
    // use gai_strerror.
    std::string why = gai == EAI_NONAME   ? "no such host"
                      : gai == EAI_SYSTEM ? Error::Describe(errno)
                                          : ::gai_strerror(gai);
    return Fail("dial tcp: lookup " + hp->host + ": " + why);
  }
  // Keeps the earliest failure; it is what Dial returns when no address connects.
  std::optional<Error> first;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    std::string endpoint = endpointText(ai->ai_addr);
    // A non-blocking socket lets connect return EINPROGRESS, so the wait can be bounded by the
    // deadline.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      if (!first) first = Error("dial tcp " + endpoint + ": socket: " + Error::Describe(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // After EINTR the connection also continues in the background, so both cases wait for
      // writability and read the outcome from SO_ERROR.
      if (err == EINPROGRESS || err == EINTR) {
        if (!waitFor(fd, POLLOUT, deadline)) {
          ::close(fd);
          // A timeout ends Dial at once, and the remaining addresses are not tried.
          return Fail("dial tcp " + endpoint + ": i/o timeout");
        }
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    // The socket goes back to blocking mode because Read, Write and libldap rely on blocking I/O.
    if (err == 0 && !setBlocking(fd, true)) err = errno;
    if (err != 0) {
      ::close(fd);
      if (!first) first = Error("dial tcp " + endpoint + ": connect: " + Error::Describe(err));
      continue;
    }
    return std::unique_ptr<Transport>(new Transport(fd, hp->host));
  }
  // Reached only when getaddrinfo returned an empty list.
  if (!first) first = Error("dial tcp " + address + ": no address");
  return Fail(*first);
}

Transport::~Transport() { Close(); }

void Transport::Close() {
  // Setting fd_ to -1 makes repeated calls harmless and makes later Read or Write calls fail with
  // EBADF.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Transport::Handshake(const TlsTrust& trust, std::optional<Deadline> deadline) {
  if (fd_ < 0) return Fail("tls: connection closed");
  auto ctx = tls::NewContext(tls::Role::kClient);
  if (!ctx) return Fail(ctx.error());
  if (auto s = tls::TrustOnly(ctx->get(), trust.anchors); !s) return Fail(s.error());
  tls::SslPtr ssl(SSL_new(ctx->get()));
  if (!ssl) return Fail(tls::LastErrorText());
  // With no serverName given, the certificate must carry the dialled host.
  const std::string& name = trust.serverName.empty() ? host_ : trust.serverName;
  if (auto s = tls::ExpectServerName(ssl.get(), name); !s) return Fail(s.error());
  const BIO_METHOD* method = socketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return Fail(tls::LastErrorText());
  // The descriptor travels in the BIO's data pointer as an intptr_t; bioFd converts it back.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  // The same BIO serves reading and writing and from now on belongs to ssl.
  SSL_set_bio(ssl.get(), bio, bio);

  // Only with a deadline is the socket made non-blocking, so that WANT_READ or WANT_WRITE can
  // occur and be polled; without one, SSL_connect blocks.
  if (deadline && !setBlocking(fd_, false)) return Fail("tls: " + Error::Describe(errno));
  Status result;
  // An empty error queue means LastErrorText describes only this handshake.
  ERR_clear_error();
  while (true) {
    // With errno at 0, a failure reported as SSL_ERROR_SYSCALL while errno is still 0 means the
    // peer closed the connection, and it is reported as "EOF".
    errno = 0;
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        result = Fail("tls: handshake timed out");
        break;
      }
      continue;
    }
    // The certificate check is examined before the generic error so that a rejected certificate
    // yields an "x509: …" text.
    long verify = SSL_get_verify_result(ssl.get());
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      ERR_clear_error();
      result = Fail("x509: certificate is not valid for " + name);
    } else if (verify != X509_V_OK) {
      ERR_clear_error();
      result = Fail(std::string("x509: ") + X509_verify_cert_error_string(verify));
    } else if (err == SSL_ERROR_SYSCALL) {
      int e = errno;
      ERR_clear_error();
      result = Fail(e == 0 ? std::string("EOF") : "tls: " + Error::Describe(e));
    } else {
      result = Fail("tls: " + tls::LastErrorText());
    }
    break;
  }
  // Blocking mode is restored even after a failure, but the handshake's own failure is reported in
  // preference to a failed restore.
  if (deadline && !setBlocking(fd_, true) && result) result = Fail("tls: " + Error::Describe(errno));
  if (!result) return result;
  // The context and session are kept only on success; after a failure, ssl_ stays null and the
  // transport remains plain.
  ctx_ = std::move(*ctx);
  ssl_ = std::move(ssl);
  return {};
}

// Passes this as the layer's private data (received by sbSetup). At provider level the layer is
// the lowest one and talks to the endpoint itself.
Status Transport::AttachTo(LDAP* ld) {
  Sockbuf* sb = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || sb == nullptr) {
    return Fail("ldap: no socket buffer");
  }
  if (ber_sockbuf_add_io(sb, &kSockbufIo, LBER_SBIOD_LEVEL_PROVIDER, this) != 0) {
    return Fail("ldap: cannot install the connection's I/O layer");
  }
  return {};
}

ssize_t Transport::Read(void* buf, size_t len) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  int n = 0;
  if (!ssl_) {
    ssize_t r;
    do {
      r = ::recv(fd_, buf, len, 0);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  // SSL_read takes an int, so a larger request is capped at INT_MAX and the caller gets a short
  // read.
  size_t chunk = len > INT_MAX ? INT_MAX : len;
  ERR_clear_error();
  // Zeroing errno lets the SSL_ERROR_SYSCALL case tell an unexpected end of stream from a socket
  // error.
  errno = 0;
  n = SSL_read(ssl_.get(), buf, static_cast<int>(chunk));
  if (n > 0) return n;
  int err = SSL_get_error(ssl_.get(), n);
  int e = errno;
  ERR_clear_error();
  switch (err) {
    // A close_notify from the peer is the end of the stream and returns 0.
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A renegotiation-style want is reported as EAGAIN rather than as an error.
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_SYSCALL:
      // A syscall failure with errno still 0 is an unannounced close, treated as the end of the
      // stream.
      if (e == 0) return 0;
      errno = e;
      return -1;
    default:
      errno = ECONNRESET;
      return -1;
  }
}

ssize_t Transport::Write(const void* buf, size_t len) {
  // After StopWriting the socket is untouched and EPIPE is reported; a closed transport reports
  // EBADF.
  if (fd_ < 0 || !writable_) {
    errno = fd_ < 0 ? EBADF : EPIPE;
    return -1;
  }
  if (!ssl_) {
    ssize_t r;
    do {
      r = ::send(fd_, buf, len, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  size_t chunk = len > INT_MAX ? INT_MAX : len;
  ERR_clear_error();
  errno = 0;
  int n = SSL_write(ssl_.get(), buf, static_cast<int>(chunk));
  if (n > 0) return n;
  int err = SSL_get_error(ssl_.get(), n);
  int e = errno;
  ERR_clear_error();
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
  } else {
    // A syscall failure keeps its errno; any other TLS failure becomes ECONNRESET.
    errno = (err == SSL_ERROR_SYSCALL && e != 0) ? e : ECONNRESET;
  }
  return -1;
}

// SSL_pending counts bytes already decrypted, and SSL_has_pending also counts record data not yet
// processed; a plain connection always answers false.
bool Transport::DataReady() const { return ssl_ && (SSL_pending(ssl_.get()) > 0 || SSL_has_pending(ssl_.get())); }

}  // namespace agent::discovery
