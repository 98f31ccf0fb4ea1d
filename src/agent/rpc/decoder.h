// The reading side of the RPC value encoding: one Decoder per connection and direction.
//
// Decode reads definition messages until a value message arrives and decodes that value into
// a record of the agent; Discard reads the next value and drops it. Each call starts at a
// message boundary. Definitions received on the connection stay valid for its whole life,
// also after a failed call. How a received record is matched against the agent's record is
// worked out once per (agent record, received type id) pair and reused.
//
// Failure texts carry the prefix "gob: ", except "EOF" (the stream ended at a message
// boundary), "unexpected EOF", "invalid message length" and "extra data in buffer". Failures
// of the stream itself keep the stream's text.
//
// Hostile input: lengths of 2^33 or more are refused; a message buffer grows only as bytes
// arrive; counts and lengths are checked against what is left of the message before anything
// is reserved; values nested deeper than 100 levels are refused.
//
// Threads: one thread at a time (the connection's reading thread).
#pragma once

#include <cstddef>
#include <memory>

#include "agent/error.h"
#include "agent/rpc/buffered_io.h"
#include "agent/rpc/record.h"

namespace agent::rpc {

class Decoder {
 public:
  explicit Decoder(BufferedReader& in);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Fields that the value does not carry keep what `value` held; pass a fresh record to get
  // the zero value for them.
  template <DescribedRecord T>
  Status Decode(T& value) {
    return DecodeRecord(Describe<T>(), &value);
  }
  Status DecodeRecord(const RecordInfo& type, void* value);
  Status Discard();

  // How much memory the message buffer holds now; for tests of the growth rule.
  size_t MessageBufferCapacity() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::rpc
