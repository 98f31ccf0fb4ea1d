// telemetry-agent-ctl: the operator's client of the agent's RPC service (see ctl.h).
#include <signal.h>

#include <iostream>

#include "agent/paths.h"
#include "ctl/ctl.h"

int main(int argc, char** argv) {
  // An agent that hangs up must give a failure text, not end the tool.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return ctl::RunCtl(args, agent::Paths::Fixed(), std::cout, std::cerr);
}
