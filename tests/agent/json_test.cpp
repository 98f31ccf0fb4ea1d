/*
 * Checks the JSON parser: one value per text, with exact failure messages; a depth limit on
 * nesting; decoding of escapes, surrogate pairs and invalid bytes into UTF-8; and Member's lookup,
 * which ignores letter case and lets the last matching key win.
 */
#include "agent/json.h"

#include <gtest/gtest.h>

namespace agent::json {
namespace {

// Leading zeros, trailing commas, raw tabs in strings and anything after the value fail, and input
// of only whitespace counts as end of input. For example, "01" fails at '1' because 0 is already a
// complete value.
TEST(JsonParseTest, AcceptsOneValueAndRejectsTheRest) {
  struct Case {
    const char* text;
    const char* error;  // nullptr when accepted
  };
  const Case cases[] = {
      {"0", nullptr},
      {"-1.5e+10", nullptr},
      {"[1, \"a\", {\"b\": null}, true, false]", nullptr},
      {" {} ", nullptr},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\"a\tb\"", "invalid character '\\x09' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"{}}", "invalid character '}' after top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    if (!c.error) {
      EXPECT_TRUE(v.has_value()) << v.error().text;
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().text, c.error);
    }
  }
}

// A hundred thousand open brackets must fail with a depth error instead of recursing until the
// stack runs out.
TEST(JsonParseTest, DeepNestingFailsInsteadOfOverflowingTheStack) {
  std::string deep(100000, '[');
  auto v = Parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text, "exceeded max depth");
}

// A lone or unpaired surrogate escape becomes one replacement character. The raw surrogate bytes
// ED A0 80 become three, one per byte, while valid four-byte UTF-8 passes through.
TEST(JsonParseTest, StringsDecodeEscapesSurrogatesAndBadBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("\u00e9\u003c\/")", "\xC3\xA9</"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d x")", "\xEF\xBF\xBD x"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text, c.want);
  }
}

// Both "Opt-In" and "opt-in" match the key, the later one gives "b", and an absent key gives
// nullptr.
TEST(JsonMemberTest, CaseInsensitiveAndLastOccurrenceWins) {
  auto v = Parse(R"({"Opt-In":"a","x":1,"opt-in":"b"})");
  ASSERT_TRUE(v);
  ASSERT_NE(Member(*v, "opt-in"), nullptr);
  EXPECT_EQ(Member(*v, "opt-in")->text, "b");
  EXPECT_EQ(Member(*v, "missing"), nullptr);
}

}  // namespace
}  // namespace agent::json
