// Start-up and lifecycle of the agent: the steps in their fixed order, the exit statuses and the shutdown.
//
// RunAgent runs on the main thread and returns the process's exit status: 0 after SIGINT or SIGTERM, 1 when the log
// file, the configuration file or a new GUID fails, 32 when the telemetry server is not found or the registration
// fails. The operations of the other subsystems reach it through StartupSteps, which main wires to the real ones and
// tests to fakes.
#pragma once

#include <functional>
#include <string>

#include "agent/agent_state.h"
#include "agent/config_files.h"
#include "agent/error.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "agent/system.h"

namespace agent {

struct StartupSteps {
  // 1: the HTTPS client set-up; fills qaxServerDNS and httpClient as far as it gets. Its result is not looked at.
  std::function<Status(AgentState&)> initClient;
  // 2: opens the log file and makes it the log's destination.
  std::function<Result<LogOpening>()> openAgentLog;
  // 3: widens the process's TLS cipher suites.
  std::function<Status()> applyTlsPolicy;
  // 7: the telemetry server lookup: "<host>:19000" or a failure (an AttributeNotFound one when no container names
  // a telemetry server).
  std::function<Result<std::string>()> discoverTelemetry;
  // 8: starts the RPC endpoint on a thread of its own and returns at once.
  std::function<void(AgentState&)> startRpcServer;
  // 10: registers; success carries the telemetry server's opt-in value.
  std::function<Result<std::string>(AgentState&, const std::string& address, const std::string& port)> registerAgent;
  // 13: blocks until SIGINT or SIGTERM.
  std::function<void()> waitForSignal;
};

int RunAgent(const Paths& paths, AgentState& state, const StartupSteps& steps, Sleeper& sleeper, RandomSource& random);

// Blocks until SIGINT or SIGTERM reaches the process, then logs "Shutting down Telemetry agent". Until it is called
// both signals keep their default effect. No thread of the agent blocks them, so once the wait has begun any thread
// that receives one hands it to this wait instead of ending the process.
void waitForSignal();

}  // namespace agent
