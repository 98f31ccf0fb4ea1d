// A small JSON reader and writer with the rules the agent's peers expect of its JSON:
// - reading: exactly one value with only JSON whitespace around it; strings have their escapes decoded and bytes
//   that are not valid UTF-8 replaced by U+FFFD; numbers keep their text; objects keep every member in order
//   (duplicates included) so callers can apply "the last occurrence wins";
// - writing strings: the usual escapes, and besides <, >, & as \u003c, \u003e, \u0026, U+2028 and U+2029 as
//   \u2028 and \u2029, and each byte that is not part of valid UTF-8 as \ufffd.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/error.h"

namespace agent::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

struct Value {
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // decoded string, or the number's text as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

// Parses `text`; the failure texts read like "unexpected end of JSON input" or
// "invalid character 'x' looking for beginning of value".
Result<Value> Parse(std::string_view text);

// The name of a value's kind as a decoder reports it: "number", "string", "bool", "array", "object".
const char* KindName(Kind k);

// The last member whose key equals `key` without regard to ASCII letter case; nullptr when none.
const Value* Member(const Value& object, std::string_view key);

// Appends `s` as a JSON string, quotation marks included, with the escaping above.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Decodes a text field: a string or null (left empty). Anything else fails with
// "json: cannot unmarshal <kind> into Go struct field <record>.<key> of type string".
Status DecodeText(const Value& v, std::string_view record, std::string_view key, std::string& out);

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
size_t Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace agent::json
