// The header records of every call and reply on an RPC connection, and the empty record that
// is the body of every failure reply. Plain values; safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/rpc/record.h"

namespace agent::rpc {

// The path that the HTTP server routes to the RPC layer.
inline constexpr std::string_view kRpcPath = "/_goRPC_";

// What a caller sends before each argument.
struct Request {
  std::string ServiceMethod;  // "Service.Method"
  uint64_t Seq = 0;           // chosen by the caller, copied into the reply
};

// What the agent sends before each reply body.
struct Response {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;  // empty on success; otherwise the body is the EmptyRecord
};

// A record type without name and without fields.
struct EmptyRecord {};

template <>
struct RecordTraits<Request> {
  static constexpr std::string_view kName = "Request";
  static constexpr std::string_view kQualifiedName = "rpc.Request";
  static void Describe(RecordBuilder<Request>& r) {
    r.Field("ServiceMethod", &Request::ServiceMethod);
    r.Field("Seq", &Request::Seq);
  }
};

template <>
struct RecordTraits<Response> {
  static constexpr std::string_view kName = "Response";
  static constexpr std::string_view kQualifiedName = "rpc.Response";
  static void Describe(RecordBuilder<Response>& r) {
    r.Field("ServiceMethod", &Response::ServiceMethod);
    r.Field("Seq", &Response::Seq);
    r.Field("Error", &Response::Error);
  }
};

template <>
struct RecordTraits<EmptyRecord> {
  static constexpr std::string_view kName = "";
  static constexpr std::string_view kQualifiedName = "struct {}";
};

}  // namespace agent::rpc
