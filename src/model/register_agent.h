// The registration records exchanged with the telemetry server: the request the agent sends and the answer it
// reads. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "agent/error.h"
#include "agent/log.h"

namespace model {

struct RegisterAgentReq {
  std::string Name;  // "name": the server name from the directory configuration
  std::string Host;  // "host": the core agent's address, "<qaxServerDNS>:<port>"
  std::string GUID;  // "guid": the server GUID
};
inline void LogFields(const RegisterAgentReq& r, agent::LogFieldList& l) {
  l.Add("Name", r.Name);
  l.Add("Host", r.Host);
  l.Add("GUID", r.GUID);
}

struct RegisterAgentResp {
  std::string OptIn;  // "opt-in"
};
inline void LogFields(const RegisterAgentResp& r, agent::LogFieldList& l) { l.Add("OptIn", r.OptIn); }

// Compact JSON with every member present, in the order name, host, guid, and no line feed at the end. Texts are
// escaped the way the telemetry server's decoder expects (<, >, & as \u003c, \u003e, \u0026; U+2028 and U+2029
// escaped; bytes that are not valid UTF-8 as \ufffd).
std::string EncodeRegisterAgentReq(const RegisterAgentReq& req);

// The answer must be exactly one JSON value: `null` (nothing decoded) or an object whose "opt-in" member, matched
// without regard to letter case (the last occurrence winning), is a string or null; other members are ignored and
// the member may be missing. Anything else fails with the decoder's text.
agent::Result<RegisterAgentResp> DecodeRegisterAgentResp(std::string_view body);

}  // namespace model
