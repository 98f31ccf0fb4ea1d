/*
 * Serves RPC calls on connections handed over by the HTTP server. A CONNECT request is taken over
 * and answered with the connected status line. ServeConnection then reads, for each call, a
 * Request header and an argument, looks the method up among registered services and hands it to
 * the thread pool. Concurrent replies go out through sendReply, which holds the connection's
 * sending lock for a header and its body. Register changes services_ under mu_ held exclusively,
 * while find and Stats read it under a shared lock.
 */
#include "agent/rpc/server.h"

#include <atomic>
#include <condition_variable>
#include <exception>

#include "agent/log.h"
#include "agent/rpc/buffered_io.h"
#include "agent/rpc/decoder.h"
#include "agent/rpc/encoder.h"

namespace agent::rpc {
namespace {

// Only an ASCII capital first letter counts, so an empty name or one starting with a lowercase
// letter, digit or non-ASCII byte is refused.
bool isPublic(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Shared through shared_ptr because every submitted call's closure holds a reference until that
// call has replied.
struct Server::Connection {
  Connection(ByteStream& s, std::span<const uint8_t> leftover, TypeRegistry& registry, uint64_t maxMessage)
      : stream(s), reader(s, leftover), decoder(reader), writer(s), encoder(registry, maxMessage) {}

  // Closes the stream the first time only.
  void Close() {
    // closed is atomic because both the reading thread and reply threads on the pool can close the
    // connection.
    if (!closed.exchange(true)) stream.Close();
  }

  ByteStream& stream;
  BufferedReader reader;  // reading thread only
  Decoder decoder;        // reading thread only
  std::mutex sendMu;      // held while one reply is written
  BufferedWriter writer;  // guarded by sendMu
  Encoder encoder;        // used under sendMu
  std::mutex mu;
  std::condition_variable callsDone;
  size_t inProgress = 0;  // guarded by mu
  std::atomic<bool> closed{false};
};

Server::Server() : Server(Options{}) {}

Server::Server(Options options)
    : registry_(options.registry != nullptr ? *options.registry : TypeRegistry::Process()),
      pool_(options.pool != nullptr ? *options.pool : CachedThreadPool::Process()),
      maxMessageLength_(options.maxMessageLength) {}

Server& Server::Process() {
  static Server* const server = new Server();  // never destroyed: connections may run at exit
  return *server;
}

// Methods whose names are not public are dropped before the emptiness check, so a service with
// only such methods fails. The entry is built outside the lock; only the duplicate check and the
// insert hold mu_.
Status Server::Register(Service service) {
  const std::string& name = service.name_;
  if (name.empty()) return Fail("rpc.Register: no service name");
  if (!isPublic(name)) return Fail("rpc.Register: type " + name + " is not exported");
  ServiceEntry entry;
  entry.name = name;
  for (auto& m : service.methods_) {
    if (!isPublic(m->Name())) continue;
    std::string methodName = m->Name();
    entry.methods.emplace(std::move(methodName), std::move(m));
  }
  if (entry.methods.empty()) return Fail("rpc.Register: type " + name + " has no exported methods of suitable type");
  std::unique_lock lock(mu_);
  if (services_.contains(name)) return Fail("rpc: service already defined: " + name);
  services_.emplace(name, std::move(entry));
  return {};
}

std::optional<HttpAnswer> Server::RefuseUnlessConnect(std::string_view method) {
  if (method == "CONNECT") return std::nullopt;
  return HttpAnswer{405, "text/plain; charset=utf-8", "405 must CONNECT\n"};
}

// A failed takeover is only logged; no answer is sent from here.
void Server::HandleHttp(const HttpRequestView& request, HttpExchange& exchange) {
  if (std::optional<HttpAnswer> answer = RefuseUnlessConnect(request.method)) {
    exchange.Answer(*answer);
    return;
  }
  Result<TakenOver> taken = exchange.TakeOver();
  if (!taken) {
    AgentLog().Printf("rpc hijacking %s: %s", request.peerAddress, taken.error().text);
    return;
  }
  ServeTakenOver(*taken->stream, taken->leftover);
}

void Server::ServeTakenOver(ByteStream& stream, std::span<const uint8_t> leftover) {
  // A failed write shows up as the end of the stream when serving reads.
  (void)stream.Write(asBytes(kConnectedStatusLine));
  ServeConnection(stream, leftover);
}

// Splits at the last dot, so "A.B.C" looks for method "C" of service "A.B". A name without a dot
// fails before the lock is taken.
const MethodEntry* Server::find(std::string_view serviceMethod, std::string& failure) const {
  size_t dot = serviceMethod.rfind('.');
  if (dot == std::string_view::npos) {
    failure = "rpc: service/method request ill-formed: " + std::string(serviceMethod);
    return nullptr;
  }
  std::shared_lock lock(mu_);
  auto service = services_.find(serviceMethod.substr(0, dot));
  if (service == services_.end()) {
    failure = "rpc: can't find service " + std::string(serviceMethod);
    return nullptr;
  }
  auto method = service->second.methods.find(serviceMethod.substr(dot + 1));
  if (method == service->second.methods.end()) {
    failure = "rpc: can't find method " + std::string(serviceMethod);
    return nullptr;
  }
  return method->second.get();
}

// A failed header decode ends the loop. An unknown method has its argument discarded, so the next
// Decode starts at the next header.
void Server::ServeConnection(ByteStream& stream, std::span<const uint8_t> leftover) {
  auto conn = std::make_shared<Connection>(stream, leftover, registry_, maxMessageLength_);
  try {
    for (;;) {
      Request req;
      if (!conn->decoder.Decode(req)) break;  // end of stream or an undecodable header: drain
      std::string failure;
      const MethodEntry* method = find(req.ServiceMethod, failure);
      if (method == nullptr) {
        (void)conn->decoder.Discard();
        sendReply(*conn, req, failure, nullptr, nullptr);
        continue;
      }
      std::shared_ptr<PendingCall> call = method->NewCall();
      if (Status st = conn->decoder.DecodeRecord(method->ArgType(), call->Arg()); !st) {
        sendReply(*conn, req, st.error().text, nullptr, nullptr);
        continue;
      }
      // The closure copies conn and req, which keeps the connection and the header alive for a
      // call that runs on another thread after this iteration.
      auto run = [this, conn, method, call, req] { runCall(*conn, *method, *call, req); };
      {
        std::lock_guard lock(conn->mu);
        ++conn->inProgress;
      }
      // Starts as a failure so that an exception from Submit counts as a refusal. The call then
      // runs on this thread, and reading pauses until it has replied.
      Status submitted = Fail("");
      try {
        submitted = pool_.Submit(run);
      } catch (...) {
      }
      if (!submitted) {
        AgentLog().Printf("rpc: no thread for a call of %s (%s); running it on the connection's thread",
                          req.ServiceMethod, submitted.error().text);
        run();
      }
    }
  } catch (...) {
    // Out of memory while reading: treat it like the end of the stream.
  }
  // Close waits until every call started on this connection has sent its reply and lowered
  // inProgress.
  std::unique_lock lock(conn->mu);
  conn->callsDone.wait(lock, [&] { return conn->inProgress == 0; });
  lock.unlock();
  conn->Close();
}

// An exception from the method becomes a failure text naming the method. The counter goes down
// only after sendReply returns, so the connection cannot close under a reply being written.
void Server::runCall(Connection& c, const MethodEntry& method, PendingCall& call, const Request& req) {
  method.CountCall();
  Status st;
  try {
    st = call.Run();
  } catch (const std::exception& e) {
    st = Fail("rpc: method " + req.ServiceMethod + " failed: " + e.what());
  } catch (...) {
    st = Fail("rpc: method " + req.ServiceMethod + " failed");
  }
  // An empty failure text counts as success: the reply goes out as the method left it.
  sendReply(c, req, st ? std::string() : st.error().text, &method.ReplyType(), call.Reply());
  std::lock_guard lock(c.mu);
  --c.inProgress;
  c.callsDone.notify_all();
}

void Server::sendReply(Connection& c, const Request& req, const std::string& failure, const RecordInfo* type,
                       const void* body) {
  static const EmptyRecord kEmpty;
  // Every failure reply, and a reply with no type, carries an EmptyRecord body.
  if (!failure.empty() || type == nullptr) {
    type = &Describe<EmptyRecord>();
    body = &kEmpty;
  }
  Response header;
  header.ServiceMethod = req.ServiceMethod;
  header.Seq = req.Seq;
  header.Error = failure;
  // Holding sendMu over both encodes keeps each reply's header and body next to each other when
  // calls finish on several threads.
  std::lock_guard lock(c.sendMu);
  try {
    Status st = c.encoder.Encode(header, c.writer);
    // Whatever the writer already holds is flushed. Only when that flush succeeds is the failure
    // logged and the connection closed; after a failed flush it returns quietly.
    if (!st) {
      if (c.writer.Flush()) {
        AgentLog().Printf("rpc: %s error encoding response: %s", kEncodingName, st.error().text);
        c.Close();
      }
      return;
    }
    st = c.encoder.EncodeRecord(*type, body, c.writer);
    if (!st) {
      if (c.writer.Flush()) {
        AgentLog().Printf("rpc: %s error encoding body: %s", kEncodingName, st.error().text);
        c.Close();
      }
      return;
    }
    (void)c.writer.Flush();
  } catch (...) {
    c.Close();  // out of memory half-way through a reply: the stream is no longer sound
  }
}

// A copy taken under the shared lock, with each method's call count as it stands at that moment.
std::vector<ServiceStats> Server::Stats() const {
  std::shared_lock lock(mu_);
  std::vector<ServiceStats> out;
  for (const auto& [name, service] : services_) {
    ServiceStats s;
    s.name = name;
    for (const auto& [methodName, m] : service.methods) {
      s.methods.push_back(MethodStats{methodName, m->ArgType().qualifiedName, m->ReplyType().qualifiedName, m->Calls()});
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace agent::rpc
