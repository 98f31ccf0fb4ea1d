/*
 * Checks the telemetry JSON helpers. CheckContent and FileChecker::Check decide whether a file's
 * content fits the telemetry shape, and return the decoder's error text when it does not.
 * AppendIndented re-indents an accepted value for embedding in the document, and IndentedSize
 * predicts the length of that output. Each check case runs through both checkers, and each writer
 * case compares the appended text with the predicted size.
 */
#include "agent/telemetry_json.h"

#include <string>

#include <gtest/gtest.h>

namespace agent::telemetry_json {
namespace {

// Both checkers must agree: the fast parser only ever decides "passes", and defers everything else.
std::string verdictOf(std::string_view content, bool viaFastParser) {
  Status st;
  if (viaFastParser) {
    // The fast parser gets kPadding zero bytes beyond the content, kept outside the view's length,
    // so the padding is never part of the checked value.
    std::string padded(content);
    padded.append(kPadding, '\0');
    FileChecker checker;
    st = checker.Check(std::string_view(padded.data(), content.size()), true);
  } else {
    st = CheckContent(content);
  }
  // A passing status converts to true; otherwise its error text is the verdict.
  return st ? "pass" : st.error().Text();
}

std::string nested(int levels) {  // an object holding levels-1 nested arrays
  // The object counts as one level, so nested(3) is {"a":[[]]}, three levels deep.
  return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(TelemetryCheckTest, AcceptsTheTelemetryShapeAndRejectsWithDecoderTexts) {
  const std::string tsType = " into Go struct field TelemetryInfoFormat.timestamp of type int64";
  const std::string svcType = " into Go struct field TelemetryInfoFormat.QAXService of type string";
  const std::string topType = " into Go value of type agent.TelemetryInfoFormat";
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // Member names match case-insensitively, also after unescaping. A wrong kind in an earlier
  // duplicate fails even when a later one is right. timestamp must be an integer within int64
  // range, written without fraction or exponent, and its error quotes the number's text. The whole
  // input is parsed before kinds are judged, so a syntax error anywhere wins.
  const Case cases[] = {
      {"null", " null\n", "pass"},
      {"empty object", "{}", "pass"},
      {"both members", R"({"QAXService":"disk","timestamp":-42})", "pass"},
      {"both null", R"({"QAXService":null,"timestamp":null})", "pass"},
      {"extra members of any kind", R"({"a":[1,{"b":true}],"c":1.5e-3,"d":false})", "pass"},
      {"int64 limits", R"({"timestamp":9223372036854775807,"TimeStamp":-9223372036854775808})", "pass"},
      {"minus zero", R"({"timestamp":-0})", "pass"},
      {"capital key matches", R"({"TIMESTAMP":7,"qaxservice":"x"})", "pass"},
      {"capital key of wrong kind", R"({"TIMESTAMP":"7"})", "json: cannot unmarshal string" + tsType},
      {"escaped key matches", R"({"time\u0073tamp":"x"})", "json: cannot unmarshal string" + tsType},
      {"long s folds to s", "{\"QAX\xC5\xBF" "ervice\":1}", "json: cannot unmarshal number" + svcType},
      {"near miss is another member", R"({"timestamps":"x","QAXServic":1})", "pass"},
      {"fraction", R"({"timestamp":1.5})", "json: cannot unmarshal number 1.5" + tsType},
      {"exponent", R"({"timestamp":1e3})", "json: cannot unmarshal number 1e3" + tsType},
      {"integral fraction", R"({"timestamp":1.0})", "json: cannot unmarshal number 1.0" + tsType},
      {"beyond int64", R"({"timestamp":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808" + tsType},
      {"digits in a string", R"({"timestamp":"12"})", "json: cannot unmarshal string" + tsType},
      {"bool", R"({"timestamp":true})", "json: cannot unmarshal bool" + tsType},
      {"object", R"({"timestamp":{}})", "json: cannot unmarshal object" + tsType},
      {"service number", R"({"QAXService":5})", "json: cannot unmarshal number" + svcType},
      {"service array", R"({"QAXService":["a"]})", "json: cannot unmarshal array" + svcType},
      {"wrong kind first, right kind last", R"({"timestamp":"x","timestamp":1})",
       "json: cannot unmarshal string" + tsType},
      {"first wrong member reported", R"({"QAXService":1,"timestamp":"x"})", "json: cannot unmarshal number" + svcType},
      {"top array", "[1]", "json: cannot unmarshal array" + topType},
      {"top string", R"("x")", "json: cannot unmarshal string" + topType},
      {"top number", "5", "json: cannot unmarshal number" + topType},
      {"top bool", "true", "json: cannot unmarshal bool" + topType},
      {"syntax error beats kind error", R"({"timestamp":"x","a":tru})",
       "invalid character '}' in literal true (expecting 'e')"},
      {"empty", "", "unexpected end of JSON input"},
      {"only blanks", " \n\t", "unexpected end of JSON input"},
      {"cut short", R"({"a":"x)", "unexpected end of JSON input"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"two values", "{} {}", "invalid character '{' after top-level value"},
      {"trailing comma", R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"array trailing comma", "[1,]", "invalid character ']' looking for beginning of value"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"missing comma", R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"array missing comma", "[1 2]", "invalid character '2' after array element"},
      {"leading zero", R"({"a":01})", "invalid character '1' after object key:value pair"},
      {"lone minus", R"({"a":-})", "invalid character '}' in numeric literal"},
      {"bare point", R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {"bare exponent", R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
      {"control byte in string", "{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"bad escape", R"({"a":"\q"})", "invalid character 'q' in string escape code"},
      {"bad hex escape", R"({"a":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape"},
      {"single quotes", "{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"invalid UTF-8 outside strings", "\xFF", "invalid character '\xC3\xBF' looking for beginning of value"},
      // Inputs the agent's JSON rules accept that a strict parser refuses.
      {"invalid UTF-8 inside strings", "{\"QAXService\":\"\xFF\xC0\",\"\xFE\":1}", "pass"},
      {"numbers beyond double range", R"({"id":123456789012345678901234567890,"x":1e400})", "pass"},
      {"lone surrogate escape", R"({"QAXService":"\ud800"})", "pass"},
      {"nesting at the limit", nested(10000), "pass"},
      {"nesting beyond the limit", nested(10001), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both checkers must give the same verdict text.
    EXPECT_EQ(verdictOf(c.content, false), c.want);
    EXPECT_EQ(verdictOf(c.content, true), c.want);
  }
}

TEST(TelemetryWriterTest, ReindentsKeepingTokensAndEscapingForTheDocument) {
  struct Case {
    const char* name;
    std::string content;
    int depth;
    std::string want;
  };
  const Case cases[] = {
      {"scalar", " 1.50e+3 ", 0, "1.50e+3"},
      {"null", "\nnull\n", 3, "null"},
      {"empty containers", "{ }", 1, "{}"},
      {"nested", "{ \"b\" : [ 1 , -0.0 , {} , [ ] , { \"c\" : true } ] ,\n\t\"a\":null }", 0,
       "{\n"
       "    \"b\": [\n"
       "        1,\n"
       "        -0.0,\n"
       "        {},\n"
       "        [],\n"
       "        {\n"
       "            \"c\": true\n"
       "        }\n"
       "    ],\n"
       "    \"a\": null\n"
       "}"},
      {"at depth", "[1,2]", 2, "[\n            1,\n            2\n        ]"},
      {"html characters", R"({"<k>":"a&b"})", 0, "{\n    \"\\u003ck\\u003e\": \"a\\u0026b\"\n}"},
      {"escapes kept as written", R"("\u00e9\/\"\\\n\u003c\uD83D\uDE00")", 0,
       R"("\u00e9\/\"\\\n\u003c\uD83D\uDE00")"},
      {"UTF-8 kept, separators escaped", "\"\xC3\xA9 \xE2\x80\xA8 \xE2\x80\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", 0,
       "\"\xC3\xA9 \\u2028 \\u2029 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"invalid UTF-8 replaced per byte", "\"a\xFF\xE2\x80 <\xED\xA0\x80\"", 0,
       "\"a\\ufffd\\ufffd\\ufffd \\u003c\\ufffd\\ufffd\\ufffd\""},
      {"long string crossing word boundaries", "\"0123456789abcdef<0123456789abcdef&\"", 0,
       "\"0123456789abcdef\\u003c0123456789abcdef\\u0026\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix";
    // The output is appended, so the existing text must survive.
    ASSERT_TRUE(AppendIndented(out, c.content, c.depth));
    EXPECT_EQ(out, "prefix" + c.want);
    auto size = IndentedSize(c.content, c.depth);
    ASSERT_TRUE(size.has_value());
    // The predicted size must equal the appended length exactly, escapes and replacements
    // included.
    EXPECT_EQ(*size, c.want.size());
  }
}

TEST(TelemetryWriterTest, RefusesContentThatIsNotOneValue) {
  // Empty, unfinished, trailing-comma, trailing-text and control-byte inputs must all fail in both
  // functions.
  for (std::string bad : {"", "{", "[1,]", "{} x", "\"\x01\""}) {
    SCOPED_TRACE(bad);
    std::string out;
    EXPECT_FALSE(AppendIndented(out, bad, 0));
    EXPECT_FALSE(IndentedSize(bad, 0).has_value());
  }
}

}  // namespace
}  // namespace agent::telemetry_json
