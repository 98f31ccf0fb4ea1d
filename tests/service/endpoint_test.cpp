/*
 * Tests the endpoint's pure helpers: the local-peer check on socket addresses, address text for
 * log lines, the accept retry wait text, and the HTML debug page built from per-method counts. The
 * addr helper builds the sockaddr_storage each check takes, choosing IPv6 whenever the text holds
 * a colon.
 */
#include "agent/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace agent {
namespace {

sockaddr_storage addr(const std::string& ip, int port) {
  sockaddr_storage s{};
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
  }
  return s;
}

TEST(EndpointPeerTest, OnlyThisHostIsLocal) {
  struct Case {
    const char* peer;
    const char* local;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.8.9.10", "127.0.0.1", true},
      {"::1", "::1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
      {"192.0.2.10", "192.0.2.10", true},                // the host dialling one of its own addresses
      {"::ffff:192.0.2.10", "::ffff:192.0.2.10", true},
      {"192.0.2.11", "192.0.2.10", false},
      {"::ffff:192.0.2.11", "::ffff:192.0.2.10", false},
      {"2001:db8::2", "2001:db8::1", false},
      {"2001:db8::1", "2001:db8::1", true},
      {"::ffff:10.0.0.1", "::ffff:127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " -> " + c.local);
    EXPECT_EQ(IsLocalPeer(addr(c.peer, 5000), addr(c.local, 65302)), c.allowed);
  }
}

TEST(EndpointPeerTest, AddressesReadAsInLogLines) {
  EXPECT_EQ(FormatAddress(addr("127.0.0.1", 5000)), "127.0.0.1:5000");
  // An IPv4-mapped address prints as plain IPv4, while a real IPv6 address is put in brackets
  // before the port.
  EXPECT_EQ(FormatAddress(addr("::ffff:192.0.2.1", 80)), "192.0.2.1:80");
  EXPECT_EQ(FormatAddress(addr("::1", 443)), "[::1]:443");
}

TEST(EndpointAcceptTest, RetryWaitsDoubleFromFiveMillisecondsToOneSecond) {
  std::vector<std::string> got;
  long long w = 0;
  for (int i = 0; i < 10; ++i) {
    // Starts at 5 ms and doubles each retry with a cap of 1000: 640 doubles to 1280, is cut to
    // 1000, and FormatRetryWait shows that as "1s".
    w = w == 0 ? 5 : std::min<long long>(w * 2, 1000);
    got.push_back(FormatRetryWait(w));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s",
                                           "1s"}));
}

TEST(DebugPageTest, ListsMethodsInOrderWithCountsEscaped) {
  std::vector<rpc::ServiceStats> stats{{"Handler",
                                        {{"GetTelemetryHandler", "GetHealthReq", "RPCResp", 2},
                                         {"TelemetryOptInHandler", "OptInReq", "RPCResp", 0},
                                         {"Up<b>", "A&B", "RPCResp", 7}}}};
  std::string page = DebugPage(stats);
  EXPECT_NE(page.find("<title>Services</title>"), std::string::npos);
  EXPECT_NE(page.find("Service Handler"), std::string::npos);
  // The row pins the layout: argument type, then the starred reply type, then the error count in
  // its own centred cell; a before b checks the methods come out in the order given.
  size_t a = page.find("GetTelemetryHandler(GetHealthReq, *RPCResp) error</td>\n\t\t\t<td align=center>2</td>");
  size_t b = page.find("TelemetryOptInHandler(OptInReq, *RPCResp) error</td>\n\t\t\t<td align=center>0</td>");
  ASSERT_NE(a, std::string::npos) << page;
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  // Names are HTML-escaped, so <, > and & turn into entities and no raw <b> tag reaches the page.
  EXPECT_NE(page.find("Up&lt;b&gt;(A&amp;B"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

}  // namespace
}  // namespace agent
