// The agent's two JSON configuration files: its own (opt-in value and server GUID) and the core agent's IPC
// configuration (the core agent's port).
//
// Reading follows the agent's JSON decoding rules: exactly one value; `null` decodes nothing; member keys match
// exactly or else without regard to letter case, the last occurrence winning; text fields take strings (invalid
// UTF-8 replaced by U+FFFD) or null; a member of the wrong kind fails the decoding after the other members were
// decoded.
//
// Every writer of the agent configuration file goes through WriteAgentConfig, which orders writers with one
// process-wide lock and replaces the file atomically (temporary file, flushed, renamed over), so the file always
// holds one complete write and a crash or full disk never costs the server its GUID. Safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent/error.h"
#include "agent/log.h"
#include "agent/paths.h"

namespace agent {

struct TelemetryConf {
  std::string OptIn;  // "opt-in"
  std::string GUID;   // "guid"
};
inline void LogFields(const TelemetryConf& c, LogFieldList& l) {
  l.Add("OptIn", c.OptIn);
  l.Add("GUID", c.GUID);
}

struct AgtSpecInfo {
  std::string AgtPort;  // "agtport"
};
inline void LogFields(const AgtSpecInfo& s, LogFieldList& l) { l.Add("AgtPort", s.AgtPort); }

struct AgtCisInfo {
  AgtSpecInfo Asi;  // "Asi"
};
inline void LogFields(const AgtCisInfo& c, LogFieldList& l) { l.Add("Asi", c.Asi); }

// Decoders; on failure the record holds whatever was decoded before the failure was found.
Status DecodeTelemetryConf(std::string_view text, TelemetryConf& conf);
Status DecodeAgtCisInfo(std::string_view text, AgtCisInfo& info);

// The four-line text of the agent configuration file.
std::string EncodeTelemetryConf(const TelemetryConf& conf);

// Replaces the file at `path` with `text`: atomically, keeping the owner and permission bits of the file it
// replaces (0644 less the umask for a new file). The failure names the step that failed.
Status WriteAgentConfig(const std::string& path, std::string_view text);

// Reads the agent configuration file into `conf`. On failure `conf` is untouched and the failure is logged:
// "Error in reading the telemetry conf file, err : %+v" or "Error in Unmarshalling the data : %+v" (with the record
// as far as it was decoded).
Status readTelemetryConf(const Paths& paths, TelemetryConf& conf);

// Source of cryptographically secure random bytes.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Status Fill(std::span<std::uint8_t> out) = 0;
};
// The kernel's secure random source (getrandom).
class SystemRandom final : public RandomSource {
 public:
  Status Fill(std::span<std::uint8_t> out) override;
};

// A random version 4 UUID in its 36-character lower-case text form.
Result<std::string> NewUuidV4(RandomSource& random);

// Creates a GUID, stores it in `conf.GUID` and writes the whole record. Logs "Error in writing the conf file" when
// the write fails (the record keeps the new GUID).
Status GenerateAndStoreServerGUID(const Paths& paths, TelemetryConf& conf, RandomSource& random);

// Writes the record {optIn, guid}. Logs "Error in writing the conf file" when the write fails.
Status UpdateOptinConfigInfo(const Paths& paths, const std::string& guid, const std::string& optIn);

// The core agent's port from its IPC configuration file, with the decoder's failure if any (the port then holds what
// was decoded before it; empty when the file could not be read). Logs nothing.
struct CoreAgentPort {
  std::string port;
  Status status;
};
CoreAgentPort readConfigFile(const Paths& paths);

}  // namespace agent
