/*
 * Turns described records into length-prefixed value messages for one connection and direction.
 * Under its lock, EncodeRecord first appends the definition messages that the registry lists for
 * the type and that sent_ does not yet hold. It then builds the value message in scratch_: room
 * for the length, the type id, then the fields written by encodeRecord. The whole message goes to
 * the sink in one Append.
 */
#include "agent/rpc/encoder.h"

#include <string_view>
#include <vector>

namespace agent::rpc {
namespace {

// Room in front of every message for its length.
constexpr size_t kLengthRoom = 9;
// A connection keeps its message buffer between replies up to this size.
constexpr size_t kKeepScratch = size_t{4} << 20;

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A length-prefixed byte string, used for both text and byte-string fields.
void appendBytes(std::string& out, const void* data, size_t n) {
  AppendUint(out, n);
  if (out.capacity() - out.size() < n + 1) out.reserve(out.size() + n + 64);
  out.append(static_cast<const char*>(data), n);
}

// Writes only fields that differ from zero, each preceded by its index minus the index of the
// previously written field (starting from -1), and ends with a 0 byte. Example: with only fields 0
// and 2 set, the deltas are 1 and 2; with none set, the record is the single 0.
void encodeRecord(const RecordInfo& type, const void* value, std::string& out) {
  int64_t last = -1;
  const int64_t count = static_cast<int64_t>(type.fields.size());
  for (int64_t i = 0; i < count; ++i) {
    const FieldInfo& f = type.fields[static_cast<size_t>(i)];
    const FieldAccess& a = *f.access;
    auto delta = [&] {
      AppendUint(out, static_cast<uint64_t>(i - last));
      last = i;
    };
    switch (f.kind) {
      case FieldKind::kBool:
        if (*static_cast<const bool*>(a.Address(value))) {
          delta();
          AppendUint(out, 1);
        }
        break;
      case FieldKind::kInt:
        if (int64_t v = a.GetSigned(value); v != 0) {
          delta();
          AppendInt(out, v);
        }
        break;
      case FieldKind::kUint:
        if (uint64_t v = a.GetUnsigned(value); v != 0) {
          delta();
          AppendUint(out, v);
        }
        break;
      case FieldKind::kText: {
        const auto& s = *static_cast<const std::string*>(a.Address(value));
        if (!s.empty()) {
          delta();
          appendBytes(out, s.data(), s.size());
        }
        break;
      }
      case FieldKind::kBytes:
        if (f.bytesInString) {
          const auto& s = *static_cast<const std::string*>(a.Address(value));
          if (!s.empty()) {
            delta();
            appendBytes(out, s.data(), s.size());
          }
        } else {
          const auto& v = *static_cast<const std::vector<uint8_t>*>(a.Address(value));
          if (!v.empty()) {
            delta();
            appendBytes(out, v.data(), v.size());
          }
        }
        break;
      case FieldKind::kInterface:
        break;  // always empty, hence left out
      case FieldKind::kRecord:
        delta();  // a nested record is written even when all its fields are zero
        encodeRecord(*f.record, a.Address(value), out);
        break;
    }
  }
  out.push_back(0);
}

}  // namespace

Encoder::Encoder(TypeRegistry& registry, uint64_t maxMessageLength)
    : registry_(registry), maxMessageLength_(maxMessageLength) {}

Status Encoder::EncodeRecord(const RecordInfo& type, const void* value, ByteSink& out) {
  std::lock_guard lock(mu_);
  int64_t id = 0;
  // Id 0 means this type has no entry yet on this connection.
  for (const auto& [t, i] : sent_) {
    if (t == &type) id = i;
  }
  if (id == 0) {
    // Each definition enters sent_ as soon as its Append succeeds, so after a failed Append the
    // earlier ones still count as sent and are not repeated.
    for (const TypeRegistry::Definition* d : registry_.DefinitionsFor(type)) {
      bool known = false;
      for (const auto& s : sent_) known = known || s.first == d->type;
      if (known) continue;
      Status st = out.Append(asBytes(d->message));
      if (!st) return st;
      sent_.emplace_back(d->type, d->id);
      if (d->type == &type) id = d->id;
    }
  }

  scratch_.assign(kLengthRoom, '\0');
  AppendInt(scratch_, id);
  encodeRecord(type, value, scratch_);
  // The length counts the type id and the fields, not the room in front of them.
  const uint64_t length = scratch_.size() - kLengthRoom;
  Status st;
  // At the limit nothing of the value message reaches the sink, but definitions appended above
  // stay appended.
  if (length >= maxMessageLength_) {
    st = Fail(std::string(kGobPrefix) + "encoder: message too big");
  } else {
    // The length is written so that it ends where the message starts; the sink gets everything
    // from n bytes before that point.
    int n = PutUintBefore(scratch_.data() + kLengthRoom, length);
    st = out.Append(asBytes(std::string_view(scratch_).substr(kLengthRoom - static_cast<size_t>(n))));
  }
  if (scratch_.capacity() > kKeepScratch) {
    std::string().swap(scratch_);
  }
  return st;
}

}  // namespace agent::rpc
