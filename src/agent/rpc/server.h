// The RPC server: the table of services, the handler of the HTTP path "/_goRPC_" that takes a
// connection over with CONNECT, and the serving of one taken-over connection.
//
// Serving a connection: its reading thread (the caller's) reads a Request header and the
// argument, then runs the call on a pooled thread and reads on at once; calls of one connection
// and of different connections run at the same time and reply in the order they finish, each
// reply (header and body) written under the connection's sending lock and flushed once. When
// the stream ends or a header cannot be decoded, the connection waits for the calls in
// progress to reply and is then closed, once.
//
// Threads: every member is safe from any thread. The agent registers its services before the
// endpoint serves; the table is only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/error.h"
#include "agent/rpc/byte_stream.h"
#include "agent/rpc/messages.h"
#include "agent/rpc/record.h"
#include "agent/rpc/thread_pool.h"
#include "agent/rpc/type_registry.h"
#include "agent/rpc/wire_format.h"

namespace agent::rpc {

// One call being served: a fresh argument record, a fresh reply record and the method.
class PendingCall {
 public:
  virtual ~PendingCall() = default;
  virtual void* Arg() = 0;
  virtual const void* Reply() const = 0;
  virtual Status Run() = 0;
};

// A method as the table holds it.
class MethodEntry {
 public:
  MethodEntry(std::string name, const RecordInfo& arg, const RecordInfo& reply)
      : name_(std::move(name)), arg_(arg), reply_(reply) {}
  virtual ~MethodEntry() = default;
  MethodEntry(const MethodEntry&) = delete;
  MethodEntry& operator=(const MethodEntry&) = delete;

  const std::string& Name() const { return name_; }
  const RecordInfo& ArgType() const { return arg_; }
  const RecordInfo& ReplyType() const { return reply_; }
  virtual std::unique_ptr<PendingCall> NewCall() const = 0;

  void CountCall() const {
    std::lock_guard lock(mu_);
    ++calls_;
  }
  uint64_t Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string name_;
  const RecordInfo& arg_;
  const RecordInfo& reply_;
  mutable std::mutex mu_;
  mutable uint64_t calls_ = 0;  // guarded by mu_: calls started since the process began
};

namespace detail {

template <class A, class R, class F>
class TypedMethod final : public MethodEntry {
 public:
  TypedMethod(std::string name, F fn)
      : MethodEntry(std::move(name), Describe<A>(), Describe<R>()), fn_(std::move(fn)) {}

  std::unique_ptr<PendingCall> NewCall() const override { return std::make_unique<Call>(fn_); }

 private:
  class Call final : public PendingCall {
   public:
    explicit Call(const F& fn) : fn_(fn) {}
    void* Arg() override { return &arg_; }
    const void* Reply() const override { return &reply_; }
    Status Run() override { return fn_(std::as_const(arg_), reply_); }

   private:
    const F& fn_;  // the method outlives its calls: entries are never removed
    A arg_{};
    R reply_{};
  };

  F fn_;
};

}  // namespace detail

// A service to register: a name and its methods. A method is any callable
// `Status(const Arg&, Reply&)` whose Arg and Reply are described records (record.h).
class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}

  template <DescribedRecord Arg, DescribedRecord Reply, class F>
    requires std::is_invocable_r_v<Status, const F&, const Arg&, Reply&>
  Service& Method(std::string name, F fn) {
    methods_.push_back(std::make_unique<detail::TypedMethod<Arg, Reply, F>>(std::move(name), std::move(fn)));
    return *this;
  }

  const std::string& Name() const { return name_; }

 private:
  friend class Server;
  std::string name_;
  std::vector<std::unique_ptr<MethodEntry>> methods_;
};

// What the debug page shows of one method and one service.
struct MethodStats {
  std::string name;
  std::string argType;    // the argument record's qualified name
  std::string replyType;  // the reply record's qualified name
  uint64_t calls = 0;
};
struct ServiceStats {
  std::string name;
  std::vector<MethodStats> methods;  // by name
};

// The parts of an HTTP request that the RPC path looks at.
struct HttpRequestView {
  std::string_view method;
  std::string_view target;
  std::string_view peerAddress;
};

// An answer for the HTTP server to send when the request is not taken over.
struct HttpAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};

// A connection taken over from the HTTP server, with the bytes the HTTP server had already read
// beyond the request. The stream stays owned by the HTTP side and must outlive the serving.
struct TakenOver {
  ByteStream* stream = nullptr;
  std::vector<uint8_t> leftover;
};

// Implemented by the HTTP endpoint for one request on the RPC path.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  // Sends `answer` as the response; the connection stays with the HTTP server.
  virtual void Answer(const HttpAnswer& answer) = 0;
  // Takes the connection away from the HTTP server.
  virtual Result<TakenOver> TakeOver() = 0;
};

class Server {
 public:
  struct Options {
    TypeRegistry* registry = nullptr;  // default: TypeRegistry::Process()
    CachedThreadPool* pool = nullptr;  // default: CachedThreadPool::Process()
    uint64_t maxMessageLength = kMaxMessageLength;  // for tests of the encoding failure
  };

  Server();
  explicit Server(Options options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The agent's RPC server.
  static Server& Process();

  // Fails when the name is empty or not public (upper-case first letter), when no method
  // qualifies (methods with a name that is not public do not), or when a service of that name
  // is already registered.
  Status Register(Service service);

  // The handler of "/_goRPC_": answers 405 to any method but CONNECT; otherwise takes the
  // connection over (logging "rpc hijacking <peer>: <text>" when that fails) and serves it on
  // the calling thread until it ends.
  void HandleHttp(const HttpRequestView& request, HttpExchange& exchange);

  // The pieces of HandleHttp, for endpoints that drive the steps themselves.
  // The answer for a request that is not a CONNECT, or nullopt for a CONNECT.
  static std::optional<HttpAnswer> RefuseUnlessConnect(std::string_view method);
  static constexpr std::string_view kConnectedStatusLine = "HTTP/1.0 200 Connected to Go RPC\n\n";
  // Writes the status line, then serves the connection until it ends.
  void ServeTakenOver(ByteStream& stream, std::span<const uint8_t> leftover);
  // Serves the RPC stream only (no status line).
  void ServeConnection(ByteStream& stream, std::span<const uint8_t> leftover = {});

  // Services by name, each with its methods by name and their call counters.
  std::vector<ServiceStats> Stats() const;

 private:
  struct ServiceEntry {
    std::string name;
    std::map<std::string, std::unique_ptr<MethodEntry>, std::less<>> methods;
  };
  struct Connection;

  const MethodEntry* find(std::string_view serviceMethod, std::string& failure) const;
  void runCall(Connection& c, const MethodEntry& method, PendingCall& call, const Request& req);
  void sendReply(Connection& c, const Request& req, const std::string& failure, const RecordInfo* type,
                 const void* body);

  TypeRegistry& registry_;
  CachedThreadPool& pool_;
  const uint64_t maxMessageLength_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ServiceEntry, std::less<>> services_;  // guarded by mu_
};

}  // namespace agent::rpc
