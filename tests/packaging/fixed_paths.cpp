// Prints the agent's fixed paths and its RPC port as "name value" lines, so that the packaging
// tests can check the unit, the maintainer scripts and the logrotate snippet against them.
#include <cstdio>

#include "agent/paths.h"

int main() {
  const agent::Paths p = agent::Paths::Fixed();
  std::printf("agentConfig %s\n", p.agentConfig.c_str());
  std::printf("logFile %s\n", p.logFile.c_str());
  std::printf("credentialTool %s\n", p.credentialTool.c_str());
  std::printf("dataDir %s\n", p.dataDir.c_str());
  std::printf("rpcPort %d\n", agent::kRpcPort);
  return 0;
}
