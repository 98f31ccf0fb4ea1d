/*
 * Opens and drives one directory connection. A Transport carries the bytes and TLS, and Over
 * attaches an LDAP handle from the client library to the transport's descriptor. GetLDAPConn tries
 * GetSecureLdapConnection first and startTlsFallback second, then binds whichever connection it
 * got. Each request method sends one operation, waits through awaitAll for the complete answer,
 * and turns the server's result into a Status through serverResult.
 */
#include "discovery/ldap_conn.h"

#include <lber.h>
#include <ldap.h>
#include <openldap.h>

#include <fmt/format.h>

#include <utility>

#include "agent/log.h"
#include "discovery/directory_trust.h"
#include "discovery/ldap_error.h"
#include "discovery/transport.h"

namespace agent::discovery {
namespace {

struct MsgFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MsgPtr = std::unique_ptr<LDAPMessage, MsgFree>;

// The client's own failures (the connection broke, a request could not be encoded) are network errors.
Error clientError(int rc) {
  // Both codes mean the link is gone, so they share one fixed text. Any other code uses the
  // library's own description.
  if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) return NetworkError("ldap: connection closed");
  return NetworkError(std::string("ldap: ") + ldap_err2string(rc));
}

int lastResultCode(LDAP* ld) {
  int rc = LDAP_OTHER;
  // If the option cannot be read, rc stays LDAP_OTHER, so a code is always returned.
  ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
  return rc;
}

Result<MsgPtr> awaitAll(LDAP* ld, int msgid) {
  LDAPMessage* raw = nullptr;
  // LDAP_MSG_ALL with a null timeout waits for every message of this request, up to its final
  // result. Search entries and the result therefore arrive in one chain.
  int rc = ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &raw);
  // The chain is owned before the check, so it is freed on the failure path too.
  MsgPtr res(raw);
  if (rc <= 0 || !res) return Fail(clientError(lastResultCode(ld)));
  return res;
}

// The outcome the server reported in `res`: success, or its code, name and diagnostic message.
Status serverResult(LDAP* ld, LDAPMessage* res) {
  int code = LDAP_SUCCESS;
  char* diagnostic = nullptr;
  // freeit is 0, so res stays owned by the caller's MsgPtr. The diagnostic is copied before it is
  // released.
  int rc = ldap_parse_result(ld, res, &code, nullptr, &diagnostic, nullptr, nullptr, 0);
  std::string detail = diagnostic ? diagnostic : "";
  ldap_memfree(diagnostic);
  if (rc != LDAP_SUCCESS) return Fail(clientError(rc));
  if (code != LDAP_SUCCESS) return Fail(LdapError(code, detail));
  return {};
}

// "((a=b))" and "(a=b)" are the same filter; the client library only parses the latter.
std::string_view withoutRedundantParens(std::string_view f) {
  // "((a=b))" has its inner pair closing at index 5, which is size minus 2, so it becomes "(a=b)".
  // In "((a=b)(c=d))" the inner pair closes at 5, not 10, so that filter is kept.
  while (f.size() >= 4 && f.starts_with("((") && f.ends_with("))")) {
    int depth = 0;
    size_t close = std::string_view::npos;
    for (size_t i = 1; i < f.size(); ++i) {
      if (f[i] == '(') ++depth;
      if (f[i] == ')' && --depth == 0) {
        close = i;
        break;
      }
    }
    if (close != f.size() - 2) break;
    f = f.substr(1, f.size() - 2);
  }
  return f;
}

std::string addressFor(const std::string& host, int port) {
  // A host that already holds a ":" is used unchanged. Otherwise "fs1" with 636 gives "fs1:636".
  return host.find(':') != std::string::npos ? host : fmt::format("{}:{}", host, port);
}

Deadline deadlineAfter(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

Result<LdapConn> startTlsFallback(const Paths& paths, const std::string& host, const ConnectOptions& options) {
  // Only the TCP connect has a deadline here. The StartTLS request and the handshake below wait
  // without one.
  auto transport = Transport::Dial(addressFor(host, options.ldapPort), deadlineAfter(options.connectTimeout));
  if (!transport) return Fail(NetworkError(transport.error().text));
  auto conn = LdapConn::Over(std::move(*transport));
  if (!conn) return Fail(conn.error());
  if (auto s = conn->StartTLS(); !s) return Fail(s.error());
  // Trust is loaded only after the server accepts StartTLS. Its failure is wrapped as a handshake
  // network error, unlike on the port 636 path.
  auto trust = LoadDirectoryTrust(paths);
  if (!trust) return Fail(NetworkError("TLS handshake failed (" + trust.error().text + ")"));
  if (auto s = conn->transport()->Handshake(*trust, std::nullopt); !s) {
    return Fail(NetworkError("TLS handshake failed (" + s.error().text + ")"));
  }
  // On any failure above, conn leaves scope and its destructor closes the connection.
  return conn;
}

}  // namespace

// The source is left with a null handle, so its destructor does not destroy the handle.
LdapConn::LdapConn(LdapConn&& other) noexcept
    : ld_(std::exchange(other.ld_, nullptr)), transport_(std::move(other.transport_)) {}

LdapConn& LdapConn::operator=(LdapConn&& other) noexcept {
  if (this != &other) {
    Close();
    ld_ = std::exchange(other.ld_, nullptr);
    transport_ = std::move(other.transport_);
  }
  return *this;
}

LdapConn::~LdapConn() { Close(); }

void LdapConn::Close() {
  // libldap would send an unbind request on its way out; the transport refuses it. ldap_destroy then closes the
  // socket through the transport's layer.
  if (transport_) transport_->StopWriting();
  if (ld_) ldap_destroy(ld_);
  // A null handle makes a repeated Close leave the handle alone and makes IsOpen false.
  ld_ = nullptr;
  transport_.reset();
}

Result<LdapConn> LdapConn::Over(std::unique_ptr<Transport> transport) {
  LDAP* ld = nullptr;
  // The handle takes the transport's already connected descriptor instead of opening its own;
  // transport must not be null.
  int rc = ldap_init_fd(transport->fd(), LDAP_PROTO_EXT, nullptr, &ld);
  if (rc != LDAP_SUCCESS) return Fail(clientError(rc));
  // From here on conn owns both the handle and the transport, so every early return below closes
  // them through its destructor.
  LdapConn conn;
  conn.ld_ = ld;
  conn.transport_ = std::move(transport);
  // Settings that the host's ldap.conf could otherwise change.
  int version = LDAP_VERSION3;
  int deref = LDAP_DEREF_NEVER;
  int noLimit = 0;
  timeval forever{-1, 0};
  // Any option that cannot be set fails the whole connection. The restart option makes the library
  // resume I/O that a signal interrupted.
  if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_DEREF, &deref) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &noLimit) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &noLimit) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMEOUT, &forever) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON) != LDAP_OPT_SUCCESS) {
    return Fail(NetworkError("ldap: cannot set the connection's options"));
  }
  if (auto s = conn.transport_->AttachTo(ld); !s) return Fail(NetworkError(s.error().text));
  return conn;
}

Status LdapConn::StartTLS() {
  // A closed or moved-from connection fails like a dropped link: "LDAP Result Code 200 \"Network
  // Error\": ldap: connection closed".
  if (!ld_) return Fail(clientError(LDAP_SERVER_DOWN));
  int msgid = 0;
  // This only negotiates the upgrade. The TLS handshake itself is left to the caller, through
  // transport().
  int rc = ldap_extended_operation(ld_, LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return Fail(clientError(rc));
  auto res = awaitAll(ld_, msgid);
  if (!res) return Fail(res.error());
  return serverResult(ld_, res->get());
}

Status LdapConn::Bind(std::string_view name, std::string_view password) {
  if (!ld_) return Fail(clientError(LDAP_SERVER_DOWN));
  std::string dn(name);
  // The credential points at the caller's password bytes. The const_cast only fits the C struct's
  // non-const field.
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int msgid = 0;
  int rc = ldap_sasl_bind(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return Fail(clientError(rc));
  auto res = awaitAll(ld_, msgid);
  if (!res) return Fail(res.error());
  return serverResult(ld_, res->get());
}

Result<std::vector<LdapEntry>> LdapConn::SearchBaseObject(const std::string& base, std::string_view filter,
                                                          const std::string& attribute) {
  if (!ld_) return Fail(clientError(LDAP_SERVER_DOWN));
  // kServerFilter "((objectClass=VKPServer))" is sent as "(objectClass=VKPServer)".
  std::string f(withoutRedundantParens(filter));
  std::string attr = attribute;
  char* attrs[] = {attr.data(), nullptr};
  int msgid = 0;
  int rc =
      ldap_search_ext(ld_, base.c_str(), LDAP_SCOPE_BASE, f.c_str(), attrs, 0, nullptr, nullptr, nullptr, 0, &msgid);
  if (rc != LDAP_SUCCESS) return Fail(clientError(rc));
  auto res = awaitAll(ld_, msgid);
  if (!res) return Fail(res.error());
  // A result other than success fails the call even when entries arrived with it.
  if (auto s = serverResult(ld_, res->get()); !s) return Fail(s.error());

  std::vector<LdapEntry> entries;
  for (LDAPMessage* e = ldap_first_entry(ld_, res->get()); e != nullptr; e = ldap_next_entry(ld_, e)) {
    LdapEntry entry;
    if (char* dn = ldap_get_dn(ld_, e)) {
      entry.dn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld_, e, &ber); a != nullptr; a = ldap_next_attribute(ld_, e, ber)) {
      LdapAttribute attribute_{a, {}};
      if (berval** values = ldap_get_values_len(ld_, e, a)) {
        // Values are copied by length, so values holding NUL bytes stay whole.
        for (berval** v = values; *v != nullptr; ++v) attribute_.values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(values);
      }
      ldap_memfree(a);
      entry.attributes.push_back(std::move(attribute_));
    }
    // The flag 0 releases the iterator but not the buffer it reads, which belongs to the message.
    if (ber) ber_free(ber, 0);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<LdapConn> GetSecureLdapConnection(const Paths& paths, const std::string& host, const ConnectOptions& options) {
  // Trust files are read before any connect, so their failures return unwrapped and before any
  // network traffic.
  auto trust = LoadDirectoryTrust(paths);
  if (!trust) return Fail(trust.error());
  // One deadline covers both the TCP connect and the handshake.
  Deadline deadline = deadlineAfter(options.connectTimeout);
  auto transport = Transport::Dial(addressFor(host, options.ldapsPort), deadline);
  if (!transport) return Fail(NetworkError(transport.error().text));
  if (auto s = (*transport)->Handshake(*trust, deadline); !s) return Fail(NetworkError(s.error().text));
  return LdapConn::Over(std::move(*transport));
}

Result<LdapConn> GetLDAPConn(const Paths& paths, const std::string& host, const std::string& userName,
                             std::string_view password, const ConnectOptions& options) {
  // Empty credentials fail before any connection is tried.
  if (userName.empty() || password.empty()) return Fail("Incomplete ldap creds provided");
  auto secure = GetSecureLdapConnection(paths, host, options);
  LdapConn conn;
  if (secure) {
    conn = std::move(*secure);
  } else {
    AgentLog().Printf("Failed to stablish connection over port: 636, err: %v", secure.error());
    auto upgraded = startTlsFallback(paths, host, options);
    if (!upgraded) {
      AgentLog().Printf("Failed to connect, err: %v", upgraded.error());
      return Fail(upgraded.error());
    }
    conn = std::move(*upgraded);
  }
  // On a failed bind, conn is destroyed on return and its connection closed. Only the user name is
  // logged.
  if (auto s = conn.Bind(userName, password); !s) {
    AgentLog().Printf("Bind failed for user: %s, err: %v", userName, s.error());
    return Fail(s.error());
  }
  AgentLog().Printf("ldap admin bind succeeded");
  return conn;
}

}  // namespace agent::discovery
