// The calling side of an RPC connection, as the core agent drives it: the CONNECT handshake,
// then Request headers with arguments out and Response headers with replies in. For tests and
// for operator tools.
//
// Threads: Send may be called from several threads (it takes the client's sending lock);
// ReceiveHeader/ReceiveBody/DiscardBody from one reading thread; Call from one thread at a time
// with nothing else in flight.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/error.h"
#include "agent/rpc/buffered_io.h"
#include "agent/rpc/byte_stream.h"
#include "agent/rpc/decoder.h"
#include "agent/rpc/encoder.h"
#include "agent/rpc/messages.h"
#include "agent/rpc/record.h"
#include "agent/rpc/type_registry.h"

namespace agent::rpc {

// Writes "CONNECT <path> HTTP/1.0\n\n" and reads the answer up to its empty line. Succeeds only
// on the status "200 Connected to Go RPC", with the bytes read beyond the answer; otherwise
// fails with "unexpected HTTP response: <status>" or the stream's failure.
Result<std::vector<uint8_t>> ConnectHandshake(ByteStream& stream, std::string_view path = kRpcPath);

class Client {
 public:
  explicit Client(ByteStream& stream, std::span<const uint8_t> leftover = {},
                  TypeRegistry& registry = TypeRegistry::Process());
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes one call (header and argument) and flushes it.
  template <DescribedRecord A>
  Status Send(std::string_view serviceMethod, uint64_t seq, const A& arg) {
    return SendRecord(serviceMethod, seq, Describe<A>(), &arg);
  }
  Status SendRecord(std::string_view serviceMethod, uint64_t seq, const RecordInfo& type, const void* arg);

  Result<Response> ReceiveHeader();
  // After a header with an empty Error: the reply. Otherwise: DiscardBody.
  template <DescribedRecord R>
  Status ReceiveBody(R& reply) {
    return decoder_.Decode(reply);
  }
  Status DiscardBody() { return decoder_.Discard(); }

  // One call and its reply, with the next sequence number (from 0). The result is the server's
  // failure text, empty when the reply was filled; a failure means the connection is unusable.
  template <DescribedRecord A, DescribedRecord R>
  Result<std::string> Call(std::string_view serviceMethod, const A& arg, R& reply) {
    Result<Response> header = sendAndReceiveHeader(serviceMethod, Describe<A>(), &arg);
    if (!header) return std::unexpected(header.error());
    if (!header->Error.empty()) {
      (void)DiscardBody();
      return header->Error;
    }
    if (Status st = ReceiveBody(reply); !st) return Fail("reading body " + st.error().text);
    return std::string();
  }

 private:
  Result<Response> sendAndReceiveHeader(std::string_view serviceMethod, const RecordInfo& type, const void* arg);

  std::mutex sendMu_;
  BufferedWriter writer_;  // guarded by sendMu_
  Encoder encoder_;
  uint64_t nextSeq_ = 0;   // guarded by sendMu_
  BufferedReader reader_;  // reading thread only
  Decoder decoder_;        // reading thread only
};

}  // namespace agent::rpc
