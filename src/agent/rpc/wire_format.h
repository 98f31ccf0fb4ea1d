// The numbers of the RPC value encoding and its fixed type ids. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::rpc {

// Lengths of a message at or above this are refused by the writer and by the reader.
inline constexpr uint64_t kMaxMessageLength = uint64_t{1} << 33;
// Nesting of values deeper than this is refused instead of recursing further.
inline constexpr int kMaxNesting = 100;
// The prefix of the encoding's own failure texts, and the encoding's name in log lines.
inline constexpr std::string_view kGobPrefix = "gob: ";
inline constexpr std::string_view kEncodingName = "gob";

// Predefined type ids.
namespace type_id {
inline constexpr int64_t kBool = 1;
inline constexpr int64_t kInt = 2;
inline constexpr int64_t kUint = 3;
inline constexpr int64_t kFloat = 4;
inline constexpr int64_t kBytes = 5;
inline constexpr int64_t kText = 6;
inline constexpr int64_t kComplex = 7;
inline constexpr int64_t kInterface = 8;
inline constexpr int64_t kTypeDefinition = 16;
inline constexpr int64_t kArrayType = 17;
inline constexpr int64_t kTypeHeader = 18;
inline constexpr int64_t kListType = 19;
inline constexpr int64_t kRecordType = 20;
inline constexpr int64_t kFieldEntry = 21;
inline constexpr int64_t kFieldEntryList = 22;
inline constexpr int64_t kMapType = 23;
inline constexpr int64_t kSelfEncodedType = 24;
inline constexpr int64_t kFirstDefined = 64;
}  // namespace type_id

// Appends v as an unsigned number: one byte up to 127, else the negated byte count and the
// big-endian bytes without leading zeros.
inline void AppendUint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char buf[9];
  int n = 0;
  while (v != 0) {
    buf[8 - n] = static_cast<char>(v & 0xFF);
    v >>= 8;
    ++n;
  }
  buf[8 - n] = static_cast<char>(-n);
  out.append(buf + 8 - n, static_cast<size_t>(n) + 1);
}

inline uint64_t ZigZag(int64_t v) {
  return v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
}

inline int64_t UnZigZag(uint64_t u) {
  return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}

inline void AppendInt(std::string& out, int64_t v) { AppendUint(out, ZigZag(v)); }

inline void AppendText(std::string& out, std::string_view s) {
  AppendUint(out, s.size());
  out.append(s);
}

// Writes v as an unsigned number into the 9 bytes that end at `end`; returns its length.
inline int PutUintBefore(char* end, uint64_t v) {
  if (v < 0x80) {
    end[-1] = static_cast<char>(v);
    return 1;
  }
  int n = 0;
  while (v != 0) {
    end[-1 - n] = static_cast<char>(v & 0xFF);
    v >>= 8;
    ++n;
  }
  end[-1 - n] = static_cast<char>(-n);
  return n + 1;
}

}  // namespace agent::rpc
