/*
 * Decodes self-describing values from a BufferedReader into agent records described by RecordInfo.
 * A value spans one or more length-prefixed messages. A negative type id brings a type definition,
 * kept in types_ for the decoder's life, and a non-negative id starts the value itself. Decode
 * matches the wire record against the local record once and caches the resulting Plan per pair. It
 * then walks fields by delta-encoded numbers, filling matched fields and skipping the rest by wire
 * type. Discard skips a value with no local type. The first failure is kept in error_ and each
 * step returns false to unwind.
 */
#include "agent/rpc/decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/rpc/wire_format.h"

namespace agent::rpc {
namespace {

// A type as the peer defined it.
struct WireType {
  // kNone marks a definition not yet read; every definition kind beyond the first four is read as
  // kSelfEncoded.
  enum class Kind : uint8_t { kNone, kArray, kList, kRecord, kMap, kSelfEncoded };
  struct Field {
    std::string name;
    int64_t id = 0;
  };
  Kind kind = Kind::kNone;
  std::string name;
  // elem and key hold type ids of the element and key types; len is an array's declared length.
  int64_t elem = 0;
  int64_t key = 0;
  int64_t len = 0;
  std::vector<Field> fields;
};

// The definition records themselves (ids 16 to 24), known to both sides.
const std::array<WireType, 9>& builtinTypes() {
  using K = WireType::Kind;
  // Built once on first use. lookup indexes the array by id minus kTypeDefinition, so the entries
  // must stay in id order from 16 to 24.
  static const std::array<WireType, 9> types = [] {
    auto record = [](std::string name, std::vector<WireType::Field> fields) {
      WireType w;
      w.kind = K::kRecord;
      w.name = std::move(name);
      w.fields = std::move(fields);
      return w;
    };
    // The one non-record built-in: a list whose elements are FieldEntry records.
    WireType fieldList;
    fieldList.kind = K::kList;
    fieldList.name = "[]FieldEntry";
    fieldList.elem = type_id::kFieldEntry;
    return std::array<WireType, 9>{
        record("TypeDefinition", {{"ArrayT", 17}, {"SliceT", 19}, {"StructT", 20}, {"MapT", 23},
                                  {"GobEncoderT", 24}, {"BinaryMarshalerT", 24}, {"TextMarshalerT", 24}}),
        record("ArrayType", {{"CommonType", 18}, {"Elem", 2}, {"Len", 2}}),
        record("TypeHeader", {{"Name", 6}, {"Id", 2}}),
        record("ListType", {{"CommonType", 18}, {"Elem", 2}}),
        record("RecordType", {{"CommonType", 18}, {"Field", 22}}),
        record("FieldEntry", {{"Name", 6}, {"Id", 2}}),
        fieldList,
        record("MapType", {{"CommonType", 18}, {"Key", 2}, {"Elem", 2}}),
        record("SelfEncodedType", {{"CommonType", 18}}),
    };
  }();
  return types;
}

// Basic ids are predefined scalar types with no WireType entry; they are handled by id alone.
bool isBasic(int64_t id) { return id >= type_id::kBool && id <= type_id::kInterface; }

// How one (agent record, wire record) pair is read.
struct Plan {
  struct Step {
    int local = -1;              // the agent's field, or -1 to skip
    int64_t wireType = 0;
    const Plan* nested = nullptr;  // for a nested record
  };
  const RecordInfo* local = nullptr;
  const WireType* wire = nullptr;
  // Plans hold raw pointers into types_ and plans_. Their entries are only ever added, never
  // erased, so the pointers stay valid for the decoder's life.
  std::vector<Step> steps;  // by wire field number
};

// A growable byte buffer that does not zero what it reserves.
class MessageBuffer {
 public:
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t capacity() const { return cap_; }
  // The new block is uninitialised apart from the first `keep` bytes copied over, which must fit
  // both the old and the new capacity.
  void Grow(size_t newCap, size_t keep) {
    auto fresh = std::make_unique_for_overwrite<uint8_t[]>(newCap);
    if (keep != 0) std::memcpy(fresh.get(), data_.get(), keep);
    data_ = std::move(fresh);
    cap_ = newCap;
  }
  void Release() {
    data_.reset();
    cap_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0;
};

constexpr size_t kFirstBuffer = 4096;
// After a value, a message buffer larger than 1 MiB is released so that one large message does not
// keep its memory.
constexpr size_t kKeepBuffer = size_t{1} << 20;

std::string gob(std::string_view text) { return std::string(kGobPrefix) + std::string(text); }

}  // namespace

class Decoder::Impl {
 public:
  explicit Impl(BufferedReader& in) : in_(in) {}

  Status Decode(const RecordInfo& type, void* value) {
    // Clearing error_ lets the next value decode after a failed one. Definitions and plans persist
    // across calls.
    error_.reset();
    // Any unread bytes of the previous message are dropped; each value starts with a fresh
    // message.
    startValue();
    int64_t id = 0;
    if (typeSequence(false, id)) {
      const Plan* plan = compile(type, id);
      // A null plan means compile has already recorded the failure in error_.
      if (plan != nullptr) decodeRecord(*plan, value, 0);
    }
    return finish();
  }

  Status Discard() {
    error_.reset();
    startValue();
    int64_t id = 0;
    // A record value is skipped field by field. Any other value must be preceded by a zero delta
    // before its bytes can be skipped.
    if (typeSequence(false, id)) {
      const WireType* w = lookup(id);
      if (w != nullptr && w->kind == WireType::Kind::kRecord) {
        skipRecord(*w, 0);
      } else {
        uint64_t delta = 0;
        if (readUint(delta)) {
          if (delta != 0) {
            fail(gob("corrupted data: non-zero delta for a single value"));
          } else {
            skipValue(id, 0);
          }
        }
      }
    }
    return finish();
  }

  size_t Capacity() const { return msg_.capacity(); }

 private:
  // ---- failures ----
  bool fail(std::string text) {
    // Only the first failure is kept; later ones just return false so callers unwind.
    if (!error_) error_ = Error(std::move(text));
    return false;
  }
  Status finish() {
    // Example: after a 2 MiB message the buffer is freed, and the next message starts again at
    // 4096 bytes.
    if (msg_.capacity() > kKeepBuffer) {
      msg_.Release();
      size_ = pos_ = 0;
    }
    if (error_) return std::unexpected(*error_);
    return {};
  }
  size_t left() const { return size_ - pos_; }
  bool tooLong(uint64_t n) {
    return fail(gob("announced length " + std::to_string(n) + " exceeds the " + std::to_string(left()) +
                    " bytes left in the message"));
  }

  // ---- messages ----
  void startValue() { size_ = pos_ = 0; }

  // Reads one whole message into the buffer. `first`: an end of stream before it is "EOF".
  bool readMessage(bool first) {
    size_ = pos_ = 0;
    Result<std::optional<uint8_t>> b = in_.ReadByte();
    if (!b) return fail(b.error().text);
    if (!*b) return fail(first ? "EOF" : "unexpected EOF");
    uint64_t length = **b;
    // A first byte of 0x80 or more gives 256 minus its value as the count of big-endian length
    // bytes that follow. For example, 0xFE 0x01 0x00 gives 2 bytes and length 256; more than 8
    // bytes is out of range.
    if (length >= 0x80) {
      int n = 256 - static_cast<int>(length);
      if (n > 8) return fail(gob("encoded unsigned integer out of range"));
      length = 0;
      for (int i = 0; i < n; ++i) {
        Result<std::optional<uint8_t>> c = in_.ReadByte();
        if (!c) return fail(c.error().text);
        if (!*c) return fail("unexpected EOF");
        length = (length << 8) | **c;
      }
    }
    if (length >= kMaxMessageLength) return fail("invalid message length");
    // The buffer grows only as bytes arrive, so a false length reserves nothing large.
    while (size_ < length) {
      if (size_ == msg_.capacity()) {
        // Capacity doubles from 4096, capped at the length. A 10000-byte message grows 4096, then
        // 8192, then 10000.
        size_t want = std::max(kFirstBuffer, msg_.capacity() * 2);
        msg_.Grow(static_cast<size_t>(std::min<uint64_t>(length, want)), size_);
      }
      // The read is bounded by the missing bytes so it never takes bytes of the next message.
      size_t room = static_cast<size_t>(std::min<uint64_t>(msg_.capacity() - size_, length - size_));
      Result<size_t> got = in_.Read(std::span<uint8_t>(msg_.data() + size_, room));
      if (!got) return fail(got.error().text);
      if (*got == 0) return fail("unexpected EOF");
      size_ += *got;
    }
    return true;
  }

  // ---- numbers inside the message ----
  bool readUint(uint64_t& v) {
    // Same encoding as the message length, but read from the buffered message; running out of
    // bytes there is "EOF".
    if (pos_ == size_) return fail("EOF");
    uint8_t b = msg_.data()[pos_++];
    if (b < 0x80) {
      v = b;
      return true;
    }
    int n = 256 - static_cast<int>(b);
    if (n > 8) return fail(gob("encoded unsigned integer out of range"));
    // All n value bytes must be in the message before any is consumed.
    if (left() < static_cast<size_t>(n)) return tooLong(static_cast<uint64_t>(n));
    v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | msg_.data()[pos_++];
    return true;
  }
  bool readInt(int64_t& v) {
    uint64_t u = 0;
    if (!readUint(u)) return false;
    v = UnZigZag(u);
    return true;
  }
  // A length followed by that many bytes; returns where they start.
  bool readSized(const uint8_t*& at, size_t& n) {
    uint64_t len = 0;
    if (!readUint(len)) return false;
    if (len > left()) return tooLong(len);
    at = msg_.data() + pos_;
    n = static_cast<size_t>(len);
    pos_ += n;
    return true;
  }
  bool readText(std::string& s) {
    const uint8_t* at = nullptr;
    size_t n = 0;
    if (!readSized(at, n)) return false;
    s.assign(reinterpret_cast<const char*>(at), n);
    return true;
  }
  // An element count, which cannot exceed the bytes left: every element takes at least one.
  bool readCount(uint64_t& n) {
    if (!readUint(n)) return false;
    if (n > left()) {
      return fail(gob("element count " + std::to_string(n) + " exceeds the " + std::to_string(left()) +
                      " bytes left in the message"));
    }
    return true;
  }

  // Walks the fields of a record of `count` fields: reads each delta and calls field(number).
  // A delta of 0 or the end of the message ends the record.
  template <class F>
  bool forEachField(size_t count, F&& field) {
    // number starts at -1 so a first delta of 1 selects field 0.
    int64_t number = -1;
    while (pos_ < size_) {
      uint64_t delta = 0;
      if (!readUint(delta)) return false;
      if (delta == 0) break;
      // A delta may reach the last field and no further. Example: count 3, number 0 allows at most
      // delta 2; a delta of 3 fails.
      if (delta > static_cast<uint64_t>(static_cast<int64_t>(count) - 1 - number)) {
        return fail(gob("bad data: field numbers out of bounds"));
      }
      number += static_cast<int64_t>(delta);
      if (!field(static_cast<size_t>(number))) return false;
    }
    return true;
  }

  // ---- definitions ----
  // Reads definitions until a type id of a value; in an interface value, a count may follow a
  // definition and is skipped.
  bool typeSequence(bool inInterface, int64_t& id) {
    // Only a stream that ends before the first message is a clean "EOF"; a later end is
    // "unexpected EOF".
    bool first = true;
    for (;;) {
      // A new message is read only once the current one is fully consumed.
      if (pos_ == size_ && !readMessage(first)) return false;
      int64_t v = 0;
      if (!readInt(v)) return false;
      if (v >= 0) {
        id = v;
        return true;
      }
      // The minimum int64 cannot be negated into an id.
      if (v == std::numeric_limits<int64_t>::min()) return fail(gob("unknown type id or corrupted data"));
      if (!define(-v)) return false;
      // A definition normally fills its message. Inside an interface value a count may follow; it
      // is read and ignored.
      if (pos_ < size_) {
        if (!inInterface) return fail("extra data in buffer");
        uint64_t count = 0;
        if (!readUint(count)) return false;
      }
      first = false;
    }
  }

  bool define(int64_t id) {
    // Ids below kFirstDefined are reserved, and a definition may not replace an earlier one; both
    // get the same failure.
    if (id < type_id::kFirstDefined || types_.contains(id)) return fail(gob("duplicate type received"));
    auto w = std::make_unique<WireType>();
    if (!readTypeDefinition(*w)) return false;
    // An entry is stored only after the whole definition was read, so a failed definition leaves
    // no entry.
    types_.emplace(id, std::move(w));
    return true;
  }

  bool readHeader(WireType& w) {
    return forEachField(2, [&](size_t f) {
      int64_t ignoredId = 0;  // the message's own id is what counts
      return f == 0 ? readText(w.name) : readInt(ignoredId);
    });
  }

  bool readTypeDefinition(WireType& result) {
    // The seven field numbers are those of the built-in TypeDefinition record: 0 array, 1 list, 2
    // record, 3 map, and 4 to 6 self-encoded.
    return forEachField(7, [&](size_t kind) {
      // Exactly one kind is expected; should a peer send more, the first one counts.
      WireType extra;
      WireType& w = result.kind == WireType::Kind::kNone ? result : extra;
      switch (kind) {
        case 0:
          w.kind = WireType::Kind::kArray;
          return forEachField(3, [&](size_t f) {
            return f == 0 ? readHeader(w) : readInt(f == 1 ? w.elem : w.len);
          });
        case 1:
          w.kind = WireType::Kind::kList;
          return forEachField(2, [&](size_t f) { return f == 0 ? readHeader(w) : readInt(w.elem); });
        case 2:
          w.kind = WireType::Kind::kRecord;
          return forEachField(2, [&](size_t f) { return f == 0 ? readHeader(w) : readFieldList(w); });
        case 3:
          w.kind = WireType::Kind::kMap;
          return forEachField(3, [&](size_t f) {
            return f == 0 ? readHeader(w) : readInt(f == 1 ? w.key : w.elem);
          });
        default:
          w.kind = WireType::Kind::kSelfEncoded;
          return forEachField(1, [&](size_t) { return readHeader(w); });
      }
    });
  }

  bool readFieldList(WireType& w) {
    uint64_t n = 0;
    // readCount bounds n by the bytes left, so reserve never allocates beyond what the message can
    // hold.
    if (!readCount(n)) return false;
    w.fields.clear();
    w.fields.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
      WireType::Field& field = w.fields.emplace_back();
      bool ok = forEachField(2, [&](size_t f) { return f == 0 ? readText(field.name) : readInt(field.id); });
      if (!ok) return false;
    }
    return true;
  }

  const WireType* lookup(int64_t id) const {
    // Built-in ids are answered from the fixed table; other ids come from types_.
    if (id >= type_id::kTypeDefinition && id <= type_id::kSelfEncodedType) {
      return &builtinTypes()[static_cast<size_t>(id - type_id::kTypeDefinition)];
    }
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : it->second.get();
  }

  // ---- matching ----
  const Plan* compile(const RecordInfo& local, int64_t wireId) {
    // Plans are keyed by the identity of the RecordInfo together with the wire id.
    auto key = std::make_pair(&local, wireId);
    if (auto it = plans_.find(key); it != plans_.end()) return it->second.get();
    if (auto it = failedPlans_.find(key); it != failedPlans_.end()) {
      // The stored text of an earlier failure is reported again without rebuilding the plan.
      fail(it->second);
      return nullptr;
    }
    auto plan = std::make_unique<Plan>();
    if (!buildPlan(local, wireId, *plan)) {
      // The definitions a plan depends on never change, so neither does its failure; keeping
      // it spares a hostile peer's repeated values the cost of matching again.
      failedPlans_.emplace(key, error_->text);
      return nullptr;
    }
    return plans_.emplace(key, std::move(plan)).first->second.get();
  }

  bool buildPlan(const RecordInfo& local, int64_t wireId, Plan& plan) {
    // A basic id, or a definition that is not a record, cannot fill a local record. An unknown
    // non-basic id is reported as corrupted data.
    const WireType* wire = isBasic(wireId) ? nullptr : lookup(wireId);
    if (!isBasic(wireId) && wire == nullptr) return fail(gob("unknown type id or corrupted data"));
    if (wire == nullptr || wire->kind != WireType::Kind::kRecord) {
      return fail(gob("type mismatch in decoder: want struct type " + local.qualifiedName + "; got non-struct"));
    }
    plan.local = &local;
    plan.wire = wire;
    plan.steps.resize(wire->fields.size());
    size_t matched = 0;
    for (size_t i = 0; i < wire->fields.size(); ++i) {
      const WireType::Field& wf = wire->fields[i];
      if (wf.name.empty()) return fail(gob("empty name for remote field of type " + wire->name));
      Plan::Step& step = plan.steps[i];
      step.wireType = wf.id;
      // Fields are matched by name. A wire field with no local field keeps local at -1 and is
      // skipped when decoding.
      auto lf = std::find_if(local.fields.begin(), local.fields.end(),
                             [&](const FieldInfo& f) { return f.name == wf.name; });
      if (lf == local.fields.end()) continue;
      bool agrees = false;
      // A scalar field must carry exactly the matching basic id. A nested record compiles its own
      // plan, which is cached under its own key.
      switch (lf->kind) {
        case FieldKind::kBool: agrees = wf.id == type_id::kBool; break;
        case FieldKind::kInt: agrees = wf.id == type_id::kInt; break;
        case FieldKind::kUint: agrees = wf.id == type_id::kUint; break;
        case FieldKind::kText: agrees = wf.id == type_id::kText; break;
        case FieldKind::kBytes: agrees = wf.id == type_id::kBytes; break;
        case FieldKind::kInterface: agrees = wf.id == type_id::kInterface; break;
        case FieldKind::kRecord:
          step.nested = compile(*lf->record, wf.id);
          if (step.nested == nullptr) return false;
          agrees = true;
          break;
      }
      if (!agrees) {
        return fail(gob("wrong type (" + lf->typeName + ") for received field " + wire->name + "." + wf.name));
      }
      step.local = static_cast<int>(lf - local.fields.begin());
      ++matched;
    }
    // When both sides have fields but none match, the types are taken as unrelated; an empty
    // record on either side is accepted.
    if (!local.fields.empty() && !wire->fields.empty() && matched == 0) {
      return fail(gob("type mismatch: no fields matched compiling decoder for " + local.name));
    }
    return true;
  }

  // ---- values ----
  bool deeper(int depth) {
    // Limits recursion through nested records, lists and maps to kMaxNesting levels.
    if (depth > kMaxNesting) {
      return fail(gob("values nested more than " + std::to_string(kMaxNesting) + " levels deep"));
    }
    return true;
  }

  bool decodeRecord(const Plan& plan, void* value, int depth) {
    if (!deeper(depth)) return false;
    // Each wire field present in the message is either decoded into its matched local field or
    // skipped by its wire type.
    return forEachField(plan.steps.size(), [&](size_t number) {
      const Plan::Step& step = plan.steps[number];
      if (step.local < 0) return skipValue(step.wireType, depth + 1);
      return decodeField(plan.local->fields[static_cast<size_t>(step.local)], step, value, depth);
    });
  }

  bool decodeField(const FieldInfo& f, const Plan::Step& step, void* record, int depth) {
    const FieldAccess& a = *f.access;
    auto outOfRange = [&] { return fail(gob("value for \"" + f.name + "\" out of range")); };
    switch (f.kind) {
      case FieldKind::kBool: {
        uint64_t u = 0;
        if (!readUint(u)) return false;
        *static_cast<bool*>(a.Address(record)) = u != 0;
        return true;
      }
      case FieldKind::kInt: {
        int64_t v = 0;
        if (!readInt(v)) return false;
        // A false result from the setter is reported as out of range for the field.
        return a.SetSigned(record, v) || outOfRange();
      }
      case FieldKind::kUint: {
        uint64_t u = 0;
        if (!readUint(u)) return false;
        return a.SetUnsigned(record, u) || outOfRange();
      }
      case FieldKind::kText:
        return readText(*static_cast<std::string*>(a.Address(record)));
      case FieldKind::kBytes: {
        const uint8_t* at = nullptr;
        size_t n = 0;
        if (!readSized(at, n)) return false;
        if (f.bytesInString) {
          static_cast<std::string*>(a.Address(record))->assign(reinterpret_cast<const char*>(at), n);
        } else {
          static_cast<std::vector<uint8_t>*>(a.Address(record))->assign(at, at + n);
        }
        return true;
      }
      case FieldKind::kInterface: {
        std::string name;
        if (!readText(name)) return false;
        // An empty name is an empty interface with nothing after it. The agent's interface fields
        // hold no other value, so any named type fails.
        if (name.empty()) return true;
        return fail(gob("interface value of type \"" + name + "\" cannot be held by field " + f.name));
      }
      case FieldKind::kRecord:
        return decodeRecord(*step.nested, a.Address(record), depth + 1);
    }
    return false;
  }

  bool skipBytes() {
    const uint8_t* at = nullptr;
    size_t n = 0;
    return readSized(at, n);
  }

  bool skipValue(int64_t id, int depth) {
    if (!deeper(depth)) return false;
    uint64_t u = 0;
    switch (id) {
      // Bool, int, uint and float each take one encoded number, complex takes two, and bytes and
      // text take a length and that many bytes.
      case type_id::kBool:
      case type_id::kInt:
      case type_id::kUint:
      case type_id::kFloat:
        return readUint(u);
      case type_id::kBytes:
      case type_id::kText:
        return skipBytes();
      case type_id::kComplex:
        return readUint(u) && readUint(u);
      case type_id::kInterface:
        return skipInterface();
      default:
        break;
    }
    const WireType* w = lookup(id);
    if (w == nullptr) return fail(gob("unknown type id or corrupted data"));
    uint64_t n = 0;
    switch (w->kind) {
      case WireType::Kind::kRecord:
        return skipRecord(*w, depth);
      case WireType::Kind::kArray:
      case WireType::Kind::kList:
        if (!readCount(n)) return false;
        // An array's count must equal the length in its definition; a negative declared length
        // never matches.
        if (w->kind == WireType::Kind::kArray && (w->len < 0 || n != static_cast<uint64_t>(w->len))) {
          return fail(gob("array length " + std::to_string(n) + " does not match its type's length " +
                          std::to_string(w->len)));
        }
        for (uint64_t i = 0; i < n; ++i) {
          if (!skipValue(w->elem, depth + 1)) return false;
        }
        return true;
      case WireType::Kind::kMap:
        if (!readCount(n)) return false;
        for (uint64_t i = 0; i < n; ++i) {
          if (!skipValue(w->key, depth + 1) || !skipValue(w->elem, depth + 1)) return false;
        }
        return true;
      // A self-encoded value is a length-prefixed run of bytes.
      case WireType::Kind::kSelfEncoded:
        return skipBytes();
      // A kNone entry falls through to the failure below.
      case WireType::Kind::kNone:
        break;
    }
    return fail(gob("unknown type id or corrupted data"));
  }

  bool skipRecord(const WireType& w, int depth) {
    if (!deeper(depth)) return false;
    return forEachField(w.fields.size(), [&](size_t number) { return skipValue(w.fields[number].id, depth + 1); });
  }

  // The name of the value's type, definitions it brings, its type id, a byte count and the
  // value, which is dropped by that count.
  bool skipInterface() {
    std::string name;
    if (!readText(name)) return false;
    // An empty name is a nil interface; no definitions, id or bytes follow.
    if (name.empty()) return true;
    int64_t id = 0;
    // Definitions inside an interface value may be followed by a count, hence inInterface set to
    // true.
    if (!typeSequence(true, id)) return false;
    return skipBytes();
  }

  BufferedReader& in_;
  MessageBuffer msg_;
  size_t size_ = 0;  // bytes of the current message in msg_
  size_t pos_ = 0;   // next byte to read
  std::optional<Error> error_;
  // Definitions persist across values, so a later value may use a type defined in an earlier one.
  std::unordered_map<int64_t, std::unique_ptr<WireType>> types_;
  std::map<std::pair<const RecordInfo*, int64_t>, std::unique_ptr<Plan>> plans_;
  // Failure texts are cached per key alongside successful plans; a key appears in one map or the
  // other.
  std::map<std::pair<const RecordInfo*, int64_t>, std::string> failedPlans_;
};

// Impl keeps the buffer, definitions and plans out of the public header.
Decoder::Decoder(BufferedReader& in) : impl_(std::make_unique<Impl>(in)) {}
Decoder::~Decoder() = default;

Status Decoder::DecodeRecord(const RecordInfo& type, void* value) { return impl_->Decode(type, value); }
Status Decoder::Discard() { return impl_->Discard(); }
size_t Decoder::MessageBufferCapacity() const { return impl_->Capacity(); }

}  // namespace agent::rpc
