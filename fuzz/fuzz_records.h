// Records of the service's shapes and an in-memory stream, shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "agent/rpc/byte_stream.h"
#include "agent/rpc/record.h"

namespace rpc_fuzz {

// Copies of the agent's record shapes; the defaulted == lets a round-trip check compare a decoded
// value with the one encoded.
struct GetHealthReq {
  uint64_t RunID = 0;
  bool operator==(const GetHealthReq&) const = default;
};
struct OptInReq {
  std::string OptInInfo;
  bool operator==(const OptInReq&) const = default;
};
struct AgtSpecInfo {
  std::string AgtPort;
  bool operator==(const AgtSpecInfo&) const = default;
};
struct AgtCisInfo {
  AgtSpecInfo Asi;
  bool operator==(const AgtCisInfo&) const = default;
};
struct RPCResp {
  bool Err = false;
  std::string HttpErrorCode;
  agent::rpc::NilInterface HttpOrigErr;
  std::string HttpErrorMessage;
  int64_t HttpRespCode = 0;
  std::string JsonBytes;
  bool operator==(const RPCResp&) const = default;
};

// Serves a fixed input in pieces of at most `chunk` bytes; what is written is dropped, or kept.
class MemoryStream final : public agent::rpc::ByteStream {
 public:
  MemoryStream(const uint8_t* data, size_t size, size_t chunk, bool keep = false)
      : data_(data), size_(size), chunk_(chunk), keep_(keep) {}
  // Hands out at most chunk_ bytes per call and, once the input is used up, returns 0 bytes every
  // time.
  agent::Result<size_t> Read(std::span<uint8_t> into) override {
    size_t n = std::min({into.size(), size_ - pos_, chunk_});
    std::copy_n(data_ + pos_, n, into.data());
    pos_ += n;
    return n;
  }
  // Write, Close and Output take mu_, so calls from different threads do not interleave on out_ or
  // closes_.
  agent::Status Write(std::span<const uint8_t> b) override {
    std::lock_guard lock(mu_);
    if (keep_) out_.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    // A second Close aborts, so closing one connection twice shows up as a fuzz crash.
    if (++closes_ > 1) std::abort();  // a connection is closed once
  }
  std::string PeerAddress() const override { return "fuzz:1"; }
  // Returns a copy taken under mu_; it stays empty unless keep was set.
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t chunk_;
  bool keep_;
  std::mutex mu_;
  std::string out_;
  int closes_ = 0;
};

// Picks the read piece size from the input length, so inputs split differently: size 13 gives 13 %
// 6 = 1, pieces of 2 bytes; size 10 gives 4096; SIZE_MAX leaves only the caller's buffer as the
// limit.
inline size_t ChunkFor(size_t size) {
  constexpr size_t kChunks[] = {1, 2, 3, 7, 4096, SIZE_MAX};
  return kChunks[size % (sizeof kChunks / sizeof kChunks[0])];
}

}  // namespace rpc_fuzz

// Each specialisation gives the record's name and its fields by member pointer, in the order
// listed.
template <>
struct agent::rpc::RecordTraits<rpc_fuzz::GetHealthReq> {
  static constexpr std::string_view kName = "GetHealthReq";
  static void Describe(RecordBuilder<rpc_fuzz::GetHealthReq>& r) { r.Field("RunID", &rpc_fuzz::GetHealthReq::RunID); }
};
template <>
struct agent::rpc::RecordTraits<rpc_fuzz::OptInReq> {
  static constexpr std::string_view kName = "OptInReq";
  static void Describe(RecordBuilder<rpc_fuzz::OptInReq>& r) { r.Field("OptInInfo", &rpc_fuzz::OptInReq::OptInInfo); }
};
template <>
struct agent::rpc::RecordTraits<rpc_fuzz::AgtSpecInfo> {
  static constexpr std::string_view kName = "AgtSpecInfo";
  static void Describe(RecordBuilder<rpc_fuzz::AgtSpecInfo>& r) { r.Field("AgtPort", &rpc_fuzz::AgtSpecInfo::AgtPort); }
};
template <>
struct agent::rpc::RecordTraits<rpc_fuzz::AgtCisInfo> {
  static constexpr std::string_view kName = "AgtCisInfo";
  static void Describe(RecordBuilder<rpc_fuzz::AgtCisInfo>& r) { r.Field("Asi", &rpc_fuzz::AgtCisInfo::Asi); }
};
template <>
struct agent::rpc::RecordTraits<rpc_fuzz::RPCResp> {
  static constexpr std::string_view kName = "RPCResp";
  static void Describe(RecordBuilder<rpc_fuzz::RPCResp>& r) {
    using rpc_fuzz::RPCResp;
    r.Field("Err", &RPCResp::Err);
    r.Field("HttpErrorCode", &RPCResp::HttpErrorCode);
    r.Field("HttpOrigErr", &RPCResp::HttpOrigErr);
    r.Field("HttpErrorMessage", &RPCResp::HttpErrorMessage);
    r.Field("HttpRespCode", &RPCResp::HttpRespCode);
    // JsonBytes is registered with Bytes, unlike the other string fields, which use Field.
    r.Bytes("JsonBytes", &RPCResp::JsonBytes);
  }
};
