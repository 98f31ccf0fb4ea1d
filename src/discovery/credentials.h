// The directory proxy user's credentials, handed out by the credential tool.
//
// Called from the start-up thread; each call runs the tool anew and keeps nothing.
#pragma once

#include <string>

#include "agent/error.h"
#include "discovery/secret.h"

namespace agent::discovery {

struct Credentials {
  std::string userName;  // the bind name
  Secret password;       // goes into the bind request and nowhere else
};

// Runs the tool at `toolPath` with the argument "username", then (unless that printed nothing) with "password".
// Each run gets the tool's fixed 12 input bytes on standard input, its standard output is collected, its standard
// error discarded; the environment and working directory are the caller's; there is no time limit. Line feeds and
// tabs are removed from both values.
//
// Fails when the tool cannot be started ("fork/exec <path>: <reason>") or ends with a non-zero status
// ("exit status <n>") or by a signal ("signal: <name>"). Empty output is no failure: an empty user name gives an
// empty password without a second run. Logs nothing.
Result<Credentials> GetUserNamePwd(const std::string& toolPath);

}  // namespace agent::discovery
