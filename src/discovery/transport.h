// The byte stream under the directory client: a TCP connection that this process dials itself, plain or with an
// OpenSSL session on top. It is installed into libldap as the connection's only I/O layer, so libldap never does
// TLS itself (its own TLS would bypass the process's TLS policy and trust rules) and never touches the socket.
// Writes never raise SIGPIPE.
//
// One owner and one thread at a time (the start-up thread); not copyable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/error.h"
#include "agent/pem.h"
#include "agent/tls.h"

typedef struct ldap LDAP;

namespace agent::discovery {

using Deadline = std::chrono::steady_clock::time_point;

// What the directory server's certificate must satisfy.
struct TlsTrust {
  std::vector<pem::X509Ptr> anchors;  // the only trusted roots
  std::string serverName;             // the name it must carry; the dialled host's when empty
};

class Transport {
 public:
  // Connects to `address` ("host:port", "[v6]:port") before `deadline`. Failure texts are the network's:
  // "dial tcp 127.0.0.1:636: connect: connection refused", "dial tcp 127.0.0.1:636: i/o timeout",
  // "dial tcp: lookup fs1: no such host".
  static Result<std::unique_ptr<Transport>> Dial(const std::string& address, Deadline deadline);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Client TLS handshake on the connection; from then on every byte goes through TLS. With a deadline the
  // handshake must end before it, without one it waits as long as the peer takes. Failure texts name the
  // certificate check ("x509: …") or the TLS library's error.
  Status Handshake(const TlsTrust& trust, std::optional<Deadline> deadline);

  // Makes this transport the I/O layer of `ld`, which must have been made with ldap_init_fd(fd(), LDAP_PROTO_EXT).
  // libldap closes it through the layer; the transport must outlive `ld`.
  Status AttachTo(LDAP* ld);

  int fd() const { return fd_; }
  const std::string& host() const { return host_; }
  bool encrypted() const { return ssl_ != nullptr; }

  // Blocking reads and writes for the I/O layer: bytes moved, 0 at the end of the stream, -1 with errno.
  ssize_t Read(void* buf, size_t len);
  ssize_t Write(const void* buf, size_t len);
  // Whether TLS already holds bytes that a read would return without touching the socket.
  bool DataReady() const;
  // From now on writes fail (EPIPE) without touching the socket: libldap sends an unbind request when its
  // connection is destroyed, and closing the directory connection must send nothing.
  void StopWriting() { writable_ = false; }
  // Closes the socket; idempotent.
  void Close();

 private:
  Transport(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}

  int fd_;
  std::string host_;
  tls::CtxPtr ctx_;
  tls::SslPtr ssl_;
  bool writable_ = true;
};

}  // namespace agent::discovery
