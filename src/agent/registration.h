// Registration with the telemetry server: one POST of the server's name, core agent address and GUID, retried while
// the server is unreachable or busy, answered with the opt-in value the telemetry server holds for this server.
//
// Start-up registers once on the main thread; the port-change method registers again on RPC threads, possibly at
// the same time. Both may call concurrently: a registration reads the agent state (which does not change after
// start-up) and shares only the state's HttpClient, which is safe for that.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "agent/agent_state.h"
#include "agent/error.h"
#include "agent/system.h"

namespace agent {

inline constexpr std::string_view kRegisterPath = "/api/v1/telemetry/register";
inline constexpr std::chrono::seconds kRegisterRetryWait{10};
// A send failure is final from this attempt on; earlier ones are retried.
inline constexpr int kSendFailureFinalAttempt = 5;
// A 503 or 504 answer is final from this attempt on; earlier ones are retried. One counter serves both limits.
inline constexpr int kBusyFinalAttempt = 7;

// "https://<host>[:<port>]<path>" from the telemetry server's address ("host", "host:port" or "[v6]:port"), built
// with libcurl's URL API. The address comes from the directory, so a host that could change the request's target is
// refused rather than sent: "/", "?", "#", "@", "\", "%", blanks, control characters, an unbracketed ":" or an empty
// host; a port must be a decimal number from 1 to 65535 (an empty port is left out).
Result<std::string> TelemetryServerUrl(const std::string& address, std::string_view path);

// Registers with the telemetry server at `address` (host and port), announcing the core agent at
// state.qaxServerDNS + ":" + port. `serverName` gives the server name (empty when it cannot be read); `sleeper`
// waits between attempts.
//
// Success carries the telemetry server's opt-in value (possibly empty). Failures, each logged before returning:
//   address that forms no safe URL, or no client in state.httpClient: at once, without a request;
//   send failure on attempt 5 (after four retries): "Error sending request to DOD, URI: %s, err: %s";
//   body not readable: "Error while reading telemetry response for agent %s registration, err: %s";
//   status 300…599 (503/504 only on attempt 7, after six retries):
//     "Telemetry responded with error while registering agent %s: status code = %d, error = %s\n";
//   any other status whose body is not a valid answer: "Error unmarshalling(JSON) response for agent registration %s".
// A success logs "Registered agent with telemetry server : %+v" with the request record.
Result<std::string> RegisterWithTelemetryServer(const AgentState& state, const std::string& address,
                                                const std::string& port,
                                                const std::function<std::string()>& serverName, Sleeper& sleeper);

}  // namespace agent
