/*
 * Buffers reads and writes over a ByteStream. The reader first serves the leftover bytes it was
 * given, from a buffer large enough to hold them. Once they are consumed it drops back to its
 * normal size and refills from the stream; a large read with an empty buffer goes straight to the
 * stream. The writer copies bytes into its buffer and writes it out when it is full or on Flush,
 * keeping the first stream failure so that it is returned from then on.
 */
#include "agent/rpc/buffered_io.h"

#include <algorithm>
#include <cstring>

namespace agent::rpc {

BufferedReader::BufferedReader(ByteStream& stream, std::span<const uint8_t> leftover, size_t size)
    : stream_(stream), size_(size), buf_(std::max(size, leftover.size())) {
  std::copy(leftover.begin(), leftover.end(), buf_.begin());
  end_ = leftover.size();
}

Status BufferedReader::Fill() {
  // Emptying the buffer before the read means a failed or zero-byte read leaves no stale bytes to
  // be served again.
  pos_ = 0;
  end_ = 0;
  Result<size_t> n = stream_.Read(std::span<uint8_t>(buf_.data(), buf_.size()));
  if (!n) return std::unexpected(n.error());
  end_ = std::min(*n, buf_.size());
  return {};
}

Result<size_t> BufferedReader::Read(std::span<uint8_t> into) {
  if (into.empty()) return size_t{0};
  if (pos_ == end_) {
    if (buf_.size() > size_) {  // the leftover has been consumed; back to the normal size
      buf_.resize(size_);
      buf_.shrink_to_fit();
    }
    // Example with size 4096: a request for 8192 bytes reads directly into the caller's span and
    // skips a copy. The min guards against a stream reporting more than the span holds.
    if (into.size() >= size_) {
      Result<size_t> n = stream_.Read(into);
      if (!n) return n;
      return std::min(*n, into.size());
    }
    Status st = Fill();
    if (!st) return std::unexpected(st.error());
    // An empty fill is the end of the stream, reported as 0 as the Read contract requires.
    if (end_ == 0) return size_t{0};
  }
  // May return fewer bytes than asked when the buffer holds less; callers loop for more.
  size_t n = std::min(into.size(), end_ - pos_);
  std::memcpy(into.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::optional<uint8_t>> BufferedReader::ReadByte() {
  if (pos_ == end_) {
    if (buf_.size() > size_) {
      buf_.resize(size_);
      buf_.shrink_to_fit();
    }
    Status st = Fill();
    if (!st) return std::unexpected(st.error());
    if (end_ == 0) return std::optional<uint8_t>();
  }
  return std::optional<uint8_t>(buf_[pos_++]);
}

BufferedWriter::BufferedWriter(ByteStream& stream, size_t size) : stream_(stream), buf_(size) {}

Status BufferedWriter::Append(std::span<const uint8_t> bytes) {
  if (error_) return std::unexpected(*error_);
  // Example with a 4096-byte buffer holding 4000: appending 10000 copies 96, flushes, and then,
  // with the buffer empty, writes the remaining 9904 straight to the stream.
  while (bytes.size() > buf_.size() - used_) {
    if (used_ == 0) {
      Status st = stream_.Write(bytes);
      if (!st) error_ = st.error();
      return st;
    }
    size_t n = buf_.size() - used_;
    std::memcpy(buf_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes = bytes.subspan(n);
    Status st = Flush();
    if (!st) return st;
  }
  if (!bytes.empty()) {
    std::memcpy(buf_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  return {};
}

Status BufferedWriter::Flush() {
  if (error_) return std::unexpected(*error_);
  if (used_ == 0) return {};
  Status st = stream_.Write(std::span<const uint8_t>(buf_.data(), used_));
  // used_ is reset even on failure; the sticky error_ blocks any later use, so the contents no
  // longer matter.
  used_ = 0;
  if (!st) error_ = st.error();
  return st;
}

}  // namespace agent::rpc
