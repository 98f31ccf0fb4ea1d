// A configured server in the sandbox world with every peer of the agent: the real directory server naming the stub
// telemetry server on 127.0.0.1, the stub telemetry server on port 19000 requiring client certificates from the
// test CA, and the stub credential tool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "world/credential_tool.h"
#include "world/slapd.h"
#include "world/stub_telemetry.h"
#include "world/world.h"

namespace world {

class Scenario {
 public:
  Scenario();  // a World with trust installed, the usual server files and the credential tool

  // The directory; with `withTelemetryServer` O=Example names cn=tel1,o=Example at 127.0.0.1.
  void StartDirectory(bool withTelemetryServer = true);
  void StartTelemetry(std::vector<StubReply> script = {});
  // Both of the above.
  void StartPeers(std::vector<StubReply> script = {});

  // Starts the agent and waits for "Agent started Successfully"; throws with the log when it does not come.
  Process StartAgentAndWait();

  std::vector<std::string> Lines() const;
  bool HasLine(const std::string& line) const;

  World& world() { return *world_; }
  StubTelemetry& telemetry() { return *stub_; }
  Slapd& directory() { return *slapd_; }
  CredentialTool& tool() { return *tool_; }

 private:
  std::unique_ptr<World> world_;
  std::unique_ptr<CredentialTool> tool_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<StubTelemetry> stub_;
};

}  // namespace world
