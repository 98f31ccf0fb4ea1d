// A ByteStream over a connected socket, and dialling a TCP address. For tests and operator
// tools; the agent's endpoint brings its own TLS stream.
//
// One thread may read while another writes; Close may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/error.h"
#include "agent/rpc/byte_stream.h"

namespace agent::rpc {

class SocketStream final : public ByteStream {
 public:
  // Takes ownership of `fd`, which is closed by the destructor.
  explicit SocketStream(int fd);
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  Result<size_t> Read(std::span<uint8_t> into) override;
  Status Write(std::span<const uint8_t> bytes) override;
  // Shuts the socket down both ways; the descriptor itself stays until the destructor, so a
  // thread still blocked on it never meets a reused descriptor.
  void Close() override;
  std::string PeerAddress() const override { return peer_; }
  // Ends the sending side only; the peer reads the end of the stream.
  void CloseWrite();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string peer_;
};

// Connects to host:port (a name or a numeric address).
Result<std::unique_ptr<SocketStream>> DialTcp(const std::string& host, uint16_t port);

// "host:port" of a socket's peer or local end ("[v6]:port" for IPv6).
std::string SocketAddress(int fd, bool peer);

}  // namespace agent::rpc
