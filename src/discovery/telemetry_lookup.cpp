/*
 * Finds the telemetry server's address. DiscoverTelemetry reads the server identity, runs the
 * credential tool and opens a bound directory connection. It then walks from the server's own DN
 * up through each parent DN. At the first level holding the telemetry attribute, that value names
 * a server object, whose network address is reduced to a host and returned with the telemetry port
 * appended.
 */
#include "discovery/telemetry_lookup.h"

#include <fmt/format.h>

#include <vector>

#include "agent/log.h"
#include "discovery/credentials.h"
#include "discovery/server_identity.h"

namespace agent::discovery {
namespace {

constexpr std::string_view kContainerFilter =
    "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=Country)(objectClass=Locality)"
    "(objectClass=Domain))";
constexpr std::string_view kServerFilter = "((objectClass=VKPServer))";
constexpr std::string_view kAddressPrefix = "13#ldap:";

// The line feed at the end is part of the error text.
Error entryNotFound(const std::string& attribute) { return Error("Updated entry " + attribute + " not found\n"); }

std::vector<std::string> splitAll(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) break;
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  // The piece after the last separator is always added, so "a,,b" gives three pieces and an empty
  // text gives one empty piece.
  parts.push_back(s.substr(start));
  return parts;
}

}  // namespace

Error AttributeNotFoundError::ToError() const {
  return Error("Attribute " + attribute + " not found, ctx " + ctx, ErrorKind::kAttributeNotFound);
}

Result<std::string> SearchTelemetry(LdapConn& conn, const std::string& base, const std::string& attribute) {
  auto entries = conn.SearchBaseObject(base, kContainerFilter, attribute);
  if (!entries) return Fail(entries.error());
  // Only the first value of the first attribute of the first entry is used.
  if (entries->empty() || entries->front().attributes.empty() || entries->front().attributes.front().values.empty()) {
    return Fail(AttributeNotFoundError{base, attribute}.ToError());
  }
  return entries->front().attributes.front().values.front();
}

std::optional<std::string> NwAddressHost(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  for (char c : value) {
    if (c != '\0') clean += c;
  }
  if (!clean.starts_with(kAddressPrefix)) return std::nullopt;
  std::string piece = clean.substr(clean.find(':') + 1);
  piece = piece.substr(0, piece.find(':'));
  size_t slash = piece.rfind('/');
  return slash == std::string::npos ? piece : piece.substr(slash + 1);
}

Result<std::string> SearchNwAddress(LdapConn& conn, const std::string& dn, const std::string& attribute) {
  auto entries = conn.SearchBaseObject(dn, kServerFilter, attribute);
  if (!entries) return Fail(entries.error());
  if (entries->empty() || entries->front().attributes.empty()) return Fail(entryNotFound(attribute));
  for (const auto& entry : *entries) {
    for (const auto& attr : entry.attributes) {
      for (const auto& value : attr.values) {
        // Values are tried across every entry and attribute, and the first with the prefix wins.
        if (auto host = NwAddressHost(value)) return *host;
      }
    }
  }
  return Fail(entryNotFound(attribute));
}

Result<std::string> DiscoverTelemetry(const Paths& paths, const ConnectOptions& options) {
  auto server = GetServerCxt(paths.qelConf);
  if (!server) return Fail(server.error());
  auto creds = GetUserNamePwd(paths.credentialTool);
  if (!creds) return Fail(creds.error());
  auto conn = GetLDAPConn(paths, server->serverName, creds->userName, creds->password.Reveal(), options);
  // The password is wiped as soon as the connection attempt returns, success or not; only the bind
  // used it.
  creds->password.Wipe();
  if (!conn) {
    AgentLog().Printf("Error getting ldap connection  %v", conn.error());
    return Fail(conn.error());
  }
  auto dn = GetFdnLdapFormat(server->fdn);
  if (!dn) return Fail(dn.error());

  std::vector<std::string> components = splitAll(*dn, ',');
  std::optional<Error> last;
  for (size_t i = 0; i < components.size(); ++i) {
    std::string base = components[i];
    // "CN=FS1,OU=Sales,O=Example" is tried as itself, then as "OU=Sales,O=Example", then as
    // "O=Example".
    for (size_t j = i + 1; j < components.size(); ++j) base += "," + components[j];
    auto info = SearchTelemetry(*conn, base, std::string(kTelemetryServerInfo));
    if (!info) {
      AgentLog().Printf("%v", info.error());
      last = info.error();
      // A level without the attribute only moves the search one level up. Its error is kept for
      // the case where no level has the attribute.
      continue;
    }
    AgentLog().Printf("Telemetry server %s", *info);
    auto host = SearchNwAddress(*conn, *info, std::string(kNetworkAddress));
    AgentLog().Printf("Telemetry server %s", host ? *host : std::string());
    if (!host) {
      AgentLog().Printf("Telemetry server error %v", host.error());
      // A failed address lookup ends the walk at once, without trying higher levels.
      return Fail(host.error());
    }
    std::string address = fmt::format("{}:{}", *host, kTelemetryServerPort);
    AgentLog().Printf("Telemetry server %s", address);
    return address;
  }
  // splitAll yields at least one component, so reaching here means every level failed, and last
  // holds the top level's error.
  return Fail(*last);
}

}  // namespace agent::discovery
