/*
 * Implements the three RPC methods of the Handler service and the fixed replies. Each method first
 * builds a CallLog whose log opening lasts until it returns. Opt-in and port failures travel only
 * in the reply; GetTelemetryHandler also returns a failed Status when the directory read or the
 * encoding fails. HandlerService binds each method name to a lambda holding the Handler by
 * reference, so the Handler must outlive the registered service.
 */
#include "agent/handler.h"

#include "agent/pem.h"
#include "agent/telemetry_collection.h"

namespace agent {
namespace {

// Each call has its own opening of the log file for as long as it runs.
class CallLog {
 public:
  // If Open fails, opening_ stays default-constructed and the call goes on without its own
  // opening.
  explicit CallLog(const Paths& paths) {
    auto o = AgentLog().Open(paths.logFile);
    if (o) opening_ = std::move(*o);
  }
  ~CallLog() { opening_.Close(); }
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

 private:
  LogOpening opening_;
};

}  // namespace

// Every error reply has Err true and HttpRespCode 500, with JsonBytes left empty.
RPCResp ErrorResponse(const char* code, std::string message) {
  RPCResp r;
  r.Err = true;
  r.HttpErrorCode = code;
  r.HttpErrorMessage = std::move(message);
  r.HttpRespCode = 500;
  return r;
}

RPCResp SuccessResponse() {
  RPCResp r;
  r.HttpRespCode = 200;
  return r;
}

Status Handler::GetTelemetryHandler(const GetHealthReq&, RPCResp& reply) {
  CallLog log(paths_);
  std::vector<std::string> files;
  if (auto s = readDir(paths_.dataDir, files); !s) {
    const char* msg = "Error in reading the direcotry or no json file found";
    AgentLog().Printf(msg);
    reply = ErrorResponse("ErrInternalError", msg);
    return s;
  }
  // No telemetry files is a success with empty JsonBytes.
  if (files.empty()) {
    AgentLog().Printf("No telemetry file available");
    reply = SuccessResponse();
    return {};
  }
  TelemetryData doc;
  consolidateJson(doc, files);
  doc.GUID = state_.serverGUID;
  doc.Timestamp = FormatTelemetryTimestamp(clock_);
  // The GUID comes from the agent state, not the files. An empty GUID fails the call after
  // merging, and the files are kept.
  if (doc.GUID.empty()) {
    const char* msg = "Error in processing json";
    AgentLog().Printf(msg);
    reply = ErrorResponse("ErrInternalError", msg);
    return {};
  }
  auto text = WriteTelemetryDocument(doc);
  if (!text) {
    const char* msg = "Error while Marshal the response";
    AgentLog().Printf(msg);
    reply = ErrorResponse("ErrInternalError", msg);
    return Fail(text.error());
  }
  reply = SuccessResponse();
  reply.JsonBytes = std::move(*text);
  // Files are deleted only after the document was encoded, so every earlier failure keeps them for
  // a later call.
  removeJson(files);
  return {};
}

Status Handler::TelemetryOptInHandler(const OptInReq& req, RPCResp& reply) {
  CallLog log(paths_);
  AgentLog().Printf("Received the OptIn change request : %v", req);

  auto content = pem::ReadFile(paths_.agentConfig);
  if (!content) {
    const char* msg = "Error while reading the telemetry conf file";
    AgentLog().Printf("%s, err : %+v", msg, content.error());
    reply = ErrorResponse("ErrOpeningTelConf", msg);
    return {};
  }
  TelemetryConf conf;
  if (auto s = DecodeTelemetryConf(*content, conf); !s) {
    const char* msg = "Error in Unmarshalling the telemety conf";
    AgentLog().Printf("%s, data : %+v", msg, conf);
    reply = ErrorResponse("ErrUnmarshallingFailed", msg);
    return {};
  }
  // Only OptIn is replaced; the GUID read from the file is written back unchanged.
  conf.OptIn = req.OptInInfo;
  // Encoding a record of two texts cannot fail, so the "Error in marshalling the OptIn data" reply never arises.
  if (auto s = WriteAgentConfig(paths_.agentConfig, EncodeTelemetryConf(conf)); !s) {
    const char* msg = "Error while writing the conf file";
    AgentLog().Printf("%s, err : %+v", msg, s.error());
    reply = ErrorResponse("ErrTelConfigWriteFailed", msg);
    return {};
  }
  reply = SuccessResponse();
  return {};
}

Status Handler::UpdateAgentConfig(const AgtCisInfo& req, RPCResp&) {
  CallLog log(paths_);
  AgentLog().Printf("agent config - %+v", req);
  const std::string& port = req.Asi.AgtPort;
  std::string current = state_.agtPort.Get();
  // The agent re-registers only when a port is already known and differs. Current "5000" with
  // request "6000" registers with 6000 and stores it; an empty current port changes nothing. The
  // registration result is ignored, and the new port is stored either way.
  if (!current.empty() && current != port) {
    (void)register_(state_.telemetryServerAddr, port);
    state_.agtPort.Set(port);
  }
  return {};
}

rpc::Service HandlerService(Handler& h) {
  rpc::Service s("Handler");
  s.Method<GetHealthReq, RPCResp>("GetTelemetryHandler",
                                  [&h](const GetHealthReq& a, RPCResp& r) { return h.GetTelemetryHandler(a, r); });
  s.Method<OptInReq, RPCResp>("TelemetryOptInHandler",
                              [&h](const OptInReq& a, RPCResp& r) { return h.TelemetryOptInHandler(a, r); });
  s.Method<AgtCisInfo, RPCResp>("UpdateAgentConfig",
                                [&h](const AgtCisInfo& a, RPCResp& r) { return h.UpdateAgentConfig(a, r); });
  return s;
}

}  // namespace agent
