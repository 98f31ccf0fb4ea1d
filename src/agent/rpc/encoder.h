// The writing side of the RPC value encoding: one Encoder per connection and direction.
//
// Encode appends to a sink the definition messages that the value's type still needs on this
// connection, then the value message; it never flushes. It takes its own lock for the whole
// call, so it is safe from any thread, but the connection's sending lock is what keeps a
// reply's messages together.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/error.h"
#include "agent/rpc/byte_stream.h"
#include "agent/rpc/record.h"
#include "agent/rpc/type_registry.h"
#include "agent/rpc/wire_format.h"

namespace agent::rpc {

// Collects everything in memory; for tests, benchmarks and fuzzing.
class StringSink final : public ByteSink {
 public:
  Status Append(std::span<const uint8_t> b) override {
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
  std::string bytes;
};

class Encoder {
 public:
  // `maxMessageLength` exists for tests; the agent uses the encoding's limit.
  explicit Encoder(TypeRegistry& registry = TypeRegistry::Process(),
                   uint64_t maxMessageLength = kMaxMessageLength);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Fails with "gob: encoder: message too big" when the value's message would reach the limit
  // (nothing of that message is written), or with the sink's failure.
  template <DescribedRecord T>
  Status Encode(const T& value, ByteSink& out) {
    return EncodeRecord(Describe<T>(), &value, out);
  }
  Status EncodeRecord(const RecordInfo& type, const void* value, ByteSink& out);

 private:
  std::mutex mu_;
  TypeRegistry& registry_;
  const uint64_t maxMessageLength_;
  std::vector<std::pair<const RecordInfo*, int64_t>> sent_;  // guarded by mu_: defined here
  std::string scratch_;                                      // guarded by mu_
};

}  // namespace agent::rpc
