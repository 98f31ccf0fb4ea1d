/*
 * Checks how RegisterAgentReq is encoded as JSON and how its log rendering shows field names.
 */
#include "model/register_agent.h"

#include <gtest/gtest.h>

namespace model {
namespace {

TEST(RegisterAgentReqTest, EncodesCompactWithEveryMemberInOrderAndTheServersEscapes) {
  struct Case {
    const char* name;
    RegisterAgentReq req;
    std::string want;
  };
  const Case cases[] = {
      {"plain", {"FS1", "fs1.test:8000", "6c0e7f5e-3a43-4b8e-9f0c-1d2e3f4a5b6c"},
       R"({"name":"FS1","host":"fs1.test:8000","guid":"6c0e7f5e-3a43-4b8e-9f0c-1d2e3f4a5b6c"})"},
      {"empty texts stay as members", {"", ":8000", ""}, R"({"name":"","host":":8000","guid":""})"},
      {"html characters", {"<a&b>", "h", "g"}, R"({"name":"\u003ca\u0026b\u003e","host":"h","guid":"g"})"},
      {"quote, backslash, controls", {"a\"b\\c\n\t\x01", "h", "g"},
       R"({"name":"a\"b\\c\n\t\u0001","host":"h","guid":"g"})"},
      {"line and paragraph separators", {"x\u2028y\u2029z", "h", "g"},
       R"({"name":"x\u2028y\u2029z","host":"h","guid":"g"})"},
      {"invalid UTF-8 bytes", {"a\xff" "b\xc3", "h", "g"}, R"({"name":"a\ufffdb\ufffd","host":"h","guid":"g"})"},
      {"other non-ASCII kept", {"Grüße", "h", "g"}, "{\"name\":\"Grüße\",\"host\":\"h\",\"guid\":\"g\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeRegisterAgentReq(c.req), c.want);
  }
}

TEST(RegisterAgentReqTest, RendersWithFieldNamesInTheLog) {
  // "%+v" prints Name:, Host: and GUID: before each value. "Host::8000" is the label followed by
  // the value ":8000".
  EXPECT_EQ(agent::RenderLogFormat("%+v", {agent::ToLogValue(RegisterAgentReq{"FS1", ":8000", ""})}),
            "{Name:FS1 Host::8000 GUID:}");
}

}  // namespace
}  // namespace model
