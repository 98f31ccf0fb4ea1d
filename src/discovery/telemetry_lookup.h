// Finds the organisation's telemetry server through the directory: the lowest container above this server's
// object whose "telemetry-server-info" names the telemetry server's object, and that object's "networkAddress".
//
// Runs on the start-up thread, never on two threads at once. Each DiscoverTelemetry call reads the
// configuration, runs the credential tool and opens its own connection; nothing carries over between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/error.h"
#include "agent/paths.h"
#include "discovery/ldap_conn.h"

namespace agent::discovery {

inline constexpr std::string_view kTelemetryServerInfo = "telemetry-server-info";
inline constexpr std::string_view kNetworkAddress = "networkAddress";

// The searched entry `ctx` does not carry `attribute`. Its failure has the kind ErrorKind::kAttributeNotFound,
// which callers test instead of the text "Attribute <attribute> not found, ctx <ctx>".
struct AttributeNotFoundError {
  std::string ctx;
  std::string attribute;

  Error ToError() const;
};

// The first value of `attribute` on the container `base` (an organization, organizational unit, country,
// locality or domain), or an AttributeNotFoundError when `base` is no such container or lacks the attribute, or
// the search's failure.
Result<std::string> SearchTelemetry(LdapConn& conn, const std::string& base, const std::string& attribute);

// The host named by the first value of `attribute` on the VKPServer object `dn` that starts with "13#ldap:" once
// NUL bytes are removed (see NwAddressHost). Fails with the search's failure, or with "Updated entry <attribute>
// not found\n" when no entry, attribute or such value comes back.
Result<std::string> SearchNwAddress(LdapConn& conn, const std::string& dn, const std::string& attribute);

// The host in one networkAddress value: NUL bytes removed, the value must start with "13#ldap:", and the host is
// the text between the first and second ":" after its last "/". Nothing when the value does not qualify.
std::optional<std::string> NwAddressHost(std::string_view value);

// The telemetry server's address "<host>:19000". Reads the server's identity from paths.qelConf, the credentials
// from paths.credentialTool, binds (see GetLDAPConn) and walks from the server's object up to the topmost
// container, logging each failed base and the "Telemetry server …" lines. The connection is closed before it
// returns. Fails with an AttributeNotFoundError when no container up to the top names a telemetry server (the
// topmost container's), and otherwise with the failure met; only the connection failure is logged as
// "Error getting ldap connection  <text>".
Result<std::string> DiscoverTelemetry(const Paths& paths, const ConnectOptions& options = {});

}  // namespace agent::discovery
