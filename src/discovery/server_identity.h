// This server's identity in the directory tree, read from the directory server's local configuration file
// (qel.conf): the server's name, its full distinguished name in the directory's dotted form (the FDN, e.g.
// ".CN=FS1.OU=Sales.O=Example.T=MAINTREE.") and the LDAP distinguished name the telemetry lookup starts from.
//
// Stateless: every call reads the file anew and keeps nothing. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/error.h"

namespace agent::discovery {

struct ServerCxt {
  std::string serverName;
  std::string fdn;
};

// Reads `qelConfPath`: the last line containing "qel.server-name" gives the name (the text between its first and
// second "="), the last containing "qel.server-context" the context and the last containing "base.tree-name" the
// tree (everything after the first "="). Fails with the open or read error (an over-long line reads
// "bufio.Scanner: token too long"), or with "Failed to get server FDN from qel.conf, …" when a value is missing
// or empty. Logs nothing.
Result<ServerCxt> GetServerCxt(const std::string& qelConfPath);

// The components of an FDN: the leading character is skipped, a "." separates unless escaped by a single
// backslash (backslashes stay), text after the last separator is dropped, and of two or more components the
// last (the tree's) is dropped.
std::vector<std::string> SplitFDN(std::string_view fdn);

// The FDN's components joined by ",", nothing escaped; "FDN is empty" for an empty FDN.
Result<std::string> GetFdnLdapFormat(std::string_view fdn);

// The second "="-piece of the first line of `qelConfPath` that contains "server-name" and a "=", or the empty
// text. Failures to open or read are logged as "Failed to get server name, error = <text>" and give the empty
// text.
std::string GetServerName(const std::string& qelConfPath);

}  // namespace agent::discovery
