// The agent state: the process-wide values that start-up fills and the RPC methods read.
// qaxServerDNS, httpClient, serverGUID and telemetryServerAddr are written only by start-up before the RPC endpoint
// starts, so RPC threads only read them; agtPort is read and replaced from several threads and guards itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace agent {

class HttpClient;  // https_client.h

// The core agent's port, read and replaced as one whole value.
class AgtPort {
 public:
  std::string Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(std::string v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;  // guarded by mu_
};

struct AgentState {
  std::string qaxServerDNS;                // subject common name of the server's own certificate
  std::shared_ptr<HttpClient> httpClient;  // unset until the HTTPS client set-up got that far
  std::string serverGUID;
  std::string telemetryServerAddr;         // "<host>:19000"
  AgtPort agtPort;
};

}  // namespace agent
