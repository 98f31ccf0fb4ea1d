// Reaching the agent's RPC port: the address, the trust in the agent's certificate, the TCP connection and the TLS
// handshake, with failures that say which of them went wrong. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "agent/paths.h"
#include "ctl/ctl_error.h"
#include "agent/tls_stream.h"

namespace ctl {

struct Target {
  std::string host;
  uint16_t port = agent::kRpcPort;

  // "host:port", with brackets around an IPv6 host.
  std::string Text() const;
};

// "HOST", "HOST:PORT", "[V6]", "[V6]:PORT" or a bare IPv6 address; the port defaults to the agent's.
CtlResult<Target> ParseTarget(const std::string& text);

struct TrustOptions {
  std::string caFile;      // trust only this file's certificates; empty: every file of the CA directory
  std::string serverName;  // the name the agent's certificate must carry; empty: its own certificate's CN
  bool insecure = false;   // no verification at all
};

// The name the agent serves under: the subject common name of the server certificate file.
CtlResult<std::string> ServerCertificateName(const agent::Paths& paths);

// Connects to the agent and completes the TLS handshake. `warn` gets the warning of --insecure. Failures:
// kCannotConnect ("cannot connect to H:P: connection refused — is the agent running?"), kTls (the verification
// failure named, with a hint at --ca / --server-name).
CtlResult<std::unique_ptr<agent::TlsStream>> Connect(const Target& target, const TrustOptions& trust,
                                                    const agent::Paths& paths, std::ostream& warn);

}  // namespace ctl
