// The RPC layer against the Go client that mirrors the core agent (tests/go/rpcclient).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "loopback_endpoint.h"
#include "support/temp_dir.h"
#include "test_service.h"

namespace {

using namespace rpc_test;

#ifdef AGENT_GO_RPCCLIENT
// Path of the Go client binary, set by the build. When it is empty or the file is absent, SetUp
// skips every test in this file.
const char* const kClient = AGENT_GO_RPCCLIENT;
#else
const char* const kClient = "";
#endif

// Outcome of one client run: the exit code (-1 if popen failed or the process did not exit
// normally) and each line of output without its newline.
struct ClientRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output
};

// Wraps s in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so every argument reaches the client as one word.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class InteropTest : public ::testing::Test {
 protected:
  // Skips before any server work when the client is missing. Otherwise it registers the test
  // handler's service and opens a listener on a free loopback port.
  void SetUp() override {
    if (std::string(kClient).empty() || !std::filesystem::exists(kClient)) {
      GTEST_SKIP() << "Go client not built (go not found): interop tests skipped";
    }
    ASSERT_TRUE(server.Register(handler.Make()));
    endpoint = std::make_unique<LoopbackEndpoint>(server);
  }

  // Runs the client against this test's endpoint with a generous timeout and blocks until the
  // client exits, collecting its standard output line by line.
  ClientRun client(const std::vector<std::string>& args) {
    std::string cmd = quote(kClient) + " -addr " + endpoint->Address() + " -timeout 120s";
    for (const auto& a : args) cmd += " " + quote(a);
    ClientRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[65536];
    while (fgets(buf, sizeof buf, p) != nullptr) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      r.lines.push_back(l);
    }
    int st = pclose(p);
    // A client killed by a signal reads as -1, so EXPECT_EQ(status, 0) fails for it too.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  agent::rpc::TypeRegistry registry;
  agent::rpc::CachedThreadPool pool;
  std::unique_ptr<ReverseOrder> reverse;  // outlives the endpoint, whose end waits for every call
  TestHandler handler;
  agent::rpc::Server server{agent::rpc::Server::Options{&registry, &pool}};
  // Declared last so it is destroyed first, while the server, handler and pool that its connection
  // threads use still exist.
  std::unique_ptr<LoopbackEndpoint> endpoint;
};

// These builders must match the client's JSON output character for character, field order
// included, because whole lines are compared as strings.
std::string ok(const std::string& method, uint64_t seq, const std::string& reply) {
  return "{\"ServiceMethod\":\"" + method + "\",\"Seq\":" + std::to_string(seq) + ",\"Reply\":" + reply + "}";
}
std::string failed(const std::string& method, uint64_t seq, const std::string& error) {
  return "{\"ServiceMethod\":\"" + method + "\",\"Seq\":" + std::to_string(seq) + ",\"Error\":\"" + error + "\"}";
}
// RPCResp as the client prints it. The defaults give a zero reply with only the code set, and
// HttpOrigErr always prints as null.
std::string resp(int64_t code, const std::string& json = "", const std::string& message = "", bool err = false,
                 const std::string& errCode = "") {
  return std::string("{\"Err\":") + (err ? "true" : "false") + ",\"HttpErrorCode\":\"" + errCode +
         "\",\"HttpOrigErr\":null,\"HttpErrorMessage\":\"" + message + "\",\"HttpRespCode\":" + std::to_string(code) +
         ",\"JsonBytes\":\"" + json + "\"}";
}
// The RunID document as it appears inside JsonBytes, with its quotes escaped because it sits
// inside a JSON string.
std::string runIdJson(uint64_t n) { return "{\\\"RunID\\\":" + std::to_string(n) + "}"; }

// Each case runs a new client process on a new connection, so every reply has Seq 0. Telemetry 9
// succeeds with that RunID, telemetry 1 fails with a text, optin echoes its text or reports a 500,
// and port sets the handler's last port.
TEST_F(InteropTest, TheThreeMethodsRecordShapes) {
  const std::string tel = "Handler.GetTelemetryHandler", opt = "Handler.TelemetryOptInHandler",
                    upd = "Handler.UpdateAgentConfig";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"telemetry", "9"}, ok(tel, 0, resp(200, runIdJson(9)))},
      {{"telemetry", "1"}, failed(tel, 0, "open /var/opt/brivak/telemetry/data/: no such file or directory")},
      {{"optin", "no"}, ok(opt, 0, resp(200, "", "no"))},
      {{"optin", "fail"},
       ok(opt, 0, resp(500, "", "Error while reading the telemetry conf file", true, "ErrOpeningTelConf"))},
      {{"port", "8080"}, ok(upd, 0, resp(0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ClientRun r = client(c.args);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], c.want);
  }
  // The handler sets lastPort on a pool thread, so it is read under the handler's mutex.
  std::lock_guard lock(handler.mu);
  EXPECT_EQ(handler.lastPort, "8080");
}

// Each script line gives a method, an argument type name and a JSON argument. All ten calls share
// one connection and are numbered from 0, so replies with Seq 5 to 9 prove the connection survived
// the five failures before them. The Extra types carry fields that the server skips.
TEST_F(InteropTest, FailureRepliesLeaveTheConnectionUsableAndExtraFieldsAreSkipped) {
  testing_support::TempDir dir;
  const std::string tel = "Handler.GetTelemetryHandler", opt = "Handler.TelemetryOptInHandler";
  std::string script = dir.Write("calls.txt",
                                 "Handler.Nope GetHealthReq {}\n"
                                 "handler.GetTelemetryHandler GetHealthReq {}\n"
                                 "GetTelemetryHandler GetHealthReq {}\n"
                                 "Handler.TelemetryOptInHandler OptInReqInt {\"OptInInfo\":5}\n"
                                 "Handler.TelemetryOptInHandler OtherField {\"Other\":\"x\"}\n"
                                 "Handler.GetTelemetryHandler GetHealthReqExtra {\"RunID\":77}\n"
                                 "Handler.TelemetryOptInHandler OptInReqExtra {\"OptInInfo\":\"extra\"}\n"
                                 "Handler.UpdateAgentConfig AgtCisInfoExtra {\"Asi\":{\"AgtPort\":\"9090\"}}\n"
                                 "Handler.GetTelemetryHandler Empty {}\n"
                                 "Handler.TelemetryOptInHandler OptInReq {\"OptInInfo\":\"last\"}\n");
  ClientRun r = client({"script", script});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> want = {
      failed("Handler.Nope", 0, "rpc: can't find method Handler.Nope"),
      failed("handler.GetTelemetryHandler", 1, "rpc: can't find service handler.GetTelemetryHandler"),
      failed("GetTelemetryHandler", 2, "rpc: service/method request ill-formed: GetTelemetryHandler"),
      failed(opt, 3, "gob: wrong type (string) for received field OptInReqInt.OptInInfo"),
      failed(opt, 4, "gob: type mismatch: no fields matched compiling decoder for OptInReq"),
      ok(tel, 5, resp(200, runIdJson(77))),
      ok(opt, 6, resp(200, "", "extra")),
      ok("Handler.UpdateAgentConfig", 7, resp(0)),
      ok(tel, 8, resp(200, runIdJson(0))),
      ok(opt, 9, resp(200, "", "last")),
  };
  EXPECT_EQ(r.lines, want);
  std::lock_guard lock(handler.mu);
  EXPECT_EQ(handler.lastPort, "9090");
}

// ReverseOrder holds the calls, so the 50 pipelined replies come back in an order different from
// the sending order. Each reply is matched to its call only through Seq and the RunID 1000 + seq.
TEST_F(InteropTest, PipelinedCallsAreAnsweredInTheOrderTheyFinish) {
  constexpr uint64_t kCalls = 50;
  reverse = std::make_unique<ReverseOrder>(kCalls);  // the last call sent finishes first
  handler.SetReverse(reverse.get());
  ClientRun r = client({"pipeline", std::to_string(kCalls), "1000"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), kCalls);
  // Each reply pairs with its own call by Seq, whatever order the replies came in.
  std::vector<std::string> sorted = r.lines;
  std::vector<std::string> want;
  for (uint64_t seq = 0; seq < kCalls; ++seq) {
    want.push_back(ok("Handler.GetTelemetryHandler", seq, resp(200, runIdJson(1000 + seq))));
  }
  // Both lists are sorted because only the set of replies is fixed, not their order.
  std::sort(sorted.begin(), sorted.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted, want);
  // The first call could finish only after all others had: its reply is not among the first.
  auto first = std::find(r.lines.begin(), r.lines.end(), ok("Handler.GetTelemetryHandler", 0, resp(200, runIdJson(1000))));
  EXPECT_GT(first - r.lines.begin(), 0);
}

// Each of the 20 connections makes one call, hence Seq 0 everywhere; RunID 1000 + i tells them
// apart. Since the calls wait on each other, the run finishes only if every connection is served
// at the same time.
TEST_F(InteropTest, TwentyConnectionsAreServedAtOnce) {
  constexpr uint64_t kConns = 20;
  reverse = std::make_unique<ReverseOrder>(kConns);  // each call waits for others: all must be in flight
  handler.SetReverse(reverse.get());
  ClientRun r = client({"conns", std::to_string(kConns), "1000"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), kConns);
  std::set<std::string> got(r.lines.begin(), r.lines.end());
  for (uint64_t i = 0; i < kConns; ++i) {
    EXPECT_TRUE(got.contains(ok("Handler.GetTelemetryHandler", 0, resp(200, runIdJson(1000 + i))))) << i;
  }
}

// The client sends raw bytes whose header describes Seq as signed. The expected line shows that
// nothing came back before the server closed the connection.
TEST_F(InteropTest, RequestWithASignedSeqGetsNoReplyAndTheConnectionCloses) {
  ClientRun r = client({"raw-signed-seq"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "{\"bytes\":\"\",\"closed\":true}");
}

}  // namespace
