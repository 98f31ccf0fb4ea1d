// The byte stream under an RPC connection, after the HTTP server has handed it over: a TLS
// connection in the agent, a plain socket or memory in tests.
//
// Threads: one thread reads while another may write or close at the same time; implementations
// must allow that (one reader, one writer, and Close from any thread). Writes themselves are
// never concurrent: the RPC layer serialises them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "agent/error.h"

namespace agent::rpc {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Blocks until at least one byte is available; returns how many were stored in `into`,
  // 0 at the end of the stream, or a failure.
  virtual Result<size_t> Read(std::span<uint8_t> into) = 0;
  // Writes every byte or fails.
  virtual Status Write(std::span<const uint8_t> bytes) = 0;
  // Ends the connection in both directions. A Read blocked in another thread returns (0 or a
  // failure) and later writes fail. The RPC layer calls it at most once per connection; the
  // object itself must stay valid until the call that serves it has returned.
  virtual void Close() = 0;
  // The peer's address as "host:port", for log lines.
  virtual std::string PeerAddress() const = 0;
};

// Where an encoder puts finished messages.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Append(std::span<const uint8_t> bytes) = 0;
};

}  // namespace agent::rpc
