// The RPC endpoint: TLS on TCP port 65302 on every local address, HTTP routed to the RPC service ("/_goRPC_") and
// its debug page ("/debug/rpc"). Only connections from this host are served: the service belongs to the core agent
// on the same server, and its methods delete telemetry, rewrite the opt-in choice and re-register the server.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "agent/handler.h"
#include "agent/paths.h"
#include "agent/rpc/server.h"

namespace agent {

struct EndpointOptions {
  int port = kRpcPort;
};

// Registers `handler` as the service "Handler", loads the server's certificate and key, listens and serves until
// accepting fails for good. Logs "Unable to register handle to rpc server, err : %+v",
// "Failed to load TLS certificates: %+v" or "not able to open port : 65302" and returns when it cannot start.
// Runs on a thread of its own; each connection gets a thread, and each call one more.
void setUpRPCServer(const Paths& paths, Handler& handler, const EndpointOptions& options = {});

// True when a connection whose peer is `peer` and whose own end is `local` (both as from getpeername/getsockname)
// comes from this host: the peer is a loopback address or the connection's own local address.
bool IsLocalPeer(const struct sockaddr_storage& peer, const struct sockaddr_storage& local);

// "host:port" as a peer address reads in log lines: "127.0.0.1:5000", "[::1]:5000"; IPv4-mapped IPv6 as IPv4.
std::string FormatAddress(const struct sockaddr_storage& addr);

// The debug page: services and methods in name order with their call counts, HTML-escaped.
std::string DebugPage(const std::vector<rpc::ServiceStats>& services);

// A wait written as "5ms", "320ms", "1s".
std::string FormatRetryWait(long long milliseconds);

}  // namespace agent
