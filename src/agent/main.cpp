// The telemetry agent: no arguments, no environment; everything comes from fixed files.
#include <signal.h>

#include <cstdlib>

#include "agent/agent_state.h"
#include "agent/config_files.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "agent/startup.h"
#include "agent/system.h"
#include "agent/tls.h"

int main() {
  // A peer that goes away must cost a connection, never the process.
  ::signal(SIGPIPE, SIG_IGN);

  const agent::Paths paths = agent::Paths::Fixed();
  agent::AgentState state;
  agent::RealSleeper sleeper;
  agent::SystemRandom random;

  agent::StartupSteps steps;
  steps.initClient = [](agent::AgentState&) -> agent::Status { return {}; };
  steps.openAgentLog = [&] { return agent::AgentLog().Open(paths.logFile); };
  steps.applyTlsPolicy = [] { return agent::tls::ApplyProcessPolicy(); };
  steps.discoverTelemetry = []() -> agent::Result<std::string> { return agent::Fail("directory lookup not built"); };
  steps.startRpcServer = [](agent::AgentState&) {};
  steps.registerAgent = [](agent::AgentState&, const std::string&, const std::string&) -> agent::Result<std::string> {
    return agent::Fail("registration not built");
  };
  steps.waitForSignal = agent::waitForSignal;
  return agent::RunAgent(paths, state, steps, sleeper, random);
}
