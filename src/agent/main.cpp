// The telemetry agent: no arguments, no environment; everything comes from fixed files.
#include <signal.h>

#include <thread>

#include "agent/agent_state.h"
#include "agent/config_files.h"
#include "agent/endpoint.h"
#include "agent/handler.h"
#include "agent/https_client.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "agent/registration.h"
#include "agent/startup.h"
#include "agent/system.h"
#include "agent/tls.h"
#include "discovery/server_identity.h"
#include "discovery/telemetry_lookup.h"

int main() {
  // A peer that goes away must cost a connection, never the process.
  ::signal(SIGPIPE, SIG_IGN);

  static const agent::Paths paths = agent::Paths::Fixed();
  static agent::AgentState state;
  static agent::RealSleeper sleeper;
  static agent::RealClock clock;
  agent::SystemRandom random;

  auto serverName = [] { return agent::discovery::GetServerName(paths.qelConf); };
  auto registerAgent = [serverName](agent::AgentState& s, const std::string& address, const std::string& port) {
    return agent::RegisterWithTelemetryServer(s, address, port, serverName, sleeper);
  };
  // The endpoint lives until the process ends; start-up never stops it.
  static agent::Handler handler(paths, state, clock, [registerAgent](const std::string& a, const std::string& p) {
    return registerAgent(state, a, p);
  });

  agent::StartupSteps steps;
  steps.initClient = [](agent::AgentState& s) { return agent::InitClient(paths, s); };
  steps.openAgentLog = [] { return agent::AgentLog().Open(paths.logFile); };
  steps.applyTlsPolicy = [] { return agent::tls::ApplyProcessPolicy(); };
  steps.discoverTelemetry = [] { return agent::discovery::DiscoverTelemetry(paths); };
  steps.startRpcServer = [](agent::AgentState&) { std::thread([] { agent::setUpRPCServer(paths, handler); }).detach(); };
  steps.registerAgent = registerAgent;
  steps.waitForSignal = agent::waitForSignal;
  return agent::RunAgent(paths, state, steps, sleeper, random);
}
