/*
 * Implements the shared HTTPS fixtures: one certificate set built on first use, agent file
 * layouts, stubs that default to that set, and a polling helper.
 */
#include "https_fixture.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace https_test {

const Pki& SharedPki() {
  // A function-local static is built once, on the first call, so key generation happens once per
  // test binary.
  static const Pki pki;
  return pki;
}

agent::Paths WriteAgentFiles(const testing_support::TempDir& root, const std::string& caPem,
                             const std::string& certPem, const std::string& keyPem) {
  agent::Paths p = agent::Paths::Under(root.path());
  std::filesystem::create_directories(p.caDir);
  std::filesystem::create_directories(std::filesystem::path(p.serverCert).parent_path());
  if (!caPem.empty()) testing_support::WriteFile(p.caDir + "ca.pem", caPem);
  testing_support::WriteFile(p.serverCert, certPem);
  testing_support::WriteFile(p.serverKey, keyPem);
  return p;
}

std::unique_ptr<world::StubTelemetry> StartStub(std::vector<world::StubReply> script, world::StubOptions options) {
  // Only empty fields are filled in, so a test can still supply its own identity or client CA.
  if (options.identity.certPem.empty()) options.identity = SharedPki().server;
  if (options.clientCaPem.empty()) options.clientCaPem = SharedPki().ca.caPem();
  return world::StubTelemetry::Start(options, std::move(script));
}

bool Eventually(const std::function<bool()>& pred) {
  // It makes 1000 tries 10 ms apart, about ten seconds, then one final check.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace https_test
