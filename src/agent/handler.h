// The management service `Handler` that the core agent calls over RPC: telemetry hand-over, the opt-in choice and
// the core agent's port. The records are what travels on the RPC connection; their field names, kinds and order
// are the core agent's.
//
// Every method opens the agent log for the length of the call. Methods are safe to run concurrently: the
// configuration file has one ordered writer (WriteAgentConfig) and agtPort guards itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/agent_state.h"
#include "agent/config_files.h"
#include "agent/error.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "agent/rpc/record.h"
#include "agent/rpc/server.h"
#include "agent/system.h"

namespace agent {

struct GetHealthReq {
  std::uint64_t RunID = 0;  // sent by the core agent; not used
};
inline void LogFields(const GetHealthReq& r, LogFieldList& l) { l.Add("RunID", r.RunID); }

struct OptInReq {
  std::string OptInInfo;
};
inline void LogFields(const OptInReq& r, LogFieldList& l) { l.Add("OptInInfo", r.OptInInfo); }

// A text type for error codes; on the wire it is a text.
using ErrorCodeT = std::string;

struct RPCResp {
  bool Err = false;
  ErrorCodeT HttpErrorCode;
  // An error value in the core agent's record; no method ever sets it, so it always travels empty.
  rpc::NilInterface HttpOrigErr;
  std::string HttpErrorMessage;
  std::int64_t HttpRespCode = 0;
  std::string JsonBytes;  // a byte string on the wire
};

// The fixed responses: one per error code, and success.
RPCResp ErrorResponse(const char* code, std::string message);
RPCResp SuccessResponse();

class Handler {
 public:
  // Registers at the telemetry server; the result is the opt-in value or a failure.
  using Register = std::function<Result<std::string>(const std::string& address, const std::string& port)>;

  Handler(const Paths& paths, AgentState& state, Clock& clock, Register registerAgent)
      : paths_(paths), state_(state), clock_(clock), register_(std::move(registerAgent)) {}

  // Lists, checks and merges the telemetry files into one document in JsonBytes, then deletes them.
  Status GetTelemetryHandler(const GetHealthReq& req, RPCResp& reply);
  // Stores the opt-in value in the agent configuration file. Always succeeds; the outcome is in the reply.
  Status TelemetryOptInHandler(const OptInReq& req, RPCResp& reply);
  // Registers again when the core agent's port changed. Always succeeds and leaves the reply untouched.
  Status UpdateAgentConfig(const AgtCisInfo& req, RPCResp& reply);

 private:
  const Paths& paths_;
  AgentState& state_;
  Clock& clock_;
  Register register_;
};

}  // namespace agent

// How the records travel on the RPC connection: names, fields and kinds as the core agent declares them.
template <>
struct agent::rpc::RecordTraits<agent::GetHealthReq> {
  static constexpr std::string_view kName = "GetHealthReq";
  static void Describe(RecordBuilder<GetHealthReq>& r) { r.Field("RunID", &GetHealthReq::RunID); }
};
template <>
struct agent::rpc::RecordTraits<agent::OptInReq> {
  static constexpr std::string_view kName = "OptInReq";
  static void Describe(RecordBuilder<OptInReq>& r) { r.Field("OptInInfo", &OptInReq::OptInInfo); }
};
template <>
struct agent::rpc::RecordTraits<agent::AgtSpecInfo> {
  static constexpr std::string_view kName = "AgtSpecInfo";
  static void Describe(RecordBuilder<AgtSpecInfo>& r) { r.Field("AgtPort", &AgtSpecInfo::AgtPort); }
};
template <>
struct agent::rpc::RecordTraits<agent::AgtCisInfo> {
  static constexpr std::string_view kName = "AgtCisInfo";
  static void Describe(RecordBuilder<AgtCisInfo>& r) { r.Field("Asi", &AgtCisInfo::Asi); }
};
template <>
struct agent::rpc::RecordTraits<agent::RPCResp> {
  static constexpr std::string_view kName = "RPCResp";
  static void Describe(RecordBuilder<RPCResp>& r) {
    r.Field("Err", &RPCResp::Err);
    r.Field("HttpErrorCode", &RPCResp::HttpErrorCode, "ErrorCodeT");
    r.Field("HttpOrigErr", &RPCResp::HttpOrigErr);
    r.Field("HttpErrorMessage", &RPCResp::HttpErrorMessage);
    r.Field("HttpRespCode", &RPCResp::HttpRespCode);
    r.Bytes("JsonBytes", &RPCResp::JsonBytes);
  }
};

namespace agent {

// The service "Handler" with its three methods, as the RPC layer registers it.
rpc::Service HandlerService(Handler& handler);

}  // namespace agent
