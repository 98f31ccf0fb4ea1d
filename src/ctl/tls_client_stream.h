// The client side of a TLS connection to the agent's RPC port, usable as the RPC layer's byte stream. The operator
// tool makes one call at a time, but the stream keeps the ByteStream promise anyway: one thread may read while
// another writes or closes. OpenSSL forbids concurrent use of one connection, so every call into it is made under a
// lock, on a non-blocking socket, and the waiting for readiness happens outside the lock.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>

#include "agent/error.h"
#include "agent/rpc/byte_stream.h"

namespace ctl {

class TlsClientStream final : public agent::rpc::ByteStream {
 public:
  // Takes ownership of the connected socket `fd`, which it makes non-blocking. The stream holds its own reference
  // to `ctx`. `peer` ("host:port") names the agent in failure texts.
  TlsClientStream(int fd, SSL_CTX* ctx, std::string peer);
  ~TlsClientStream() override;
  TlsClientStream(const TlsClientStream&) = delete;
  TlsClientStream& operator=(const TlsClientStream&) = delete;

  // The client side of the handshake. With a non-empty `serverName` the agent's certificate must carry that name
  // (agent::tls::ExpectServerName); whether the chain is checked at all is the context's setting. The failure text
  // is the TLS library's reason, or "EOF" when the agent closed the connection.
  agent::Status Handshake(const std::string& serverName);
  // The certificate check's result after a handshake (X509_V_OK when it passed or was not made).
  long VerifyResult() const;

  agent::Result<size_t> Read(std::span<uint8_t> into) override;
  agent::Status Write(std::span<const uint8_t> bytes) override;
  void Close() override;
  std::string PeerAddress() const override { return peer_; }

 private:
  enum class Wait { kRead, kWrite, kFailed, kEnd };
  // What the failed call `ret` of SSL_* asks for; REQUIRES mu_.
  Wait waitFor(int ret, std::string& error);
  agent::Status pollFor(Wait w);

  int fd_;
  SSL* ssl_;  // every call guarded by mu_
  mutable std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::string peer_;
};

}  // namespace ctl
