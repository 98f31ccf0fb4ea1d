// A real OpenLDAP directory server for process tests, run from a scratch directory inside the sandbox world
// (never the system's instance): the test schema of tests/world/ldap/telemetry.schema, the tree of a configured
// server (World::LayoutServer: CN=fs1.test,OU=Sales,O=Example) with the proxy user of credential_tool.h, LDAP
// over TLS on 636 and plain LDAP with StartTLS on 389 by default, and a statistics log of every operation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "world/certs.h"
#include "world/credential_tool.h"
#include "world/world.h"

namespace world {

// An entry of the test directory: its DN and attribute values (raw bytes; NUL bytes survive).
struct DirectoryEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::string>> attributes;  // objectClass values included
};

// A telemetry server object "cn=<cn>,o=Example" of `objectClass` (VKPServer, OtherServer) with these
// networkAddress values.
DirectoryEntry TelemetryServer(const std::string& cn, const std::vector<std::string>& networkAddresses,
                               const std::string& objectClass = "VKPServer");

struct DirectoryTree {
  std::string serverCn = "fs1.test";      // the server's object is CN=<serverCn>,OU=Sales,O=Example
  std::string topInfo{};                  // telemetry-server-info of O=Example; none when empty
  std::string salesInfo{};                // telemetry-server-info of OU=Sales,O=Example; none when empty
  std::vector<DirectoryEntry> entries{};  // further entries, e.g. TelemetryServer(…)
};

// The whole tree as LDIF, every value base64-encoded.
std::string TreeLdif(const DirectoryTree& tree);

struct SlapdOptions {
  DirectoryTree tree{};
  std::vector<std::string> urls = {"ldaps://127.0.0.1:636/", "ldap://127.0.0.1:389/"};
  // The directory's TLS certificate and key; the world's server identity (CN and SAN fs1.test) when unset.
  std::optional<Identity> identity{};
};

class Slapd {
 public:
  // Loads the tree, starts slapd and waits until every URL accepts connections. Throws when it cannot.
  static std::unique_ptr<Slapd> Start(World& world, const SlapdOptions& options = {});
  ~Slapd();  // stops the server and waits for it
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  // The statistics log: lines such as `conn=1001 op=2 SRCH base="o=Example" scope=0 deref=0 filter="(…)"`.
  std::string Log() const;
  // The text after "SRCH " (base, scope, deref, filter) and after "SRCH attr=" of every search, in order.
  struct Search {
    std::string request;     // base="CN=…" scope=0 deref=0 filter="(objectClass=vkpserver)"
    std::string attributes;  // networkAddress
  };
  std::vector<Search> Searches() const;
  // How many lines of the log contain `needle`.
  size_t Count(const std::string& needle) const;

 private:
  Slapd() = default;
  Process process_;
  std::string dir_;
};

}  // namespace world
