// Shared fixtures of the HTTPS client and registration tests: one test CA with the identities the tests need, the
// agent's certificate files laid out below a temporary directory, and a stub telemetry server that trusts the CA.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/paths.h"
#include "support/temp_dir.h"
#include "world/certs.h"
#include "world/stub_telemetry.h"

namespace https_test {

struct Pki {
  testing_support::TempDir dir;
  world::Certs ca{dir.path()};
  // The stub's certificate: CN and SAN localhost, SAN 127.0.0.1.
  world::Identity server = ca.Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  // The agent's own certificate, presented as client certificate.
  world::Identity agent = ca.Issue("fs1.test", {"DNS:fs1.test"});
  // The same kind of identity with its key in the traditional forms (PKCS #1, SEC 1) and without a common name.
  world::Identity agentPkcs1 = ca.Issue("fs2.test", {}, world::KeyType::kRsa, world::KeyForm::kTraditional);
  world::Identity agentSec1 = ca.Issue("fs3.test", {}, world::KeyType::kEc, world::KeyForm::kTraditional);
  world::Identity noName = ca.Issue("", {"DNS:anon.test"}, world::KeyType::kEc);
  // A certificate for another host than the one the client asks for.
  world::Identity wrongHost = ca.Issue("wrong.test", {"DNS:wrong.test"}, world::KeyType::kEc);
};

// Made once per test binary (key generation is slow).
const Pki& SharedPki();

// Writes the CA directory (one file "ca.pem" unless `caPem` is empty), the server certificate and key below `root`.
agent::Paths WriteAgentFiles(const testing_support::TempDir& root, const std::string& caPem,
                             const std::string& certPem, const std::string& keyPem);

// A stub telemetry server with the shared server identity that requires a client certificate from the shared CA.
std::unique_ptr<world::StubTelemetry> StartStub(std::vector<world::StubReply> script = {},
                                                world::StubOptions options = {});

// Polls `pred` until it holds (true) or a generous time has passed (false), for effects that reach a peer's thread
// asynchronously, such as a closed connection.
bool Eventually(const std::function<bool()>& pred);

}  // namespace https_test
