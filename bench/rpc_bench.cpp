// How fast a reply is encoded (Response + RPCResp with 0 B, 1 KiB and 1 MiB of JsonBytes, into
// the connection's 4096-byte write buffer) and a request is decoded (Request + argument), with a
// plain copy of the same 1 MiB for comparison.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/handler.h"
#include "agent/rpc/buffered_io.h"
#include "agent/rpc/decoder.h"
#include "agent/rpc/encoder.h"
#include "agent/rpc/messages.h"

// The agent's own records, as the Handler service sends and receives them.
using agent::GetHealthReq;
using agent::RPCResp;

namespace {

// Takes every write and keeps nothing, like a socket that never blocks.
class NullStream final : public agent::rpc::ByteStream {
 public:
  agent::Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  agent::Status Write(std::span<const uint8_t> b) override {
    written += b.size();
    benchmark::DoNotOptimize(b.data());
    return {};
  }
  void Close() override {}
  std::string PeerAddress() const override { return "null"; }
  size_t written = 0;
};

// Serves `head` once, then `loop` over and over.
class RepeatingStream final : public agent::rpc::ByteStream {
 public:
  RepeatingStream(std::string head, std::string loop) : head_(std::move(head)), loop_(std::move(loop)) {}
  agent::Result<size_t> Read(std::span<uint8_t> into) override {
    const std::string& src = inHead_ ? head_ : loop_;
    size_t n = std::min(into.size(), src.size() - pos_);
    std::memcpy(into.data(), src.data() + pos_, n);
    pos_ += n;
    if (pos_ == src.size()) {
      inHead_ = false;
      pos_ = 0;
    }
    return n;
  }
  agent::Status Write(std::span<const uint8_t>) override { return {}; }
  void Close() override {}
  std::string PeerAddress() const override { return "loop"; }

 private:
  std::string head_, loop_;
  bool inHead_ = true;
  size_t pos_ = 0;
};

void BM_EncodeReply(benchmark::State& state) {
  agent::rpc::TypeRegistry ids;
  agent::rpc::Encoder enc(ids);
  NullStream stream;
  agent::rpc::BufferedWriter writer(stream);
  agent::rpc::Response header{"Handler.GetTelemetryHandler", 12345, ""};
  RPCResp reply;
  reply.HttpRespCode = 200;
  reply.JsonBytes.assign(static_cast<size_t>(state.range(0)), 'j');
  (void)enc.Encode(header, writer);  // the definitions go out with the first reply only
  (void)enc.Encode(reply, writer);
  (void)writer.Flush();
  size_t before = stream.written;
  for (auto _ : state) {
    (void)enc.Encode(header, writer);
    (void)enc.Encode(reply, writer);
    (void)writer.Flush();
  }
  state.SetBytesProcessed(static_cast<int64_t>(stream.written - before));
}
BENCHMARK(BM_EncodeReply)->Arg(0)->Arg(1024)->Arg(1 << 20);

void BM_Memcpy(benchmark::State& state) {
  std::vector<char> from(static_cast<size_t>(state.range(0)), 'j'), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(1 << 20);

void BM_DecodeRequest(benchmark::State& state) {
  // What a caller sends: definitions once, then a Request and a GetHealthReq per call.
  agent::rpc::TypeRegistry ids;
  agent::rpc::Encoder enc(ids);
  agent::rpc::StringSink head, loop;
  (void)enc.Encode(agent::rpc::Request{"Handler.GetTelemetryHandler", 1}, head);
  (void)enc.Encode(GetHealthReq{7}, head);
  (void)enc.Encode(agent::rpc::Request{"Handler.GetTelemetryHandler", 2}, loop);
  (void)enc.Encode(GetHealthReq{8}, loop);
  RepeatingStream stream(head.bytes, loop.bytes);
  agent::rpc::BufferedReader reader(stream);
  agent::rpc::Decoder dec(reader);
  for (auto _ : state) {
    agent::rpc::Request req;
    GetHealthReq arg;
    if (!dec.Decode(req) || !dec.Decode(arg)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(arg.RunID);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * loop.bytes.size()));
}
BENCHMARK(BM_DecodeRequest);

}  // namespace

BENCHMARK_MAIN();
