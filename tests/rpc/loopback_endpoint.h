// A minimal HTTP front for tests: listens on 127.0.0.1 (a free port), reads one request head
// per connection and hands "/_goRPC_" to the RPC server, each connection on its own thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/rpc/server.h"
#include "agent/rpc/socket_stream.h"

namespace rpc_test {

class LoopbackEndpoint {
 public:
  explicit LoopbackEndpoint(agent::rpc::Server& server);
  ~LoopbackEndpoint();
  LoopbackEndpoint(const LoopbackEndpoint&) = delete;
  LoopbackEndpoint& operator=(const LoopbackEndpoint&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void acceptLoop();
  void serve(agent::rpc::SocketStream& stream);

  agent::rpc::Server& server_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::unique_ptr<agent::rpc::SocketStream>> streams_;  // guarded by mu_
  std::vector<std::thread> threads_;                                 // guarded by mu_
  bool stopping_ = false;                                            // guarded by mu_
  std::thread acceptor_;
};

}  // namespace rpc_test
