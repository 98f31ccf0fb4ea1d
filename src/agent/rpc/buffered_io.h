// Buffered reading and writing over a ByteStream, with 4096-byte buffers by default.
//
// BufferedReader: used by one thread at a time (the connection's reading thread).
// BufferedWriter: used by one thread at a time (under the connection's sending lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "agent/error.h"
#include "agent/rpc/byte_stream.h"

namespace agent::rpc {

inline constexpr size_t kConnectionBufferSize = 4096;

class BufferedReader {
 public:
  // `leftover` holds bytes already read from the stream by whoever handed it over; they are
  // delivered first.
  explicit BufferedReader(ByteStream& stream, std::span<const uint8_t> leftover = {},
                          size_t size = kConnectionBufferSize);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Up to into.size() bytes; 0 only at the end of the stream. A read at least as large as the
  // buffer, with the buffer empty, goes straight to the stream.
  Result<size_t> Read(std::span<uint8_t> into);
  // One byte, or nullopt at the end of the stream.
  Result<std::optional<uint8_t>> ReadByte();

 private:
  Status Fill();

  ByteStream& stream_;
  size_t size_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Collects bytes and writes them to the stream when the buffer is full or on Flush. The first
// failure of the stream sticks: every later Append and Flush returns it.
class BufferedWriter final : public ByteSink {
 public:
  explicit BufferedWriter(ByteStream& stream, size_t size = kConnectionBufferSize);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Large pieces written with the buffer empty go straight to the stream, without a copy.
  Status Append(std::span<const uint8_t> bytes) override;
  Status Flush();

 private:
  ByteStream& stream_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  std::optional<Error> error_;
};

}  // namespace agent::rpc
