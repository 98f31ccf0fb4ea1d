// Every fixed path and port of the agent, in one place. The real binary uses Paths::Fixed();
// tests build a Paths over a temporary directory.
#pragma once

#include <string>

namespace agent {

struct Paths {
  std::string agentConfig;      // the agent's own configuration: opt-in value and server GUID
  std::string coreAgentConfig;  // the core agent's IPC configuration: its port
  std::string logFile;
  std::string qelConf;          // the directory server's local configuration
  std::string credentialTool;
  std::string caDir;            // with its trailing slash
  std::string serverCert;
  std::string serverKey;
  std::string dataDir;          // with its trailing slash

  static Paths Fixed() {
    return Paths{
        .agentConfig = "/etc/opt/brivak/telemetry/config/telemetry.json",
        .coreAgentConfig = "/etc/opt/brivak/coreagent/.configipc.conf",
        .logFile = "/var/opt/brivak/log/telemetry/agent.log",
        .qelConf = "/etc/opt/brivak/Kalmoria/conf/qel.conf",
        .credentialTool = "/opt/brivak/proxymgmt/bin/cp_retrieve_proxy_cred",
        .caDir = "/etc/opt/brivak/certs/",
        .serverCert = "/etc/ssl/servercerts/servercert.pem",
        .serverKey = "/etc/ssl/servercerts/serverkey.pem",
        .dataDir = "/var/opt/brivak/telemetry/data/",
    };
  }
  // The same layout below `root` (no trailing slash), for tests.
  static Paths Under(const std::string& root) {
    Paths p = Fixed();
    for (std::string* s : {&p.agentConfig, &p.coreAgentConfig, &p.logFile, &p.qelConf, &p.credentialTool,
                           &p.caDir, &p.serverCert, &p.serverKey, &p.dataDir}) {
      *s = root + *s;
    }
    return p;
  }
};

inline constexpr int kLdapsPort = 636;
inline constexpr int kLdapPort = 389;
inline constexpr int kTelemetryServerPort = 19000;
inline constexpr int kRpcPort = 65302;

}  // namespace agent
