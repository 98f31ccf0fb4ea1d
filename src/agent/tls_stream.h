// A TLS connection over a connected socket, server or client side, usable as the RPC layer's byte stream: one
// thread reads while others write (one at a time) or close. OpenSSL forbids concurrent use of one connection, so every call into
// it is made under a lock, on a non-blocking socket, and the waiting for readiness happens outside the lock.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>

#include "agent/error.h"
#include "agent/rpc/byte_stream.h"

namespace agent {

class TlsStream final : public rpc::ByteStream {
 public:
  // Takes ownership of the socket `fd`, which it makes non-blocking.
  TlsStream(int fd, SSL_CTX* ctx, std::string peer);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The server side of the handshake; the failure text is the TLS library's reason.
  Status Handshake();
  // The client side of the handshake. With a non-empty `serverName` the peer's certificate must carry that name
  // (tls::ExpectServerName); whether the chain is checked is the context's setting. "EOF" when the peer hung up.
  Status Connect(const std::string& serverName);
  // The certificate check's result after a client handshake (X509_V_OK when it passed or was not made).
  long VerifyResult() const;

  Result<size_t> Read(std::span<uint8_t> into) override;
  Status Write(std::span<const uint8_t> bytes) override;
  void Close() override;
  std::string PeerAddress() const override { return peer_; }

 private:
  enum class Wait { kNone, kRead, kWrite, kFailed };
  Wait waitFor(int ret, std::string& error);
  Status handshake(bool client);

  int fd_;
  SSL* ssl_;  // every call guarded by mu_
  mutable std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::string peer_;
};

}  // namespace agent
