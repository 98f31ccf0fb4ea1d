/*
 * Parses JSON text into a tree of Value nodes and writes strings back out as JSON string literals.
 * Parse hands the text to a Parser, whose Run calls parseValue. parseValue looks at the first
 * character and dispatches to the object, array, string, literal or number reader. Each reader
 * advances the shared cursor pos_ and leaves it just past what it consumed. Nesting depth is
 * passed down through arrays and objects, and every failure text starts with either "unexpected
 * end of JSON input" or "invalid character". Member, AppendQuoted and DecodeText work on the
 * finished Value tree or on plain strings.
 */
#include "agent/json.h"

#include <cctype>
#include <cstdint>

namespace agent::json {
namespace {

// Deep enough for any file the agent reads, shallow enough for the parser's recursion on any stack.
constexpr int kMaxDepth = 1000;

// Only the four JSON whitespace bytes are skipped; a vertical tab or form feed between tokens
// reaches bad() as an invalid character.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Renders one byte for error texts in single quotes. Control and non-ASCII bytes become hex, so
// byte 0xC3 reads '\xc3'.
std::string quoteChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (u < 0x20 || u >= 0x7F) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
    return buf;
  }
  return std::string("'") + c + "'";
}

// Encodes one code point as 1 to 4 bytes. For example, U+00E9 is below 0x800, so it becomes
// 0xC0|0x03 = 0xC3 followed by 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Bytes written in place of each byte that does not start a valid UTF-8 sequence inside a parsed
// string.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // The text must hold exactly one value with only whitespace after it. "1 2" fails at the '2',
  // and an empty text fails with end of input.
  Result<Value> Run() {
    Value v;
    if (auto st = parseValue(v, 0); !st) return Fail(st.error());
    skipSpace();
    if (pos_ < s_.size()) return Fail("invalid character " + quoteChar(s_[pos_]) + " after top-level value");
    return v;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  std::unexpected<Error> eof() { return Fail("unexpected end of JSON input"); }
  // Names the byte at pos_, so callers call it only while pos_ is inside the text and pointing at
  // the offending byte.
  std::unexpected<Error> bad(std::string_view context) {
    return Fail("invalid character " + quoteChar(s_[pos_]) + " " + std::string(context));
  }

  // The end-of-input test comes before the depth test, so running out of text is reported first.
  // The top-level value has depth 0, and a value at depth 1001 is refused. The kind is set before
  // the value is read, so on failure v is partly filled.
  Status parseValue(Value& v, int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return eof();
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return parseObject(v, depth);
      case '[':
        return parseArray(v, depth);
      case '"':
        v.kind = Kind::kString;
        return parseString(v.text);
      case 't':
        v.kind = Kind::kBool;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.kind = Kind::kBool;
        return literal("false");
      case 'n':
        v.kind = Kind::kNull;
        return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v.kind = Kind::kNumber;
          return parseNumber(v.text);
        }
        return bad("looking for beginning of value");
    }
  }

  // "tru" at the end of input gives end of input. "trux" gives invalid character 'x' in literal
  // true (expecting 'e'). Letters after a full word, as in "truex", are left for the caller to
  // reject.
  Status literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != word[i]) return bad(std::string("in literal ") + std::string(word) + " (expecting " +
                                          quoteChar(word[i]) + ")");
      ++pos_;
    }
    return {};
  }

  // pos_ must be on '-' or a digit. The text is checked against the JSON number grammar and kept
  // verbatim. A leading 0 consumes only itself, so in "012" the caller then rejects the '1'. The
  // texts "-", "1." and "1e+" each end as end of input.
  Status parseNumber(std::string& out) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!digit()) return bad("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!digit()) return bad("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!digit()) return bad("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    out.assign(s_.substr(start, pos_ - start));
    return {};
  }

  // Gives -1 when fewer than four bytes remain or any of them is not a hex digit; otherwise a
  // value in 0..0xFFFF.
  int hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char c = s_[i];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // pos_ must be on the opening quote and is left just past the closing one. Raw bytes below 0x20
  // are refused. Valid non-ASCII sequences are copied as they are.
  Status parseString(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      if (pos_ >= s_.size()) return eof();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return bad("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return eof();
        char e = s_[pos_];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            // pos_ is on the 'u'. The digits are checked one by one so the error points at the
            // first bad digit or reports end of input.
            for (size_t i = 1; i <= 4; ++i) {
              if (pos_ + i >= s_.size()) return eof();
              char h = s_[pos_ + i];
              if (!std::isxdigit(static_cast<unsigned char>(h))) {
                pos_ += i;
                return bad("in \\u hexadecimal character escape");
              }
            }
            // After the += 4, pos_ sits on the last hex digit. The shared ++pos_ below then steps
            // past it, which is why the low half is looked for at pos_ + 1.
            uint32_t cp = static_cast<uint32_t>(hex4(pos_ + 1));
            pos_ += 4;
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate must be followed by an escaped low one, else it becomes U+FFFD.
              int low = (pos_ + 2 < s_.size() && s_[pos_ + 1] == '\\' && s_[pos_ + 2] == 'u') ? hex4(pos_ + 3) : -1;
              if (low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                pos_ += 6;
              } else {
                // The escape that follows, if any, is decoded on its own in the next pass of the
                // loop.
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            appendUtf8(out, cp);
            break;
          }
          default:
            return bad("in string escape code");
        }
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      size_t n = Utf8SequenceLength(s_, pos_);
      if (n == 0) {
        out += kReplacement;
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // A trailing comma, as in "[1,]", makes parseValue meet ']' and fail with "looking for beginning
  // of value".
  Status parseArray(Value& v, int depth) {
    v.kind = Kind::kArray;
    ++pos_;
    skipSpace();
    if (pos_ >= s_.size()) return eof();
    if (s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      Value item;
      if (auto st = parseValue(item, depth + 1); !st) return st;
      v.items.push_back(std::move(item));
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return bad("after array element");
    }
  }

  // Keys are kept in order of appearance, duplicates included.
  Status parseObject(Value& v, int depth) {
    v.kind = Kind::kObject;
    ++pos_;
    skipSpace();
    if (pos_ >= s_.size()) return eof();
    if (s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != '"') return bad("looking for beginning of object key string");
      std::string key;
      if (auto st = parseString(key); !st) return st;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != ':') return bad("after object key");
      ++pos_;
      Value member;
      if (auto st = parseValue(member, depth + 1); !st) return st;
      v.members.emplace_back(std::move(key), std::move(member));
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return bad("after object key:value pair");
    }
  }
};

// Case folding goes byte by byte through std::tolower, so non-ASCII letters match only when their
// bytes are identical.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// i must be inside s. Returns the length of the valid sequence starting at i, or 0. Rejected are
// stray continuation bytes, leads C0, C1 and F5 and above, overlong forms, encoded surrogates and
// anything past U+10FFFF. E0 9F 80 gives 0 as overlong.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

Result<Value> Parse(std::string_view text) { return Parser(text).Run(); }

// Any value outside the enumerators reads as "value".
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// Every member is scanned and the last case-insensitive match wins, so in {"a":1,"A":2} the key
// "a" finds 2. The result is nullptr when nothing matches.
const Value* Member(const Value& object, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& [k, v] : object.members) {
    if (equalFold(k, key)) found = &v;
  }
  return found;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which are written as escapes instead of raw
    // bytes.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  // The reserve is only a lower bound; escapes make the output longer.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// A null value leaves out unchanged, and a string replaces it. Any other kind fails with a text
// built from record and key, such as "json: cannot unmarshal number into Go struct field R.k of
// type string".
Status DecodeText(const Value& v, std::string_view record, std::string_view key, std::string& out) {
  if (v.kind == Kind::kNull) return {};
  if (v.kind == Kind::kString) {
    out = v.text;
    return {};
  }
  return Fail("json: cannot unmarshal " + std::string(KindName(v.kind)) + " into Go struct field " +
              std::string(record) + "." + std::string(key) + " of type string");
}

}  // namespace agent::json
