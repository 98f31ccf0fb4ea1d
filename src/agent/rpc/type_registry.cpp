/*
 * Gives record types their ids and builds each type's definition message once, caching it in the
 * type's Definition. assignIds numbers a type before the record types of its fields. collect lists
 * the definitions in that same depth-first order, each only once. DefinitionsFor runs both under
 * the lock and encodes only the messages still empty.
 */
#include "agent/rpc/type_registry.h"

#include <algorithm>

#include "agent/rpc/wire_format.h"

namespace agent::rpc {
namespace {

// Record fields never reach here, because they take their id from the table; kRecord falls through
// to 0.
int64_t basicId(FieldKind kind) {
  switch (kind) {
    case FieldKind::kBool: return type_id::kBool;
    case FieldKind::kInt: return type_id::kInt;
    case FieldKind::kUint: return type_id::kUint;
    case FieldKind::kText: return type_id::kText;
    case FieldKind::kBytes: return type_id::kBytes;
    case FieldKind::kInterface: return type_id::kInterface;
    case FieldKind::kRecord: break;
  }
  return 0;
}

// Field numbers of the definition records.
constexpr uint64_t kRecordTypeField = 2;  // of TypeDefinition

}  // namespace

TypeRegistry& TypeRegistry::Process() {
  static TypeRegistry* const registry = new TypeRegistry();  // never destroyed: used until exit
  return *registry;
}

std::optional<int64_t> TypeRegistry::IdOf(const RecordInfo& type) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(&type);
  if (it == table_.end()) return std::nullopt;
  return it->second->id;
}

void TypeRegistry::assignIds(const RecordInfo& type) {
  // A known type stops the recursion, which also ends cycles between records. In a fresh registry,
  // record A with a field of record B gives A 64 and B 65.
  if (table_.contains(&type)) return;
  auto def = std::make_unique<Definition>();
  def->type = &type;
  def->id = next_++;
  table_.emplace(&type, std::move(def));
  for (const FieldInfo& f : type.fields) {
    if (f.kind == FieldKind::kRecord) assignIds(*f.record);
  }
}

void TypeRegistry::collect(const RecordInfo& type, std::vector<Definition*>& out) const {
  Definition* def = table_.at(&type).get();
  // Keeps the first place a definition is met, so a type reached twice is sent once.
  if (std::find(out.begin(), out.end(), def) != out.end()) return;
  out.push_back(def);
  for (const FieldInfo& f : type.fields) {
    if (f.kind == FieldKind::kRecord) collect(*f.record, out);
  }
}

std::vector<const TypeRegistry::Definition*> TypeRegistry::DefinitionsFor(const RecordInfo& type) {
  std::lock_guard lock(mu_);
  assignIds(type);
  std::vector<Definition*> out;
  collect(type, out);
  for (Definition* d : out) {
    // A message once built is reused by every later call.
    if (!d->message.empty()) continue;
    std::string body;
    // The ids of nested records are known: assignIds gave them above.
    body.reserve(64);
    AppendInt(body, -d->id);
    // Field numbers go as deltas from the previous one, which starts at -1. Field 2 is therefore
    // written as 3, and field 0 as 1.
    AppendUint(body, kRecordTypeField + 1);
    AppendUint(body, 1);  // RecordType field 0: the header
    int64_t last = -1;
    if (!d->type->name.empty()) {
      AppendUint(body, 1);
      AppendText(body, d->type->name);
      last = 0;
    }
    // The id is field 1 of the header. Its delta is 1 after the name (field 0), or 2 when there is
    // no name.
    AppendUint(body, static_cast<uint64_t>(1 - last));
    AppendInt(body, d->id);
    body.push_back(0);  // end of header
    if (!d->type->fields.empty()) {
      AppendUint(body, 1);  // RecordType field 1: the field list
      AppendUint(body, d->type->fields.size());
      for (const FieldInfo& f : d->type->fields) {
        int64_t fieldId = f.kind == FieldKind::kRecord ? table_.at(f.record)->id : basicId(f.kind);
        int64_t flast = -1;
        if (!f.name.empty()) {
          AppendUint(body, 1);
          AppendText(body, f.name);
          flast = 0;
        }
        AppendUint(body, static_cast<uint64_t>(1 - flast));
        AppendInt(body, fieldId);
        body.push_back(0);
      }
    }
    body.push_back(0);  // end of RecordType
    body.push_back(0);  // end of TypeDefinition
    std::string message;
    // The length prefix counts only the body; a body of 20 bytes gets the single byte 20 in front.
    AppendUint(message, body.size());
    message += body;
    d->message = std::move(message);
  }
  return {out.begin(), out.end()};
}

}  // namespace agent::rpc
