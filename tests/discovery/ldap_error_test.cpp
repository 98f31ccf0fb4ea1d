/*
 * Checks LDAP error texts: code, quoted name and detail, with 200 for network errors and the
 * generic kind by default.
 */
#include "discovery/ldap_error.h"

#include <gtest/gtest.h>

namespace agent::discovery {
namespace {

TEST(LdapErrorTest, CodeNameAndDetail) {
  EXPECT_EQ(LdapError(49, "").text, "LDAP Result Code 49 \"Invalid Credentials\": ");
  EXPECT_EQ(LdapError(32, "no such entry").text, "LDAP Result Code 32 \"No Such Object\": no such entry");
  EXPECT_EQ(NetworkError("dial tcp 127.0.0.1:636: connect: connection refused").text,
            "LDAP Result Code 200 \"Network Error\": dial tcp 127.0.0.1:636: connect: connection refused");
  // An unknown code has no name, so the quotes stay empty.
  EXPECT_EQ(LdapError(999, "x").text, "LDAP Result Code 999 \"\": x");
  EXPECT_EQ(LdapError(49, "").kind, ErrorKind::kGeneric);
}

}  // namespace
}  // namespace agent::discovery
