// How the operator tool fails: a one-line message for the operator and the exit status that tells scripts what
// went wrong. Plain values; safe from any thread.
#pragma once

#include "agent/expected_compat.h"
#include <string>

namespace ctl {

enum class ExitStatus : int {
  kOk = 0,
  kAgentError = 1,     // the agent answered with an error response (Err set)
  kUsage = 2,          // bad command line
  kCannotConnect = 3,  // no TCP connection: refused, unreachable, unknown host
  kTls = 4,            // the TLS handshake failed, above all the agent's certificate was not accepted
  kRpc = 5,            // the agent's RPC failure text, a broken connection or an unexpected answer
};

struct CtlError {
  ExitStatus status;
  std::string message;
};

template <class T>
using CtlResult = std::expected<T, CtlError>;
using CtlStatus = std::expected<void, CtlError>;

inline std::unexpected<CtlError> Failure(ExitStatus status, std::string message) {
  return std::unexpected(CtlError{status, std::move(message)});
}

}  // namespace ctl
