/*
 * Drives the calling side of an RPC connection. ConnectHandshake sends the CONNECT request and
 * returns the bytes that arrived after the answer's head. The Client hands those bytes to its
 * BufferedReader so they are decoded first. A send encodes a Request header and the argument under
 * sendMu_ and flushes both together; a receive decodes a Response header, then the reply or a
 * discard. A call takes the next sequence number under the same lock and rejects a reply with any
 * other Seq.
 */
#include "agent/rpc/client.h"

#include <algorithm>
#include <optional>

namespace agent::rpc {
namespace {

// The longest answer to a CONNECT that the client reads before giving up.
constexpr size_t kMaxAnswer = 64 * 1024;

// A view over the string's bytes with no copy; the string must outlive the span.
std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The end of the answer's head: after "\n\n" or "\n\r\n".
std::optional<size_t> headEnd(std::string_view s) {
  // Example: for "HTTP/1.0 200 X\n\nabc" the newline at index 14 is followed by another, so 16 is
  // returned and "abc" is left over.
  for (size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<uint8_t>> ConnectHandshake(ByteStream& stream, std::string_view path) {
  std::string request = "CONNECT " + std::string(path) + " HTTP/1.0\n\n";
  if (Status st = stream.Write(asBytes(request)); !st) return std::unexpected(st.error());
  std::string got;
  std::optional<size_t> end;
  // The whole answer is rescanned after each read. The size limit is checked before each read, so
  // at most kMaxAnswer plus one buffer (4095 bytes) is collected.
  while (!(end = headEnd(got))) {
    if (got.size() >= kMaxAnswer) return Fail("unexpected HTTP response: answer too long");
    uint8_t buf[4096];
    Result<size_t> n = stream.Read(std::span<uint8_t>(buf, sizeof buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Fail("unexpected EOF");
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  // The status is everything after the first space of the first line, with a trailing "\r"
  // removed. When the line has no space, the status is empty and the check below fails with empty
  // text.
  std::string_view line = std::string_view(got).substr(0, got.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t space = line.find(' ');
  std::string_view status = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (!line.starts_with("HTTP/1.") || status != "200 Connected to Go RPC") {
    return Fail("unexpected HTTP response: " + std::string(status));
  }
  // Bytes already read past the head belong to the RPC stream and are returned for the Client's
  // reader.
  return std::vector<uint8_t>(got.begin() + static_cast<std::ptrdiff_t>(*end), got.end());
}

// Members are initialised in declaration order, so reader_ exists before decoder_ is built on it.
Client::Client(ByteStream& stream, std::span<const uint8_t> leftover, TypeRegistry& registry)
    : writer_(stream), encoder_(registry), reader_(stream, leftover), decoder_(reader_) {}

Status Client::SendRecord(std::string_view serviceMethod, uint64_t seq, const RecordInfo& type, const void* arg) {
  Request header;
  header.ServiceMethod = std::string(serviceMethod);
  header.Seq = seq;
  // Holding the lock across both encodes and the flush keeps messages from concurrent senders from
  // interleaving on the stream.
  std::lock_guard lock(sendMu_);
  if (Status st = encoder_.Encode(header, writer_); !st) return st;
  if (Status st = encoder_.EncodeRecord(type, arg, writer_); !st) return st;
  return writer_.Flush();
}

Result<Response> Client::ReceiveHeader() {
  Response header;
  if (Status st = decoder_.Decode(header); !st) return std::unexpected(st.error());
  return header;
}

Result<Response> Client::sendAndReceiveHeader(std::string_view serviceMethod, const RecordInfo& type,
                                              const void* arg) {
  // The number is taken under sendMu_ and the lock is released before SendRecord, which locks the
  // same non-recursive mutex again.
  uint64_t seq = 0;
  {
    std::lock_guard lock(sendMu_);
    seq = nextSeq_++;
  }
  if (Status st = SendRecord(serviceMethod, seq, type, arg); !st) return std::unexpected(st.error());
  Result<Response> header = ReceiveHeader();
  if (!header) return header;
  // Call allows nothing else in flight, so a different Seq means the stream is out of step and the
  // connection cannot be trusted.
  if (header->Seq != seq) {
    return Fail("rpc: reply to call " + std::to_string(header->Seq) + " while waiting for call " +
                std::to_string(seq));
  }
  return header;
}

}  // namespace agent::rpc
