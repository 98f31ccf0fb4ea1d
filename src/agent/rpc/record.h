// How the RPC value encoding sees a C++ record: its name on the wire, its fields in order, each
// field's kind and where it lives in the record. The description is non-intrusive: the record
// stays a plain struct and a specialisation of RecordTraits, written next to it, describes it.
//
// Describing a record that lives outside rpc/ (for example in the methods unit):
//
//   struct AgtSpecInfo { std::string AgtPort; };
//   struct AgtCisInfo { AgtSpecInfo Asi; };
//   struct RPCResp {
//     bool Err = false;
//     ErrorCodeT HttpErrorCode;             // std::string or a class derived from it: text
//     agent::rpc::NilInterface HttpOrigErr; // an interface field that is never set
//     std::string HttpErrorMessage;
//     int64_t HttpRespCode = 0;
//     std::string JsonBytes;                // a byte string kept in a std::string
//   };
//
//   template <> struct agent::rpc::RecordTraits<AgtSpecInfo> {
//     static constexpr std::string_view kName = "AgtSpecInfo";
//     static void Describe(RecordBuilder<AgtSpecInfo>& r) { r.Field("AgtPort", &AgtSpecInfo::AgtPort); }
//   };
//   template <> struct agent::rpc::RecordTraits<AgtCisInfo> {
//     static constexpr std::string_view kName = "AgtCisInfo";
//     static constexpr std::string_view kQualifiedName = "handler.AgtCisInfo";  // optional
//     static void Describe(RecordBuilder<AgtCisInfo>& r) { r.Field("Asi", &AgtCisInfo::Asi); }
//   };
//   template <> struct agent::rpc::RecordTraits<RPCResp> {
//     static constexpr std::string_view kName = "RPCResp";
//     static void Describe(RecordBuilder<RPCResp>& r) {
//       r.Field("Err", &RPCResp::Err);
//       r.Field("HttpErrorCode", &RPCResp::HttpErrorCode, "handler.ErrorCodeT");
//       r.Field("HttpOrigErr", &RPCResp::HttpOrigErr);
//       r.Field("HttpErrorMessage", &RPCResp::HttpErrorMessage);
//       r.Field("HttpRespCode", &RPCResp::HttpRespCode);
//       r.Bytes("JsonBytes", &RPCResp::JsonBytes);
//     }
//   };
//
// The specialisation must be visible wherever the record is encoded, decoded or registered as
// a method's argument or reply. Field kinds follow from the member's type:
//   bool -> boolean; signed integers of any width -> signed integer; unsigned -> unsigned;
//   std::string (or derived) -> text; std::vector<uint8_t> -> byte string;
//   NilInterface -> interface; a type with its own RecordTraits -> nested record.
// Bytes(...) marks a std::string member as a byte string. Fields are described in declaration
// order, which is the order on the wire. Records must be default-constructible; the default
// value is the zero record (false, 0, empty).
//
// The optional third argument of Field/Bytes names the field's type in decoding failure texts;
// by default "bool", "int64", "uint32", "string", "[]uint8", "error" or the nested record's
// qualified name.
//
// Describe<T>() builds the description once per process; it is safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace agent::rpc {

// A field that the agent never sets and only ever sends empty (RPCResp.HttpOrigErr).
struct NilInterface {
  friend bool operator==(NilInterface, NilInterface) = default;
};

enum class FieldKind : uint8_t { kBool, kInt, kUint, kText, kBytes, kRecord, kInterface };

class RecordInfo;

// Type-erased access to one field of a record. Address() points at the storage: bool,
// std::string (text, and bytes kept in a string), std::vector<uint8_t>, or the nested record.
class FieldAccess {
 public:
  virtual ~FieldAccess() = default;
  virtual void* Address(void* record) const = 0;
  virtual const void* Address(const void* record) const = 0;
  virtual int64_t GetSigned(const void*) const { return 0; }
  virtual uint64_t GetUnsigned(const void*) const { return 0; }
  // False when the value does not fit the field.
  virtual bool SetSigned(void*, int64_t) const { return false; }
  virtual bool SetUnsigned(void*, uint64_t) const { return false; }
};

struct FieldInfo {
  std::string name;
  FieldKind kind = FieldKind::kBool;
  std::string typeName;                 // in failure texts
  const RecordInfo* record = nullptr;   // kRecord: the nested record's description
  bool bytesInString = false;           // kBytes: std::string storage instead of std::vector<uint8_t>
  std::unique_ptr<const FieldAccess> access;
};

// The description of one record type. Its address identifies the type.
class RecordInfo {
 public:
  RecordInfo() = default;
  RecordInfo(const RecordInfo&) = delete;
  RecordInfo& operator=(const RecordInfo&) = delete;

  std::string name;           // on the wire; empty for an unnamed record
  std::string qualifiedName;  // in failure texts
  std::vector<FieldInfo> fields;
};

template <class R>
struct RecordTraits;  // specialise for each record

template <class R>
concept DescribedRecord = requires {
  { RecordTraits<R>::kName } -> std::convertible_to<std::string_view>;
} && std::default_initializable<R>;

template <DescribedRecord R>
const RecordInfo& Describe();

namespace detail {

template <class R, class M, class S>
class MemberAccess final : public FieldAccess {
 public:
  explicit MemberAccess(M R::*m) : m_(m) {}
  void* Address(void* r) const override { return static_cast<S*>(&(static_cast<R*>(r)->*m_)); }
  const void* Address(const void* r) const override {
    return static_cast<const S*>(&(static_cast<const R*>(r)->*m_));
  }
  int64_t GetSigned(const void* r) const override {
    if constexpr (std::is_integral_v<M>) return static_cast<int64_t>(static_cast<const R*>(r)->*m_);
    return 0;
  }
  uint64_t GetUnsigned(const void* r) const override {
    if constexpr (std::is_integral_v<M>) return static_cast<uint64_t>(static_cast<const R*>(r)->*m_);
    return 0;
  }
  bool SetSigned(void* r, int64_t v) const override {
    if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
      if (v < std::numeric_limits<M>::min() || v > std::numeric_limits<M>::max()) return false;
      static_cast<R*>(r)->*m_ = static_cast<M>(v);
      return true;
    }
    return false;
  }
  bool SetUnsigned(void* r, uint64_t v) const override {
    if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
      if (v > std::numeric_limits<M>::max()) return false;
      static_cast<R*>(r)->*m_ = static_cast<M>(v);
      return true;
    }
    return false;
  }

 private:
  M R::*m_;
};

template <class M>
std::string IntegerTypeName() {
  std::string n = std::is_signed_v<M> ? "int" : "uint";
  return n + std::to_string(sizeof(M) * 8);
}

}  // namespace detail

template <class R>
class RecordBuilder {
 public:
  explicit RecordBuilder(RecordInfo& info) : info_(info) {}

  template <class M>
  void Field(std::string_view name, M R::*member, std::string_view typeName = {}) {
    FieldInfo f;
    f.name = std::string(name);
    if constexpr (std::same_as<M, bool>) {
      Set<M, bool>(f, FieldKind::kBool, member, typeName, "bool");
    } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
      Set<M, M>(f, FieldKind::kInt, member, typeName, detail::IntegerTypeName<M>());
    } else if constexpr (std::is_integral_v<M>) {
      Set<M, M>(f, FieldKind::kUint, member, typeName, detail::IntegerTypeName<M>());
    } else if constexpr (std::derived_from<M, std::string>) {
      Set<M, std::string>(f, FieldKind::kText, member, typeName, "string");
    } else if constexpr (std::same_as<M, std::vector<uint8_t>>) {
      Set<M, M>(f, FieldKind::kBytes, member, typeName, "[]uint8");
    } else if constexpr (std::same_as<M, NilInterface>) {
      Set<M, M>(f, FieldKind::kInterface, member, typeName, "error");
    } else if constexpr (DescribedRecord<M>) {
      f.record = &Describe<M>();
      Set<M, M>(f, FieldKind::kRecord, member, typeName, f.record->qualifiedName);
    } else {
      static_assert(sizeof(M) == 0, "field type not supported by the RPC encoding");
    }
    info_.fields.push_back(std::move(f));
  }

  // A byte string kept in a std::string (or a class derived from it) or a std::vector<uint8_t>.
  template <class M>
  void Bytes(std::string_view name, M R::*member, std::string_view typeName = {}) {
    FieldInfo f;
    f.name = std::string(name);
    if constexpr (std::derived_from<M, std::string>) {
      f.bytesInString = true;
      Set<M, std::string>(f, FieldKind::kBytes, member, typeName, "[]uint8");
    } else if constexpr (std::same_as<M, std::vector<uint8_t>>) {
      Set<M, M>(f, FieldKind::kBytes, member, typeName, "[]uint8");
    } else {
      static_assert(sizeof(M) == 0, "a byte string is a std::string or a std::vector<uint8_t>");
    }
    info_.fields.push_back(std::move(f));
  }

 private:
  template <class M, class S>
  static void Set(FieldInfo& f, FieldKind kind, M R::*member, std::string_view typeName,
                  std::string defaultName) {
    f.kind = kind;
    f.typeName = typeName.empty() ? std::move(defaultName) : std::string(typeName);
    f.access = std::make_unique<detail::MemberAccess<R, M, S>>(member);
  }

  RecordInfo& info_;
};

namespace detail {

template <class R>
std::string_view QualifiedName() {
  if constexpr (requires { RecordTraits<R>::kQualifiedName; }) {
    return RecordTraits<R>::kQualifiedName;
  } else {
    return RecordTraits<R>::kName;
  }
}

template <class R>
void BuildRecordInfo(RecordInfo& info) {
  info.name = std::string(RecordTraits<R>::kName);
  info.qualifiedName = std::string(QualifiedName<R>());
  RecordBuilder<R> builder(info);
  if constexpr (requires(RecordBuilder<R>& b) { RecordTraits<R>::Describe(b); }) {
    RecordTraits<R>::Describe(builder);
  }
}

}  // namespace detail

template <DescribedRecord R>
const RecordInfo& Describe() {
  // Never destroyed: type tables and connections refer to it until the process ends.
  static const RecordInfo* const info = [] {
    auto* i = new RecordInfo();
    detail::BuildRecordInfo<R>(*i);
    return i;
  }();
  return *info;
}

}  // namespace agent::rpc
