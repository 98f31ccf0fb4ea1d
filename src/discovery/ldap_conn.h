// The connection to the directory server: LDAP version 3 over a TLS session that this process makes itself
// (port 636, or port 389 upgraded with StartTLS), bound as the proxy user.
//
// Everything here runs on the start-up thread, one call at a time. An LdapConn has one owner; it is closed when
// its owner lets go of it, without an unbind request.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/error.h"
#include "agent/paths.h"

typedef struct ldap LDAP;

namespace agent::discovery {

class Transport;

// Ports and the time limit for reaching the directory; tests shorten the limit and move the ports.
struct ConnectOptions {
  int ldapsPort = kLdapsPort;
  int ldapPort = kLdapPort;
  // For TCP connect and TLS handshake together on port 636, and for the TCP connect on port 389.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(60);
};

struct LdapAttribute {
  std::string name;
  std::vector<std::string> values;  // raw bytes, NUL bytes included
};

struct LdapEntry {
  std::string dn;
  std::vector<LdapAttribute> attributes;  // in the order received
};

class LdapConn {
 public:
  LdapConn() = default;
  LdapConn(LdapConn&& other) noexcept;
  LdapConn& operator=(LdapConn&& other) noexcept;
  LdapConn(const LdapConn&) = delete;
  LdapConn& operator=(const LdapConn&) = delete;
  ~LdapConn();

  // Runs the directory protocol over `transport`, which is connected (and maybe already encrypted).
  static Result<LdapConn> Over(std::unique_ptr<Transport> transport);

  bool IsOpen() const { return ld_ != nullptr; }
  Transport* transport() const { return transport_.get(); }
  // Closes the network connection without sending an unbind request; idempotent.
  void Close();

  // Sends the StartTLS extended request and waits for the answer without a time limit.
  Status StartTLS();
  // Simple bind (LDAP version 3).
  Status Bind(std::string_view name, std::string_view password);
  // One search request: base object `base`, scope baseObject, never dereferencing aliases, no size or time
  // limit, values wanted, the attribute list holding only `attribute`, no controls. `filter` is in the string
  // form of RFC 4515; redundant outer parentheses ("((a=b))") are accepted. A result other than success is a
  // failure.
  Result<std::vector<LdapEntry>> SearchBaseObject(const std::string& base, std::string_view filter,
                                                  const std::string& attribute);

 private:
  LDAP* ld_ = nullptr;
  std::unique_ptr<Transport> transport_;  // outlives ld_, whose I/O layer points at it
};

// Opens LDAP over TLS to `host` (port 636 unless the host names one): trusts exactly the certificates of the CA
// directory and expects the common name of this server's own certificate (see directory_trust.h). Failures: the
// trust files' failures as they are, and "LDAP Result Code 200 \"Network Error\": …" for the network and TLS.
// Logs nothing.
Result<LdapConn> GetSecureLdapConnection(const Paths& paths, const std::string& host,
                                         const ConnectOptions& options = {});

// A connection bound as `userName`. Fails with "Incomplete ldap creds provided" for an empty name or password,
// trying nothing. Tries port 636 first, then plain LDAP (port 389 unless the host names one) upgraded with
// StartTLS, whose TLS session checks exactly what port 636 checks. Logs "Failed to stablish connection over port:
// 636, err: …" when 636 fails, "Failed to connect, err: …" when the fallback fails, "Bind failed for user: <name>,
// err: …" when the bind fails and "ldap admin bind succeeded". The password appears in no log line and no
// failure. After a failure nothing it opened is left open.
Result<LdapConn> GetLDAPConn(const Paths& paths, const std::string& host, const std::string& userName,
                             std::string_view password, const ConnectOptions& options = {});

}  // namespace agent::discovery
