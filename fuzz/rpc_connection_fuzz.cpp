// Feeds arbitrary bytes to a served connection as everything a caller sends after the upgrade.
// Whatever the agent writes back must be a well-formed sequence of replies.
#include <cstdint>
#include <cstdlib>

#include "agent/rpc/buffered_io.h"
#include "agent/rpc/decoder.h"
#include "agent/rpc/messages.h"
#include "agent/rpc/server.h"
#include "fuzz_records.h"

namespace {

using namespace rpc_fuzz;

// Built once on first use and never deleted, so every input is served by the same server, pool and
// registry, with a Handler service of the three methods below.
agent::rpc::Server& server() {
  static agent::rpc::Server* s = [] {
    auto* pool = new agent::rpc::CachedThreadPool(std::chrono::seconds(60));
    auto* ids = new agent::rpc::TypeRegistry();
    auto* srv = new agent::rpc::Server(agent::rpc::Server::Options{ids, pool});
    agent::rpc::Service h("Handler");
    h.Method<GetHealthReq, RPCResp>("GetTelemetryHandler", [](const GetHealthReq& a, RPCResp& r) -> agent::Status {
      // A RunID with remainder 1 by 3 fails, so replies with and without Error both occur: RunID 4
      // fails, while RunID 6 returns 200 with JsonBytes "6".
      if (a.RunID % 3 == 1) return agent::Fail("open /data/: no such file or directory");
      r.HttpRespCode = 200;
      r.JsonBytes = std::to_string(a.RunID);
      return {};
    });
    h.Method<OptInReq, RPCResp>("TelemetryOptInHandler", [](const OptInReq& a, RPCResp& r) -> agent::Status {
      r.Err = a.OptInInfo.empty();
      r.HttpErrorCode = a.OptInInfo;
      r.HttpRespCode = 500;
      return {};
    });
    h.Method<AgtCisInfo, RPCResp>("UpdateAgentConfig",
                                  [](const AgtCisInfo&, RPCResp&) -> agent::Status { return {}; });
    if (!srv->Register(std::move(h))) std::abort();
    return srv;
  }();
  return *s;
}

// The agent's output, read back the way the core agent reads it.
void checkReplies(const std::string& out) {
  // Decodes the whole output as header and body pairs: an empty Error means an RPCResp body, any
  // other an EmptyRecord. Only EOF at a header ends cleanly; every other failure aborts.
  MemoryStream in(reinterpret_cast<const uint8_t*>(out.data()), out.size(), SIZE_MAX);
  agent::rpc::BufferedReader reader(in);
  agent::rpc::Decoder dec(reader);
  for (;;) {
    agent::rpc::Response header;
    agent::Status st = dec.Decode(header);
    if (!st) {
      if (st.error().text == "EOF") return;
      std::abort();
    }
    if (header.Error.empty()) {
      RPCResp body;
      if (!dec.Decode(body)) std::abort();
    } else {
      agent::rpc::EmptyRecord body;
      if (!dec.Decode(body)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryStream stream(data, size, ChunkFor(size), /*keep=*/true);
  // The output is checked only after ServeConnection has returned.
  server().ServeConnection(stream);
  checkReplies(stream.Output());
  return 0;
}
