// A server-side TLS connection over a connected socket, usable as the RPC layer's byte stream: one thread reads
// while others write (one at a time) or close. OpenSSL forbids concurrent use of one connection, so every call into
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

  Result<size_t> Read(std::span<uint8_t> into) override;
  Status Write(std::span<const uint8_t> bytes) override;
  void Close() override;
  std::string PeerAddress() const override { return peer_; }

 private:
  enum class Wait { kNone, kRead, kWrite, kFailed };
  Wait waitFor(int sslResult, int ret, std::string& error);

  int fd_;
  SSL* ssl_;  // every call guarded by mu_
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::string peer_;
};

}  // namespace agent
