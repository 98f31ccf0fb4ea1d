// What the directory server's TLS certificate is checked against: every certificate of every entry of the CA
// directory (and only those) as trust anchors, and the subject common name of this server's own certificate as
// the name it must carry. Read anew for every connection attempt. Safe from any thread.
#pragma once

#include "agent/error.h"
#include "agent/paths.h"
#include "discovery/transport.h"

namespace agent::discovery {

// Lists paths.caDir in name order and reads each entry whole; reads paths.serverCert and parses its first PEM
// block as a certificate. Fails with the first failure met: the listing ("open <dir>: …"), an entry that cannot
// be read, a subdirectory among them ("read <dir>/<name>: is a directory"), the server certificate
// ("open <file>: …"), a file without any PEM block ("x509: no PEM block in <file>"), or a first block that is not
// a certificate ("x509: malformed certificate"). Entries without certificates add nothing and are no failure.
// `serverName` is empty when the certificate's subject has no common name.
Result<TlsTrust> LoadDirectoryTrust(const Paths& paths);

}  // namespace agent::discovery
