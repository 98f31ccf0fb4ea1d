// Builds what a peer would send, message by message, for decoder and server tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/rpc/wire_format.h"
#include "rpc_test_support.h"

namespace rpc_test {

using agent::rpc::AppendInt;
using agent::rpc::AppendText;
using agent::rpc::AppendUint;

inline std::string Int(int64_t v) {
  std::string s;
  AppendInt(s, v);
  return s;
}
inline std::string Uint(uint64_t v) {
  std::string s;
  AppendUint(s, v);
  return s;
}
inline std::string Text(std::string_view t) {
  std::string s;
  AppendText(s, t);
  return s;
}

// The header of a definition: name (left out when empty) and id.
inline std::string Header(std::string_view name, int64_t id) {
  std::string s;
  if (!name.empty()) s += "\x01" + Text(name) + "\x01";
  else s += "\x02";
  return s + Int(id) + std::string(1, '\0');
}

// Definition messages of each kind.
inline std::string RecordDef(int64_t id, std::string_view name, const std::vector<std::pair<std::string, int64_t>>& fields) {
  std::string b = Int(-id) + "\x03\x01" + Header(name, id);
  if (!fields.empty()) {
    b += "\x01" + Uint(fields.size());
    for (const auto& [n, t] : fields) {
      if (!n.empty()) b += "\x01" + Text(n) + "\x01";
      else b += "\x02";
      b += Int(t) + std::string(1, '\0');
    }
  }
  return Msg(b + std::string(2, '\0'));
}
inline std::string ListDef(int64_t id, int64_t elem) {
  return Msg(Int(-id) + "\x02\x01" + Header("", id) + "\x01" + Int(elem) + std::string(2, '\0'));
}
inline std::string ArrayDef(int64_t id, int64_t elem, int64_t len) {
  return Msg(Int(-id) + "\x01\x01" + Header("", id) + "\x01" + Int(elem) + "\x01" + Int(len) + std::string(2, '\0'));
}
inline std::string MapDef(int64_t id, int64_t key, int64_t elem) {
  return Msg(Int(-id) + "\x04\x01" + Header("", id) + "\x01" + Int(key) + "\x01" + Int(elem) + std::string(2, '\0'));
}

// A value message of type `id` whose content is `body` (fields and end marker included).
inline std::string Value(int64_t id, std::string_view body) { return Msg(Int(id) + std::string(body)); }

// A peer's Request definition under id 65, as the core agent sends it.
inline std::string RequestDef(int64_t id = 65) {
  return RecordDef(id, "Request", {{"ServiceMethod", agent::rpc::type_id::kText}, {"Seq", agent::rpc::type_id::kUint}});
}
inline std::string RequestValue(std::string_view method, uint64_t seq, int64_t id = 65) {
  std::string b = "\x01" + Text(method);
  if (seq != 0) b += "\x01" + Uint(seq);
  return Value(id, b + std::string(1, '\0'));
}

}  // namespace rpc_test
