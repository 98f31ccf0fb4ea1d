// Shared pieces of the RPC tests: hex fixtures, an in-memory stream, a socket pair, and records
// of the same shapes as the agent's service records.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/rpc/byte_stream.h"
#include "agent/rpc/record.h"
#include "agent/rpc/socket_stream.h"
#include "agent/rpc/wire_format.h"

namespace rpc_test {

// "0A FF 81" -> the three bytes. Spaces and line breaks are ignored.
inline std::string Hex(std::string_view hex) {
  // Builds each byte from two hex digits, upper or lower case. Any other character is skipped
  // wherever it appears, even between the two digits of a byte, and a final lone digit is dropped.
  std::string out;
  int nibbles = 0;
  unsigned v = 0;
  for (char c : hex) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else continue;
    v = v * 16 + d;
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(v));
      nibbles = 0;
      v = 0;
    }
  }
  return out;
}

// Uppercase byte pairs separated by single spaces, the same form as the fixtures, so failed
// comparisons print readable dumps. The trailing space is removed.
inline std::string ToHex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    // Four bytes hold the two digits, the space and the terminator.
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// A message: the body with its length in front.
inline std::string Msg(std::string_view body) {
  std::string out;
  agent::rpc::AppendUint(out, body.size());
  out.append(body);
  return out;
}

// A view over s without copying, so it is valid only while s lives and is unchanged.
inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads from a fixed input in pieces of at most `chunk` bytes; collects what is written.
class MemoryStream final : public agent::rpc::ByteStream {
 public:
  // chunk caps each Read so that a peer delivering data in small pieces can be simulated; SIZE_MAX
  // means no cap.
  explicit MemoryStream(std::string input = {}, size_t chunk = SIZE_MAX) : input_(std::move(input)), chunk_(chunk) {}
  agent::Result<size_t> Read(std::span<uint8_t> into) override {
    // Once all input is consumed, n is 0 and Read returns 0.
    size_t n = std::min({into.size(), input_.size() - pos_, chunk_});
    std::copy_n(input_.data() + pos_, n, into.data());
    pos_ += n;
    return n;
  }
  // Writes and closes are counted so tests can check that each reply leaves in one Write and that
  // the stream is closed exactly once.
  agent::Status Write(std::span<const uint8_t> b) override {
    std::lock_guard lock(mu_);
    output_.append(reinterpret_cast<const char*>(b.data()), b.size());
    ++writes_;
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
  }
  std::string PeerAddress() const override { return "memory:1"; }

  std::string Output() const {
    std::lock_guard lock(mu_);
    return output_;
  }
  int Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  // How far Read has got into the input.
  size_t Consumed() const { return pos_; }

 private:
  std::string input_;
  size_t pos_ = 0;
  size_t chunk_;
  // mu_ guards the output and the counters, which server threads update; the input and pos_ are
  // used only by the reading side.
  mutable std::mutex mu_;
  std::string output_;
  int writes_ = 0;
  int closes_ = 0;
};

// Two connected sockets: `server` for the code under test, `peer` for the test.
struct SocketPair {
  // An AF_UNIX stream pair whose two ends are connected both ways; aborts if it cannot be made.
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    server = std::make_unique<agent::rpc::SocketStream>(fds[0]);
    peer = std::make_unique<agent::rpc::SocketStream>(fds[1]);
  }
  // Reads exactly n bytes from the peer side (fewer only at the end of the stream).
  std::string ReadPeer(size_t n) {
    std::string out;
    while (out.size() < n) {
      uint8_t buf[4096];
      // Asks for no more than is still missing, so bytes of a later message stay unread for the
      // next call.
      auto got = peer->Read(std::span<uint8_t>(buf, std::min(sizeof buf, n - out.size())));
      // A read error or the end of the stream stops early and returns whatever arrived.
      if (!got || *got == 0) break;
      out.append(reinterpret_cast<const char*>(buf), *got);
    }
    return out;
  }
  // Everything until the end of the stream.
  std::string ReadPeerToEnd() { return ReadPeer(SIZE_MAX); }
  void WritePeer(std::string_view s) { (void)peer->Write(Bytes(s)); }

  std::unique_ptr<agent::rpc::SocketStream> server;
  std::unique_ptr<agent::rpc::SocketStream> peer;
};

// Records of the same shapes as the agent's service records.
class ErrorCodeT : public std::string {
 public:
  using std::string::string;
};
struct GetHealthReq {
  uint64_t RunID = 0;
};
struct OptInReq {
  std::string OptInInfo;
};
struct AgtSpecInfo {
  std::string AgtPort;
};
struct AgtCisInfo {
  AgtSpecInfo Asi;
};
struct RPCResp {
  bool Err = false;
  // A distinct string type so that Describe can give this field the name handler.ErrorCodeT.
  ErrorCodeT HttpErrorCode;
  agent::rpc::NilInterface HttpOrigErr;
  std::string HttpErrorMessage;
  int64_t HttpRespCode = 0;
  std::string JsonBytes;
};

}  // namespace rpc_test

// Each specialization gives the short name written in definitions, the package-qualified name
// reported by Stats as arg and reply type, and the fields by member pointer.
template <>
struct agent::rpc::RecordTraits<rpc_test::GetHealthReq> {
  static constexpr std::string_view kName = "GetHealthReq";
  static constexpr std::string_view kQualifiedName = "handler.GetHealthReq";
  static void Describe(RecordBuilder<rpc_test::GetHealthReq>& r) { r.Field("RunID", &rpc_test::GetHealthReq::RunID); }
};
template <>
struct agent::rpc::RecordTraits<rpc_test::OptInReq> {
  static constexpr std::string_view kName = "OptInReq";
  static constexpr std::string_view kQualifiedName = "handler.OptInReq";
  static void Describe(RecordBuilder<rpc_test::OptInReq>& r) { r.Field("OptInInfo", &rpc_test::OptInReq::OptInInfo); }
};
template <>
struct agent::rpc::RecordTraits<rpc_test::AgtSpecInfo> {
  static constexpr std::string_view kName = "AgtSpecInfo";
  static constexpr std::string_view kQualifiedName = "agent.AgtSpecInfo";
  static void Describe(RecordBuilder<rpc_test::AgtSpecInfo>& r) { r.Field("AgtPort", &rpc_test::AgtSpecInfo::AgtPort); }
};
template <>
struct agent::rpc::RecordTraits<rpc_test::AgtCisInfo> {
  static constexpr std::string_view kName = "AgtCisInfo";
  static constexpr std::string_view kQualifiedName = "agent.AgtCisInfo";
  // Asi is itself a record, described by the AgtSpecInfo traits above.
  static void Describe(RecordBuilder<rpc_test::AgtCisInfo>& r) { r.Field("Asi", &rpc_test::AgtCisInfo::Asi); }
};
template <>
struct agent::rpc::RecordTraits<rpc_test::RPCResp> {
  static constexpr std::string_view kName = "RPCResp";
  static constexpr std::string_view kQualifiedName = "handler.RPCResp";
  static void Describe(RecordBuilder<rpc_test::RPCResp>& r) {
    using rpc_test::RPCResp;
    r.Field("Err", &RPCResp::Err);
    r.Field("HttpErrorCode", &RPCResp::HttpErrorCode, "handler.ErrorCodeT");
    r.Field("HttpOrigErr", &RPCResp::HttpOrigErr);
    r.Field("HttpErrorMessage", &RPCResp::HttpErrorMessage);
    r.Field("HttpRespCode", &RPCResp::HttpRespCode);
    // Described with Bytes, not Field, so the string is encoded as a byte string; the
    // large-document encoder test relies on this to show every byte is kept.
    r.Bytes("JsonBytes", &RPCResp::JsonBytes);
  }
};
