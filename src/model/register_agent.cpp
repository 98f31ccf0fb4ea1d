/*
 * Builds the registration request body as hand-assembled JSON and decodes the telemetry server's
 * answer. Quoting comes from json::AppendQuoted, and decoding comes from json::Parse, Member and
 * DecodeText.
 */
#include "model/register_agent.h"

#include "agent/json.h"

namespace model {

std::string EncodeRegisterAgentReq(const RegisterAgentReq& req) {
  std::string out = "{\"name\":";
  agent::json::AppendQuoted(out, req.Name);
  out += ",\"host\":";
  agent::json::AppendQuoted(out, req.Host);
  out += ",\"guid\":";
  agent::json::AppendQuoted(out, req.GUID);
  out += '}';
  return out;
}

agent::Result<RegisterAgentResp> DecodeRegisterAgentResp(std::string_view body) {
  auto parsed = agent::json::Parse(body);
  if (!parsed) return agent::Fail(parsed.error());
  RegisterAgentResp resp;
  const agent::json::Value& v = *parsed;
  // A body of null yields a response with an empty OptIn.
  if (v.kind == agent::json::Kind::kNull) return resp;
  if (v.kind != agent::json::Kind::kObject) {
    // The wording copies the decoder's type-mismatch error, so callers see the same text for any
    // non-object value.
    return agent::Fail("json: cannot unmarshal " + std::string(agent::json::KindName(v.kind)) +
                       " into Go value of type model.RegisterAgentResp");
  }
  // A missing member leaves OptIn empty, which is not an error.
  if (const agent::json::Value* optIn = agent::json::Member(v, "opt-in")) {
    if (auto s = agent::json::DecodeText(*optIn, "RegisterAgentResp", "opt-in", resp.OptIn); !s) {
      return agent::Fail(s.error());
    }
  }
  return resp;
}

}  // namespace model
