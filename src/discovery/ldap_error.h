// Failures of the directory client, as the agent prints them: "LDAP Result Code <code> \"<name>\": <detail>".
// A result the server returns carries the server's code and name (49 "Invalid Credentials"); failures of the
// network or of TLS carry 200 "Network Error". Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "agent/error.h"

namespace agent::discovery {

inline constexpr int kLdapNetworkError = 200;

// The result code's name ("No Such Object"); empty for a code without one.
std::string_view LdapResultCodeName(int code);

Error LdapError(int code, std::string_view detail);
inline Error NetworkError(std::string_view detail) { return LdapError(kLdapNetworkError, detail); }

}  // namespace agent::discovery
