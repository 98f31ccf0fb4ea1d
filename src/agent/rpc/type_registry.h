// The agent's own type ids for the RPC value encoding, and each type's definition message.
//
// Ids start at 64 and are given in the order in which types are first written; a record gets
// its id before the record types of its fields. Ids never change once given. One instance,
// Process(), serves every connection of the agent; tests make their own to control the ids.
// All members are safe for concurrent use; the table is guarded by one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/rpc/record.h"

namespace agent::rpc {

class TypeRegistry {
 public:
  struct Definition {
    const RecordInfo* type = nullptr;
    int64_t id = 0;
    std::string message;  // the whole definition message, length in front
  };

  TypeRegistry() = default;
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  // The process-wide table.
  static TypeRegistry& Process();

  // The definitions a value of `type` needs, in the order they are sent: the type itself, then
  // depth first and in field order the record types of its fields, each once. Gives ids to the
  // types that have none. The pointers stay valid for the registry's life.
  std::vector<const Definition*> DefinitionsFor(const RecordInfo& type);

  std::optional<int64_t> IdOf(const RecordInfo& type) const;

 private:
  void assignIds(const RecordInfo& type);              // requires mu_
  void collect(const RecordInfo& type, std::vector<Definition*>& out) const;  // requires mu_

  mutable std::mutex mu_;
  int64_t next_ = 64;                                                          // guarded by mu_
  std::unordered_map<const RecordInfo*, std::unique_ptr<Definition>> table_;  // guarded by mu_
};

}  // namespace agent::rpc
