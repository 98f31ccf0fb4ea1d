// The operator's command-line client of the agent's RPC service: the call counts of the debug page, the telemetry
// hand-over, the opt-in choice and the core agent's port, over TLS as the core agent calls them.
//
//   telemetry-agent-ctl [--address HOST[:PORT]] [--ca FILE] [--server-name NAME] [--insecure] COMMAND [VALUE]
//
// Called from main only (or a test's thread); it uses the process-wide RPC type registry. REQUIRES: SIGPIPE ignored
// (main does so), since the TLS library writes to sockets that the agent may have closed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "agent/paths.h"

namespace ctl {

// The help text, naming the CA directory and server certificate of `paths`.
std::string Usage(const agent::Paths& paths);

// Runs one command line (without the program name) and returns the exit status (ctl_error.h). Results go to
// `out`, warnings and the one-line failure to `err`. `paths` gives the CA directory and the server certificate.
int RunCtl(const std::vector<std::string>& args, const agent::Paths& paths, std::ostream& out, std::ostream& err);

}  // namespace ctl
