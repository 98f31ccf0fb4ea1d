// Feeds arbitrary bytes to the decoder as a peer's stream, decoding into each of the agent's
// record shapes in turn. Whatever decodes must survive a round trip through the encoder.
#include <cstdint>
#include <cstdlib>

#include "agent/rpc/buffered_io.h"
#include "agent/rpc/decoder.h"
#include "agent/rpc/encoder.h"
#include "agent/rpc/messages.h"
#include "fuzz_records.h"

namespace agent::rpc {
// Defined here so roundTrip can compare decoded Requests and Responses by the listed fields.
bool operator==(const Request& a, const Request& b) { return a.ServiceMethod == b.ServiceMethod && a.Seq == b.Seq; }
bool operator==(const Response& a, const Response& b) {
  return a.ServiceMethod == b.ServiceMethod && a.Seq == b.Seq && a.Error == b.Error;
}
}  // namespace agent::rpc

namespace {

using namespace rpc_fuzz;

// Uses a fresh registry and a fresh decoder, so the encoded bytes must decode on their own; a
// failed encode, a failed decode or a value that differs aborts.
template <class T>
void roundTrip(const T& value) {
  agent::rpc::TypeRegistry ids;
  agent::rpc::Encoder enc(ids);
  agent::rpc::StringSink out;
  if (!enc.Encode(value, out)) std::abort();
  MemoryStream in(reinterpret_cast<const uint8_t*>(out.bytes.data()), out.bytes.size(), SIZE_MAX);
  agent::rpc::BufferedReader reader(in);
  agent::rpc::Decoder dec(reader);
  T back{};
  if (!dec.Decode(back) || !(back == value)) std::abort();
}

template <class T>
bool decodeAs(agent::rpc::Decoder& dec) {
  T value{};
  agent::Status st = dec.Decode(value);
  if (st) roundTrip(value);
  // Returns false only at EOF, so the loop stops at the end of the input but goes on after a value
  // that fails to decode.
  return st || st.error().text != "EOF";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryStream in(data, size, ChunkFor(size));
  agent::rpc::BufferedReader reader(in);
  agent::rpc::Decoder dec(reader);
  // The last byte picks the first shape and the shapes then rotate: last byte 9 starts at 9 % 7 =
  // 2, OptInReq, then AgtCisInfo. An empty input starts at Request.
  unsigned pick = size == 0 ? 0 : data[size - 1];
  // The cap ends inputs that keep failing without ever reaching EOF.
  for (int i = 0; i < 10000; ++i) {
    bool more = true;
    switch ((pick + static_cast<unsigned>(i)) % 7) {
      case 0: more = decodeAs<agent::rpc::Request>(dec); break;
      case 1: more = decodeAs<GetHealthReq>(dec); break;
      case 2: more = decodeAs<OptInReq>(dec); break;
      case 3: more = decodeAs<AgtCisInfo>(dec); break;
      case 4: more = decodeAs<RPCResp>(dec); break;
      case 5: more = decodeAs<agent::rpc::Response>(dec); break;
      default: {
        agent::Status st = dec.Discard();
        more = st || st.error().text != "EOF";
      }
    }
    if (!more) break;
  }
  return 0;
}
