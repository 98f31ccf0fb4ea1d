#include "agent/telemetry_json.h"

#include <simdjson.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "agent/json.h"

namespace agent::telemetry_json {
namespace {

static_assert(kPadding >= simdjson::SIMDJSON_PADDING);

// The nesting the agent's JSON readers accept.
constexpr std::size_t kMaxDepth = 10000;
constexpr std::string_view kRecord = "TelemetryInfoFormat";
constexpr std::string_view kIndentUnit = "    ";

// ---- bytes ----------------------------------------------------------------------------------------------------

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Eight bytes at a time: each mask has the high bit of a byte set where the byte matches. The lowest set bit is
// exact (only bytes above a match can be falsely marked), so OR-ing masks and taking the lowest bit finds the
// first byte that matches any of them.
constexpr bool kSwar = std::endian::native == std::endian::little;
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
std::uint64_t zeroBytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
std::uint64_t equalBytes(std::uint64_t w, unsigned char c) { return zeroBytes(w ^ (kOnes * c)); }
std::uint64_t bytesBelow(std::uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }
std::size_t firstMarked(std::uint64_t mask) { return static_cast<std::size_t>(std::countr_zero(mask)) / 8; }
// Number of marked bytes of an exact mask (high bits only), without a population-count instruction.
std::size_t countMarked(std::uint64_t mask) { return static_cast<std::size_t>(((mask >> 7) * kOnes) >> 56); }

// First byte at or after p that ends or interrupts the plain run of a JSON string: '"', '\\' or a control byte.
const char* findStringBreak(const char* p, const char* end) {
  if constexpr (kSwar) {
    while (end - p >= 8) {
      std::uint64_t w = load8(p);
      std::uint64_t m = equalBytes(w, '"') | equalBytes(w, '\\') | bytesBelow(w, 0x20);
      if (m) return p + firstMarked(m);
      p += 8;
    }
  }
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++p;
  }
  return p;
}

// Exact per byte (no false marks above a match), for counting and for walking every match of a word in turn.
std::uint64_t exactEqual(std::uint64_t w, unsigned char c) {
  const std::uint64_t x = w ^ (kOnes * c);
  return ~(((x & ~kHighs) + ~kHighs) | x) & kHighs;
}

// Bytes inside a string that the writer cannot copy as they are. With content known to be valid UTF-8 only 0xE2
// can start U+2028 or U+2029; otherwise every byte above 0x7F needs a look.
std::uint64_t writeMarks(std::uint64_t w, bool validUtf8) {
  return exactEqual(w, '<') | exactEqual(w, '>') | exactEqual(w, '&') |
         (validUtf8 ? exactEqual(w, 0xE2) : (w & kHighs));
}
bool isWriteMark(unsigned char c, bool validUtf8) {
  return c == '<' || c == '>' || c == '&' || (validUtf8 ? c == 0xE2 : c >= 0x80);
}

bool isLineSeparator(const char* q, const char* end) {  // U+2028 or U+2029 at q
  return end - q >= 3 && static_cast<unsigned char>(q[0]) == 0xE2 && static_cast<unsigned char>(q[1]) == 0x80 &&
         (static_cast<unsigned char>(q[2]) == 0xA8 || static_cast<unsigned char>(q[2]) == 0xA9);
}

// How much longer a string of valid UTF-8 gets in the document: five bytes per <, > or &, three per U+2028 or
// U+2029 (each becomes a six-byte escape).
std::size_t escapeGrowth(const char* p, const char* end) {
  std::size_t extra = 0;
  if constexpr (kSwar) {
    for (; end - p >= 8; p += 8) {
      const std::uint64_t w = load8(p);
      extra += 5 * countMarked(exactEqual(w, '<') | exactEqual(w, '>') | exactEqual(w, '&'));
      for (std::uint64_t e = exactEqual(w, 0xE2); e != 0; e &= e - 1) {
        if (isLineSeparator(p + firstMarked(e), end)) extra += 3;
      }
    }
  }
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '<' || c == '>' || c == '&') extra += 5;
    if (c == 0xE2 && isLineSeparator(p, end)) extra += 3;
  }
  return extra;
}

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// ---- failure texts --------------------------------------------------------------------------------------------

// A byte as a decoder quotes it in its messages: the character it stands for as a code point, escaped when it is
// not printable ('\n', '\x01', '\u0085'); a byte-order mark's first byte reads 'ï'.
std::string quoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x7F) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
  }
  s += '\'';
  return s;
}

std::unexpected<Error> endOfInput() { return Fail("unexpected end of JSON input"); }
std::unexpected<Error> invalidChar(const char* p, std::string_view context) {
  std::string t = "invalid character " + quoteChar(static_cast<unsigned char>(*p)) + " ";
  t += context;
  return Fail(std::move(t));
}

// ---- the tokenizer --------------------------------------------------------------------------------------------

enum class Scalar : std::uint8_t { kString, kNumber, kTrue, kFalse, kNull };

// Walks one JSON value, validating it completely, and reports its tokens to `sink`:
//   Open(c, depth)              '{' or '[' of a container at nesting `depth` (0 for the top-level value)
//   Item(depth, first)          before each member or element; `depth` is that of the items
//   Key(begin, end, depth)      a member's key, quotation marks included
//   Value(kind, begin, end, depth)  a scalar token as written
//   Close(c, depth, empty)      '}' or ']' of the container at `depth`
// The stack of open containers is explicit, so deep nesting costs memory, not call stack.
template <class Sink>
class Walker {
 public:
  Walker(std::string_view in, Sink& sink) : p_(in.data()), end_(in.data() + in.size()), sink_(sink) {}

  Status Run() {
    enum class Next { kValue, kKey, kAfterValue };
    Next next = Next::kValue;
    while (true) {
      switch (next) {
        case Next::kValue: {
          p_ = skipSpace(p_, end_);
          if (p_ == end_) return endOfInput();
          const unsigned char c = static_cast<unsigned char>(*p_);
          const int depth = static_cast<int>(stack_.size());
          if (c == '{' || c == '[') {
            if (stack_.size() >= kMaxDepth) return Fail("exceeded max depth");
            const char close = c == '{' ? '}' : ']';
            sink_.Open(static_cast<char>(c), depth);
            p_ = skipSpace(p_ + 1, end_);
            if (p_ == end_) return endOfInput();
            if (*p_ == close) {
              ++p_;
              sink_.Close(close, depth, true);
              next = Next::kAfterValue;
              break;
            }
            if (c == '{' && *p_ != '"') return invalidChar(p_, "looking for beginning of object key string");
            stack_.push_back(static_cast<char>(c));
            sink_.Item(depth + 1, true);
            next = c == '{' ? Next::kKey : Next::kValue;
            break;
          }
          const char* begin = p_;
          Scalar kind;
          if (c == '"') {
            if (auto st = string(); !st) return st;
            kind = Scalar::kString;
          } else if (c == '-' || isDigit(c)) {
            if (auto st = number(); !st) return st;
            kind = Scalar::kNumber;
          } else if (c == 't') {
            if (auto st = literal("true"); !st) return st;
            kind = Scalar::kTrue;
          } else if (c == 'f') {
            if (auto st = literal("false"); !st) return st;
            kind = Scalar::kFalse;
          } else if (c == 'n') {
            if (auto st = literal("null"); !st) return st;
            kind = Scalar::kNull;
          } else {
            return invalidChar(p_, "looking for beginning of value");
          }
          sink_.Value(kind, begin, p_, depth);
          next = Next::kAfterValue;
          break;
        }
        case Next::kKey: {  // at the key's opening quotation mark
          const char* begin = p_;
          if (auto st = string(); !st) return st;
          sink_.Key(begin, p_, static_cast<int>(stack_.size()));
          p_ = skipSpace(p_, end_);
          if (p_ == end_) return endOfInput();
          if (*p_ != ':') return invalidChar(p_, "after object key");
          ++p_;
          next = Next::kValue;
          break;
        }
        case Next::kAfterValue: {
          p_ = skipSpace(p_, end_);
          if (stack_.empty()) {
            if (p_ != end_) return invalidChar(p_, "after top-level value");
            return {};
          }
          if (p_ == end_) return endOfInput();
          const bool inObject = stack_.back() == '{';
          const int depth = static_cast<int>(stack_.size());
          if (*p_ == ',') {
            p_ = skipSpace(p_ + 1, end_);
            if (inObject) {
              if (p_ == end_) return endOfInput();
              if (*p_ != '"') return invalidChar(p_, "looking for beginning of object key string");
            }
            sink_.Item(depth, false);
            next = inObject ? Next::kKey : Next::kValue;
            break;
          }
          if (*p_ == (inObject ? '}' : ']')) {
            ++p_;
            stack_.pop_back();
            sink_.Close(inObject ? '}' : ']', depth - 1, false);
            break;
          }
          return invalidChar(p_, inObject ? "after object key:value pair" : "after array element");
        }
      }
    }
  }

 private:
  const char* p_;
  const char* const end_;
  Sink& sink_;
  std::vector<char> stack_;  // '{' or '[' of each open container

  // At the opening quotation mark; leaves p_ after the closing one.
  Status string() {
    ++p_;
    while (true) {
      p_ = findStringBreak(p_, end_);
      if (p_ == end_) return endOfInput();
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c != '\\') return invalidChar(p_, "in string literal");
      if (++p_ == end_) return endOfInput();
      switch (*p_) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          break;
        case 'u':
          for (int i = 0; i < 4; ++i) {
            if (++p_ == end_) return endOfInput();
            if (!isHex(static_cast<unsigned char>(*p_))) return invalidChar(p_, "in \\u hexadecimal character escape");
          }
          ++p_;
          break;
        default:
          return invalidChar(p_, "in string escape code");
      }
    }
  }

  void digits() {
    while (p_ < end_ && isDigit(static_cast<unsigned char>(*p_))) ++p_;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?; a byte after a leading 0 ends the number.
  Status number() {
    if (*p_ == '-') {
      if (++p_ == end_) return endOfInput();
      if (!isDigit(static_cast<unsigned char>(*p_))) return invalidChar(p_, "in numeric literal");
    }
    if (*p_++ != '0') digits();
    if (p_ < end_ && *p_ == '.') {
      if (++p_ == end_) return endOfInput();
      if (!isDigit(static_cast<unsigned char>(*p_))) return invalidChar(p_, "after decimal point in numeric literal");
      digits();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      if (++p_ == end_) return endOfInput();
      if (*p_ == '+' || *p_ == '-') {
        if (++p_ == end_) return endOfInput();
      }
      if (!isDigit(static_cast<unsigned char>(*p_))) return invalidChar(p_, "in exponent of numeric literal");
      digits();
    }
    return {};
  }

  Status literal(std::string_view word) {
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return endOfInput();
      if (*p_ != word[i]) {
        std::string context = "in literal " + std::string(word) + " (expecting " +
                              quoteChar(static_cast<unsigned char>(word[i])) + ")";
        return invalidChar(p_, context);
      }
    }
    return {};
  }
};

// ---- the check ------------------------------------------------------------------------------------------------

enum class Field { kNone, kQAXService, kTimestamp };

// Compares decoded key code points with a field's key: exactly or without regard to letter case, where the
// Kelvin sign and the long s are case variants of k and s as in Unicode simple case folding.
bool keyMatches(const std::u32string& key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char32_t c = key[i];
    const char n = static_cast<char>(name[i] | 0x20);  // the field keys are letters only
    if (c < 0x80) {
      if (static_cast<char>(c | 0x20) != n) return false;
    } else if (!((c == 0x17F && n == 's') || (c == 0x212A && n == 'k'))) {
      return false;
    }
  }
  return true;
}

Field fieldOf(const std::u32string& key) {
  if (keyMatches(key, "QAXService")) return Field::kQAXService;
  if (keyMatches(key, "timestamp")) return Field::kTimestamp;
  return Field::kNone;
}

// Appends the code point of the UTF-8 sequence at s[i] (U+FFFD for a byte that starts none) and returns its length.
std::size_t decodeUtf8(std::string_view s, std::size_t i, std::u32string& out) {
  const std::size_t n = json::Utf8SequenceLength(s, i);
  if (n == 0) {
    out += U'\uFFFD';
    return 1;
  }
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: out += b(0); break;
    case 2: out += ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: out += ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: out += ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  return n;
}

// Code points of a decoded (valid UTF-8) key; only as many as a field key could have, plus one.
std::u32string codePoints(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size() && out.size() <= 10;) i += decodeUtf8(s, i, out);
  return out;
}

char32_t hexValue(std::string_view s, std::size_t at) {
  char32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    v = v * 16 + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Code points of a key as written between its quotation marks (validated), escapes decoded; a lone surrogate
// and a byte that is not valid UTF-8 become U+FFFD. Stops once longer than any field key.
std::u32string decodeKey(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size() && out.size() <= 10) {
    if (s[i] != '\\') {
      i += decodeUtf8(s, i, out);
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += U'\b'; break;
      case 'f': out += U'\f'; break;
      case 'n': out += U'\n'; break;
      case 'r': out += U'\r'; break;
      case 't': out += U'\t'; break;
      case 'u': {
        char32_t cp = hexValue(s, i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          const char32_t low = hexValue(s, i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        out += (cp >= 0xD800 && cp < 0xE000) ? U'\uFFFD' : cp;
        break;
      }
      default: out += static_cast<char32_t>(e); break;  // '"', '\\', '/'
    }
  }
  return out;
}

// A valid JSON number that an int64 holds exactly as written: no fraction, no exponent, within range.
bool fitsInt64(std::string_view t) {
  if (t.find_first_of(".eE") != std::string_view::npos) return false;
  const bool negative = t.front() == '-';
  if (negative) t.remove_prefix(1);
  if (t.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : t) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v <= (negative ? 9223372036854775808ULL : 9223372036854775807ULL);
}

std::string typeMismatch(std::string_view what, Field f) {
  std::string t = "json: cannot unmarshal ";
  t += what;
  t += " into Go struct field ";
  t += kRecord;
  t += f == Field::kQAXService ? ".QAXService of type string" : ".timestamp of type int64";
  return t;
}

const char* kindName(Scalar k) {
  switch (k) {
    case Scalar::kString: return "string";
    case Scalar::kNumber: return "number";
    case Scalar::kTrue:
    case Scalar::kFalse: return "bool";
    case Scalar::kNull: return "null";
  }
  return "value";
}

// Applies the TelemetryInfoFormat rules to the tokens and keeps the first member of the wrong kind.
class CheckSink {
 public:
  const std::optional<std::string>& typeError() const { return typeError_; }

  void Open(char c, int depth) { container(c == '{' ? "object" : "array", depth, c == '{'); }
  void Item(int, bool) {}
  void Close(char, int, bool) {}
  void Key(const char* b, const char* e, int depth) {
    if (depth == 1 && topIsObject_) pending_ = fieldOf(decodeKey(std::string_view(b + 1, e - b - 2)));
  }
  void Value(Scalar kind, const char* b, const char* e, int depth) {
    if (depth == 0) {
      if (kind != Scalar::kNull) topMismatch(kindName(kind));
      return;
    }
    if (depth != 1 || pending_ == Field::kNone) return;
    const Field f = pending_;
    pending_ = Field::kNone;
    if (kind == Scalar::kNull) return;
    if (f == Field::kQAXService) {
      if (kind != Scalar::kString) mismatch(kindName(kind), f);
    } else if (kind == Scalar::kNumber) {
      std::string_view t(b, e - b);
      if (!fitsInt64(t)) mismatch("number " + std::string(t), f);
    } else {
      mismatch(kindName(kind), f);
    }
  }

 private:
  bool topIsObject_ = false;
  Field pending_ = Field::kNone;
  std::optional<std::string> typeError_;

  void container(const char* what, int depth, bool object) {
    if (depth == 0) {
      topIsObject_ = object;
      if (!object) topMismatch(what);
      return;
    }
    if (depth != 1 || pending_ == Field::kNone) return;
    mismatch(what, pending_);
    pending_ = Field::kNone;
  }
  void topMismatch(std::string_view what) {
    if (!typeError_) {
      typeError_ = "json: cannot unmarshal " + std::string(what) + " into Go value of type agent." + std::string(kRecord);
    }
  }
  void mismatch(std::string_view what, Field f) {
    if (!typeError_) typeError_ = typeMismatch(what, f);
  }
};

// ---- the writer -----------------------------------------------------------------------------------------------

// Where the writer's bytes go: counted first, then written into room of exactly that size. Writing never goes
// past the room; running out of it is reported, not overflowed.
struct CountOutput {
  std::size_t n = 0;
  void Put(char) { ++n; }
  void Put(std::string_view s) { n += s.size(); }
  void Spaces(std::size_t k) { n += k; }
};
struct BufferOutput {
  char* cur;
  char* const end;
  bool full = false;
  void Put(char c) {
    if (cur == end) {
      full = true;
      return;
    }
    *cur++ = c;
  }
  void Put(std::string_view s) {
    if (s.size() > static_cast<std::size_t>(end - cur)) {
      full = true;
      return;
    }
    std::memcpy(cur, s.data(), s.size());
    cur += s.size();
  }
  void Spaces(std::size_t k) {
    if (k > static_cast<std::size_t>(end - cur)) {
      full = true;
      return;
    }
    std::memset(cur, ' ', k);
    cur += k;
  }
};

template <class Output>
class IndentSink {
 public:
  IndentSink(Output& out, int depth, bool validUtf8) : out_(out), base_(depth), validUtf8_(validUtf8) {}

  void Open(char c, int) { out_.Put(c); }
  void Item(int depth, bool first) {
    out_.Put(first ? std::string_view("\n") : std::string_view(",\n"));
    indent(depth);
  }
  void Key(const char* b, const char* e, int) {
    string(b, e);
    out_.Put(": ");
  }
  void Value(Scalar kind, const char* b, const char* e, int) {
    if (kind == Scalar::kString) {
      string(b, e);
    } else {
      out_.Put(std::string_view(b, e - b));
    }
  }
  void Close(char c, int depth, bool empty) {
    if (!empty) {
      out_.Put('\n');
      indent(depth);
    }
    out_.Put(c);
  }

 private:
  Output& out_;
  const int base_;
  const bool validUtf8_;

  void indent(int depth) { out_.Spaces(kIndentUnit.size() * static_cast<std::size_t>(base_ + depth)); }

  // A validated string token; its escapes stay as written, since none of them stands for a byte changed here.
  void string(const char* p, const char* end) {
    if constexpr (std::is_same_v<Output, CountOutput>) {
      if (validUtf8_) {
        out_.n += static_cast<std::size_t>(end - p) + escapeGrowth(p, end);
        return;
      }
    }
    const std::string_view token(p, end - p);
    const char* run = p;  // start of the bytes not yet written, which are copied as they are
    while (p < end) {
      std::uint64_t marks;
      std::size_t window;
      if (kSwar && end - p >= 8) {
        marks = writeMarks(load8(p), validUtf8_);
        window = 8;
      } else {
        marks = isWriteMark(static_cast<unsigned char>(*p), validUtf8_) ? 0x80 : 0;
        window = 1;
      }
      const char* const base = p;
      p += window;
      for (; marks != 0; marks &= marks - 1) {
        const char* q = base + firstMarked(marks);
        if (q < run) continue;  // inside a sequence written already
        out_.Put(std::string_view(run, q - run));
        run = q + escape(q, end, token);
      }
      if (run > p) p = run;  // a sequence reaching past the window
    }
    out_.Put(std::string_view(run, end - run));
  }

  // Writes the byte or sequence at q that cannot be copied as it is; returns how many bytes it took.
  std::size_t escape(const char* q, const char* end, std::string_view token) {
    switch (*q) {
      case '<': out_.Put("\\u003c"); return 1;
      case '>': out_.Put("\\u003e"); return 1;
      case '&': out_.Put("\\u0026"); return 1;
      default: break;
    }
    if (isLineSeparator(q, end)) {
      out_.Put(static_cast<unsigned char>(q[2]) == 0xA8 ? "\\u2028" : "\\u2029");
      return 3;
    }
    const std::size_t n = json::Utf8SequenceLength(token, static_cast<std::size_t>(q - token.data()));
    if (n == 0) {
      out_.Put("\\ufffd");
      return 1;
    }
    out_.Put(std::string_view(q, n));
    return n;
  }
};

template <class Output>
Status writeIndented(Output& out, std::string_view content, int depth) {
  IndentSink<Output> sink(out, depth, simdjson::validate_utf8(content.data(), content.size()));
  return Walker<IndentSink<Output>>(content, sink).Run();
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------------------------

Status CheckContent(std::string_view content) {
  CheckSink sink;
  if (auto st = Walker<CheckSink>(content, sink).Run(); !st) return st;
  if (sink.typeError()) return Fail(*sink.typeError());
  return {};
}

struct FileChecker::Impl {
  simdjson::dom::parser parser;

  // True when the fast parser shows the content passes. Anything else (a syntax error, a member of the wrong
  // kind, or input it does not take: invalid UTF-8 inside strings, deep nesting, numbers beyond double range,
  // escaped lone surrogates) is left to the exact check, which also gives the failure its text.
  bool passes(std::string_view content, bool padded) {
    simdjson::dom::element root;
    if (parser.parse(content.data(), content.size(), !padded).get(root) != simdjson::SUCCESS) return false;
    if (root.type() == simdjson::dom::element_type::NULL_VALUE) return true;
    if (root.type() != simdjson::dom::element_type::OBJECT) return false;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) return false;
    for (auto member : object) {
      const auto type = member.value.type();
      if (type == simdjson::dom::element_type::NULL_VALUE) continue;
      switch (fieldOf(codePoints(member.key))) {
        case Field::kQAXService:
          if (type != simdjson::dom::element_type::STRING) return false;
          break;
        case Field::kTimestamp:
          if (type != simdjson::dom::element_type::INT64) return false;
          break;
        case Field::kNone:
          break;
      }
    }
    return true;
  }
};

FileChecker::FileChecker() : impl_(std::make_unique<Impl>()) {}
FileChecker::~FileChecker() = default;

Status FileChecker::Check(std::string_view content, bool padded) {
  if (impl_->passes(content, padded)) return {};
  return CheckContent(content);
}

Result<std::size_t> IndentedSize(std::string_view content, int depth) {
  CountOutput out;
  if (auto st = writeIndented(out, content, depth); !st) return Fail(st.error());
  return out.n;
}

Status WriteIndented(std::string_view content, int depth, char*& cur, char* end) {
  BufferOutput out{cur, end};
  if (auto st = writeIndented(out, content, depth); !st) return st;
  if (out.full) return Fail("json: document larger than its computed size");
  cur = out.cur;
  return {};
}

Status AppendIndented(std::string& out, std::string_view content, int depth) {
  auto size = IndentedSize(content, depth);
  if (!size) return Fail(size.error());
  std::string piece;
  Status st;
  piece.resize_and_overwrite(*size, [&](char* p, std::size_t n) noexcept {
    char* cur = p;
    try {
      st = WriteIndented(content, depth, cur, p + n);
    } catch (...) {
      st = Fail("out of memory");
    }
    return static_cast<std::size_t>(cur - p);
  });
  if (st) out += piece;
  return st;
}

}  // namespace agent::telemetry_json
