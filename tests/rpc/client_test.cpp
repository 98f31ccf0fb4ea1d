/*
 * Tests ConnectHandshake against scripted answers. It must always write the fixed CONNECT request,
 * accept only a 200 answer with the exact phrase seen in the first two cases, and report any other
 * answer or a cut-off stream as an error. On success it returns the bytes that followed the blank
 * line.
 */
#include "agent/rpc/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "rpc_test_support.h"

namespace {

using agent::rpc::ConnectHandshake;
using namespace rpc_test;

TEST(ClientTest, HandshakeWritesConnectAndKeepsWhatFollowsTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::string wantError;
    std::string wantLeftover;
  } cases[] = {
      {"the agent's answer", "HTTP/1.0 200 Connected to Go RPC\n\nXY", "", "XY"},
      {"with carriage returns and headers", "HTTP/1.1 200 Connected to Go RPC\r\nA: b\r\n\r\n", "", ""},
      {"another status", "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n",
       "unexpected HTTP response: 405 Method Not Allowed", ""},
      {"another phrase", "HTTP/1.0 200 OK\n\n", "unexpected HTTP response: 200 OK", ""},
      {"stream ends early", "HTTP/1.0 200 Conn", "unexpected EOF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers without leftover arrive five bytes at a time, so the status line is split across
    // reads. Answers with leftover arrive in one read, so the extra "XY" shares a read with the
    // header and must be kept rather than dropped.
    MemoryStream stream(c.answer, c.wantLeftover.empty() ? 5 : SIZE_MAX);
    agent::Result<std::vector<uint8_t>> got = ConnectHandshake(stream);
    // The request goes out first, so it appears even in the failing cases.
    EXPECT_EQ(stream.Output(), "CONNECT /_goRPC_ HTTP/1.0\n\n");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(std::string(got->begin(), got->end()), c.wantLeftover);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.wantError);
    }
  }
}

}  // namespace
