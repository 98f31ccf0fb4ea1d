// Reading the call counts off the RPC service's debug page ("/debug/rpc"): for each service a line "Service NAME",
// then one table row per method whose first cell starts with the method's name and whose second cell is its count.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

struct MethodCalls {
  std::string method;  // "Handler.GetTelemetryHandler"
  uint64_t calls = 0;
};

// The methods in page order, or nullopt when the page holds no service with a readable method row.
std::optional<std::vector<MethodCalls>> ParseDebugPage(std::string_view html);

}  // namespace ctl
