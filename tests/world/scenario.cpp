/*
 * Brings up the pieces of one agent test on top of a World. The constructor installs trust, lays
 * out the server files and writes the credential tool. The Start methods launch the directory
 * server and the telemetry stub when a test asks for them. The directory() and telemetry()
 * accessors dereference pointers that stay null until the matching Start call.
 */
#include "world/scenario.h"

#include <algorithm>
#include <stdexcept>

namespace world {

Scenario::Scenario() : world_(std::make_unique<World>()) {
  world_->InstallTrust();
  world_->LayoutServer();
  // Records of the tool go under the world's scratch directory, apart from the tool itself.
  tool_ = std::make_unique<CredentialTool>(world_->paths().credentialTool, world_->scratch() + "/tool");
}

void Scenario::StartDirectory(bool withTelemetryServer) {
  SlapdOptions o;
  if (withTelemetryServer) {
    o.tree.topInfo = "cn=tel1,o=Example";
    o.tree.entries.push_back(TelemetryServer("tel1", {"13#ldap://127.0.0.1:636"}));
  }
  slapd_ = Slapd::Start(*world_, o);
}

void Scenario::StartTelemetry(std::vector<StubReply> script) {
  StubOptions o;
  o.port = 19000;
  o.identity = world_->certs().Issue("telemetry", {"IP:127.0.0.1"});
  o.clientCaPem = world_->certs().caPem();
  stub_ = StubTelemetry::Start(o, std::move(script));
}

void Scenario::StartPeers(std::vector<StubReply> script) {
  StartDirectory();
  StartTelemetry(std::move(script));
}

Process Scenario::StartAgentAndWait() {
  Process agent = world_->StartAgent();
  // On failure the exception carries the world's log and the agent's standard error together.
  if (!world_->WaitForLog("Agent started Successfully")) {
    throw std::runtime_error("the agent did not start:\n" + world_->Log() + agent.Stderr());
  }
  return agent;
}

std::vector<std::string> Scenario::Lines() const { return LogLines(world_->Log()); }

bool Scenario::HasLine(const std::string& line) const {
  auto l = Lines();
  return std::find(l.begin(), l.end(), line) != l.end();
}

}  // namespace world
