/*
 * Checks ParseDebugPage against pages built by agent::DebugPage, the same code that writes the
 * page the agent serves, and against pages it must reject. A readable page becomes a list of
 * entries, each naming the service and method joined by a dot and carrying that method's call
 * count. Each rejected case gives no value at all rather than an empty list: a blank page, a
 * not-found text, a service with no rows, a non-numeric count, or a row cut off mid-way.
 */
#include "ctl/debug_page.h"

#include <gtest/gtest.h>

#include "agent/endpoint.h"

namespace ctl {
namespace {

TEST(DebugPageTest, ReadsTheCountsOfThePageTheAgentWrites) {
  // Counts run from zero to the largest uint64_t, and the second service's names hold &, < and >,
  // so the round trip covers full-width numbers and characters special in HTML, which must come
  // back unchanged.
  std::vector<agent::rpc::ServiceStats> stats{
      {"Handler",
       {{"GetTelemetryHandler", "agent.GetHealthReq", "agent.RPCResp", 2},
        {"TelemetryOptInHandler", "agent.OptInReq", "agent.RPCResp", 0},
        {"UpdateAgentConfig", "agent.AgtCisInfo", "agent.RPCResp", 18446744073709551615u}}},
      {"Other&Co", {{"Get<x>", "A", "B", 7}}},
  };
  auto got = ParseDebugPage(agent::DebugPage(stats));
  ASSERT_TRUE(got.has_value());
  std::vector<std::pair<std::string, uint64_t>> flat;
  // Flattening to name/count pairs makes the comparison check order too: entries follow the
  // services, then the methods, in the order they were given.
  for (const auto& m : *got) flat.emplace_back(m.method, m.calls);
  EXPECT_EQ(flat, (std::vector<std::pair<std::string, uint64_t>>{
                      {"Handler.GetTelemetryHandler", 2},
                      {"Handler.TelemetryOptInHandler", 0},
                      {"Handler.UpdateAgentConfig", 18446744073709551615u},
                      {"Other&Co.Get<x>", 7},
                  }));
}

TEST(DebugPageTest, PagesWithoutReadableRowsGiveNothing) {
  struct Case {
    const char* name;
    const char* html;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not found page", "404 page not found\n"},
      {"service without methods", "<html>\n\tService Handler\n\t<hr>\n\t\t<table>\n\t\t</table>\n</html>"},
      {"count not a number",
       "Service Handler\n<tr>\n<td align=left>GetTelemetryHandler(A, *B) error</td>\n<td>many</td>\n</tr>"},
      {"row cut short", "Service Handler\n<tr>\n<td align=left>GetTelemetryHandler(A, *B) error</td>\n<td>2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trace names the failing case, since all cases share one assertion.
    EXPECT_FALSE(ParseDebugPage(c.html).has_value());
  }
}

}  // namespace
}  // namespace ctl
