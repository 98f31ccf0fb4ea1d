// A stand-in for the credential tool: a shell script that prints configured values for "username" and
// "password", ends with a configured status (or is killed), and records the arguments and the standard input of
// every run. Needs no root and no world; process tests install it at the world's credential tool path.
#pragma once

#include <string>
#include <vector>

namespace world {

// The proxy user of the test directory (see slapd.h).
inline constexpr char kProxyUser[] = "cn=proxy,o=Example";
inline constexpr char kProxyPassword[] = "Pr0xy-pass";

struct CredentialToolOptions {
  std::string userName = std::string(kProxyUser) + "\n";  // printed as it stands
  std::string password = std::string(kProxyPassword) + "\n";
  // "0", another exit status, or "KILL" to die of SIGKILL.
  std::string userNameStatus = "0";
  std::string passwordStatus = "0";
  bool readsInput = true;  // false: the tool exits without reading its standard input
};

class CredentialTool {
 public:
  // Writes the script to `toolPath` (mode 0755) and keeps its records and values in `recordDir`.
  CredentialTool(std::string toolPath, std::string recordDir, const CredentialToolOptions& options = {});

  struct Run {
    std::vector<std::string> args;
    std::string input;  // what it read from standard input (empty when it reads nothing)
  };
  // Every run so far, in order.
  std::vector<Run> Runs() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string dir_;
};

}  // namespace world
