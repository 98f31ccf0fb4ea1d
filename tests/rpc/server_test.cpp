/*
 * Tests the RPC server end to end within one process. Served pairs a Server with its own registry,
 * pool and test handler and runs ServeTakenOver on one end of a socket pair on a separate thread.
 * The test talks through the other end, either with raw bytes from the encoder and wire builders
 * or through a Client with ids of its own. Covered are the upgrade status line, exact first-reply
 * bytes, failure replies that keep the connection going, replies in completion order, closing on
 * undecodable or truncated input, HTTP handling, stats and registration rules.
 */
#include "agent/rpc/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/rpc/client.h"
#include "agent/rpc/encoder.h"
#include "support/log_capture.h"
#include "test_service.h"
#include "wire_builder.h"

namespace {

using agent::rpc::Client;
using agent::rpc::CachedThreadPool;
using agent::rpc::EmptyRecord;
using agent::rpc::Response;
using agent::rpc::Server;
using agent::rpc::TypeRegistry;
using namespace rpc_test;

// Written before any RPC bytes. Tests read exactly its length so that the next read starts at the
// first RPC message.
const std::string kStatusLine = "HTTP/1.0 200 Connected to Go RPC\n\n";
// The zero byte that ends a record value.
const std::string kEnd(1, '\0');

// A server with its own type ids and threads, serving one socket pair on a thread of its own.
struct Served {
  // leftover is captured by value, so the span that Bytes builds over the lambda's copy stays
  // valid for as long as the server runs.
  explicit Served(uint64_t maxMessage = agent::rpc::kMaxMessageLength, std::string leftover = {})
      : server(Server::Options{&registry, &pool, maxMessage}) {
    EXPECT_TRUE(server.Register(handler.Make()));
    serving = std::thread([this, leftover] { server.ServeTakenOver(*pair.server, Bytes(leftover)); });
  }
  // Closing the peer ends the server's input, and opening the gate releases any call a test left
  // blocked. Both are needed before join can return.
  ~Served() {
    pair.peer->Close();
    handler.gate.Open();
    serving.join();
  }
  // Reads the status line, then talks RPC through a client with ids of its own.
  Client& Peer() {
    // Created on first use, so tests that read raw bytes never consume the status line twice.
    if (!client) {
      EXPECT_EQ(pair.ReadPeer(kStatusLine.size()), kStatusLine);
      client = std::make_unique<Client>(*pair.peer, std::span<const uint8_t>{}, peerIds);
    }
    return *client;
  }

  TypeRegistry registry;
  CachedThreadPool pool;
  TestHandler handler;
  Server server;
  SocketPair pair;
  // Separate from registry so the client numbers its types on its own, as a remote caller would.
  TypeRegistry peerIds;
  std::unique_ptr<Client> client;
  std::thread serving;
};

// A request header followed by its argument. Because the encoder remembers what it has sent, only
// the first request of each type carries definitions.
template <class A>
std::string requestBytes(agent::rpc::Encoder& enc, std::string method, uint64_t seq, const A& arg) {
  agent::rpc::StringSink out;
  EXPECT_TRUE(enc.Encode(agent::rpc::Request{std::move(method), seq}, out));
  EXPECT_TRUE(enc.Encode(arg, out));
  return out.bytes;
}

// The first reply of a fresh server is the encoder test's 221-byte example with the document
// {"RunID":7} in place of {}, which is 11 - 2 = 9 bytes longer.
TEST(ServerTest, UpgradeWritesTheStatusLineAloneThenTheFirstReplyOfTheProcess) {
  Served s;
  EXPECT_EQ(s.pair.ReadPeer(kStatusLine.size()), kStatusLine);
  TypeRegistry ids;
  agent::rpc::Encoder enc(ids);
  s.pair.WritePeer(requestBytes(enc, "Handler.GetTelemetryHandler", 1, GetHealthReq{7}));
  // Reads the three leading messages first, then the RPCResp value, whose size depends on the
  // document.
  std::string reply = s.pair.ReadPeer(57 + 1 + 34 + 1 + 115 + 1);  // the first three messages
  std::string doc = "{\"RunID\":7}";
  reply += s.pair.ReadPeer(2 + 4 + 2 + doc.size() + 1 + 1);
  EXPECT_EQ(reply.size(), 221u + doc.size() - 2);
  // Messages start at 0, then at 57 + 1 = 58, then at 58 + 34 + 1 = 93; the value starts at 93 +
  // 115 + 1 = 209.
  EXPECT_EQ(ToHex(reply.substr(0, 4)), "39 7F 03 01");
  EXPECT_EQ(ToHex(reply.substr(58, 4)), "22 FF 80 01");
  EXPECT_EQ(ToHex(reply.substr(93, 4)), "73 FF 81 03");
  EXPECT_EQ(ToHex(reply.substr(209)), ToHex(Msg(Hex("FF 82 05 FE 01 90 01") + Text(doc) + kEnd)));
}

// ServeConnection on a MemoryStream runs on the test thread. Its input holds one found call and
// one missing call.
TEST(ServerTest, EachReplyLeavesInOneWriteAndTheConnectionClosesOnce) {
  TypeRegistry ids, peerIds;
  CachedThreadPool pool;
  TestHandler handler;
  Server server(Server::Options{&ids, &pool});
  ASSERT_TRUE(server.Register(handler.Make()));
  agent::rpc::Encoder enc(peerIds);
  std::string calls = requestBytes(enc, "Handler.GetTelemetryHandler", 1, GetHealthReq{});
  calls += requestBytes(enc, "Handler.Nope", 2, GetHealthReq{});
  MemoryStream stream(calls);
  server.ServeConnection(stream);  // returns after the end of the input, once both replied
  // Two writes for two replies show that each header and body leave together. A single close shows
  // the stream is closed exactly once at the end.
  EXPECT_EQ(stream.Writes(), 2);
  EXPECT_EQ(stream.Closes(), 1);
}

// A missing method's body is the empty record. As the first new type after Response on this
// connection, it goes out with its definition under the next id.
TEST(ServerTest, FirstCallOfAMissingMethodGetsTheEmptyRecordUnderTheNextId) {
  Served s;
  EXPECT_EQ(s.pair.ReadPeer(kStatusLine.size()), kStatusLine);
  TypeRegistry ids;
  agent::rpc::Encoder enc(ids);
  s.pair.WritePeer(requestBytes(enc, "Handler.Nope", 3, GetHealthReq{}));
  std::string text = "rpc: can't find method Handler.Nope";
  std::string header = Msg(Hex("FF 80 01") + Text("Handler.Nope") + "\x01\x03\x01" + Text(text) + kEnd);
  // The first 58 bytes are the Response definition, and 11 + 4 are the empty record's definition
  // and value messages.
  std::string got = s.pair.ReadPeer(58 + header.size() + 11 + 4);
  EXPECT_EQ(ToHex(got.substr(58)), ToHex(header + Hex("0A FF 81 03 01 02 FF 82 00 00 00 03 FF 82 00")));
}

// Every failure gets a header carrying the error text and an empty-record body. A normal call on
// the same connection then still succeeds. Seq rises per case so each reply is checked against its
// own call.
TEST(ServerTest, LookupAndArgumentFailuresReplyAndTheConnectionGoesOn) {
  Served s;
  Client& peer = s.Peer();
  struct Case {
    std::string method;
    std::function<agent::Status(Client&, const std::string&, uint64_t)> send;
    std::string want;
  };
  auto health = [](Client& c, const std::string& m, uint64_t seq) { return c.Send(m, seq, GetHealthReq{}); };
  // The last two cases send a record whose field names do not match the expected argument:
  // decoding fails rather than yielding a zero argument.
  std::vector<Case> cases = {
      {"Handler.Nope", health, "rpc: can't find method Handler.Nope"},
      {"handler.GetTelemetryHandler", health, "rpc: can't find service handler.GetTelemetryHandler"},
      {"GetTelemetryHandler", health, "rpc: service/method request ill-formed: GetTelemetryHandler"},
      {"Handler.GetTelemetryHandler.x", health, "rpc: can't find service Handler.GetTelemetryHandler.x"},
      {"", health, "rpc: service/method request ill-formed: "},
      {"Handler.TelemetryOptInHandler", [](Client& c, const std::string& m, uint64_t seq) { return c.Send(m, seq, AgtSpecInfo{"x"}); },
       "gob: type mismatch: no fields matched compiling decoder for OptInReq"},
      {"Handler.GetTelemetryHandler", [](Client& c, const std::string& m, uint64_t seq) { return c.Send(m, seq, OptInReq{"x"}); },
       "gob: type mismatch: no fields matched compiling decoder for GetHealthReq"},
  };
  uint64_t seq = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " / " + c.want);
    ASSERT_TRUE(c.send(peer, c.method, ++seq));
    agent::Result<Response> header = peer.ReceiveHeader();
    ASSERT_TRUE(header);
    EXPECT_EQ(header->ServiceMethod, c.method);
    EXPECT_EQ(header->Seq, seq);
    EXPECT_EQ(header->Error, c.want);
    EmptyRecord body;
    EXPECT_TRUE(peer.ReceiveBody(body));  // the body is the empty record
    RPCResp reply;
    agent::Result<std::string> ok = peer.Call("Handler.TelemetryOptInHandler", OptInReq{"yes"}, reply);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "");
    EXPECT_EQ(reply.HttpErrorMessage, "yes");
  }
}

// As the cases show, RunID selects the handler's outcome. A failure text or an exception replaces
// the reply, so the code reads 0 from the freshly zeroed reply, while an empty text counts as
// success and keeps the code.
TEST(ServerTest, MethodOutcomes) {
  Served s;
  Client& peer = s.Peer();
  struct Case {
    const char* name;
    uint64_t runId;
    std::string wantError;
    int64_t wantCode;
  } cases[] = {
      {"success", 9, "", 200},
      {"failure text replaces the reply", 1, "open /var/opt/brivak/telemetry/data/: no such file or directory", 0},
      {"an empty failure text counts as success", 2, "", 7},
      {"an exception becomes a failure", 4, "rpc: method Handler.GetTelemetryHandler failed: boom", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RPCResp reply;
    agent::Result<std::string> got = peer.Call("Handler.GetTelemetryHandler", GetHealthReq{c.runId}, reply);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.wantError);
    EXPECT_EQ(reply.HttpRespCode, c.wantCode);
  }
  RPCResp zero;
  zero.HttpRespCode = 99;
  agent::Result<std::string> got = peer.Call("Handler.UpdateAgentConfig", AgtCisInfo{{"8080"}}, zero);
  ASSERT_TRUE(got);
  EXPECT_EQ(zero.HttpRespCode, 99);  // the zero reply carries nothing, so nothing changes here
  std::lock_guard lock(s.handler.mu);
  EXPECT_EQ(s.handler.lastPort, "8080");
}

// The request is written raw through the wire builders with Seq 0 and an argument value that has
// no fields.
TEST(ServerTest, SeqZeroIsLeftOutOfTheReplyHeader) {
  Served s;
  EXPECT_EQ(s.pair.ReadPeer(kStatusLine.size()), kStatusLine);
  s.pair.WritePeer(RequestDef() + RequestValue("Handler.GetTelemetryHandler", 0) +
                   RecordDef(66, "GetHealthReq", {{"RunID", 3}}) + Value(66, kEnd));
  // 58 bytes of Response definition, then a 33-byte header in which Seq is left out.
  std::string got = s.pair.ReadPeer(58 + 33);
  EXPECT_EQ(ToHex(got.substr(58)), ToHex(Hex("20 FF 80 01 1B") + "Handler.GetTelemetryHandler" + kEnd));
}

// UpdateAgentConfig with port "slow" waits on the handler's gate, so the call sent second replies
// first. Opening the gate releases the first call.
TEST(ServerTest, RepliesLeaveInTheOrderTheCallsFinish) {
  Served s;
  Client& peer = s.Peer();
  ASSERT_TRUE(peer.Send("Handler.UpdateAgentConfig", 1, AgtCisInfo{{"slow"}}));
  ASSERT_TRUE(peer.Send("Handler.GetTelemetryHandler", 2, GetHealthReq{}));
  agent::Result<Response> first = peer.ReceiveHeader();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Seq, 2u);
  RPCResp body;
  ASSERT_TRUE(peer.ReceiveBody(body));
  EXPECT_EQ(body.JsonBytes, "{\"RunID\":0}");
  s.handler.gate.Open();
  agent::Result<Response> second = peer.ReceiveHeader();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Seq, 1u);
  EXPECT_EQ(second->ServiceMethod, "Handler.UpdateAgentConfig");
}

// Once the header cannot be decoded, the server stops reading. It still writes the reply of the
// call already running, then closes, so the client sees that one reply and then EOF.
TEST(ServerTest, UndecodableHeaderEndsReadingAfterTheCallsInProgressReplied) {
  Served s;
  Client& peer = s.Peer();
  ASSERT_TRUE(peer.Send("Handler.UpdateAgentConfig", 1, AgtCisInfo{{"slow"}}));
  // Makes sure the slow call is running before the bad header arrives.
  s.handler.gate.WaitForWaiters(1);
  // A Request whose Seq the caller describes as a signed integer.
  s.pair.WritePeer(RecordDef(120, "Request", {{"ServiceMethod", 6}, {"Seq", 2}}) + Value(120, "\x01" + Text("Handler.UpdateAgentConfig") + "\x01\x04" + kEnd) +
                   RecordDef(121, "AgtCisInfo", {}) + Value(121, kEnd));
  s.handler.gate.Open();
  agent::Result<Response> header = peer.ReceiveHeader();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Seq, 1u);
  RPCResp body;
  ASSERT_TRUE(peer.ReceiveBody(body));
  agent::Result<Response> none = peer.ReceiveHeader();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "EOF");  // the agent closed its side after the one reply
  // The serving thread ended together with the connection, so it is joined here and replaced by an
  // empty thread, keeping the join in Served's destructor valid.
  s.serving.join();
  s.serving = std::thread([] {});
}

// The argument's decode error travels in the reply header: EOF when no argument bytes came,
// unexpected EOF when the stream stopped inside the argument. The body is still the empty record,
// and then the server closes.
TEST(ServerTest, ArgumentCutShortByTheEndOfTheStreamStillGetsItsReply) {
  struct Case {
    const char* name;
    size_t keep;  // bytes of the argument's messages that are sent
    std::string want;
  } cases[] = {{"stream ends before the argument", 0, "EOF"}, {"stream ends inside the argument", 3, "unexpected EOF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    EXPECT_EQ(s.pair.ReadPeer(kStatusLine.size()), kStatusLine);
    std::string arg = RecordDef(66, "GetHealthReq", {{"RunID", 3}}) + Value(66, kEnd);
    s.pair.WritePeer(RequestDef() + RequestValue("Handler.GetTelemetryHandler", 5) + arg.substr(0, c.keep));
    // Ends the server's input while the peer can still read the reply.
    s.pair.peer->CloseWrite();
    agent::rpc::BufferedReader reader(*s.pair.peer);
    agent::rpc::Decoder dec(reader);
    Response header;
    ASSERT_TRUE(dec.Decode(header));
    EXPECT_EQ(header.Error, c.want);
    EXPECT_EQ(header.Seq, 5u);
    EmptyRecord body;
    EXPECT_TRUE(dec.Decode(body));
    EXPECT_FALSE(dec.Decode(header));  // then the agent closes
  }
}

// Closing the peer while a call is blocked: once released, the call still completes (lastPort is
// set), its reply goes nowhere, and serving returns instead of waiting for more input.
TEST(ServerTest, CallerGoneWhileACallRunsDoesNotHoldTheConnection) {
  Served s;
  Client& peer = s.Peer();
  ASSERT_TRUE(peer.Send("Handler.UpdateAgentConfig", 1, AgtCisInfo{{"slow"}}));
  s.handler.gate.WaitForWaiters(1);
  s.pair.peer->Close();
  s.handler.gate.Open();
  s.serving.join();  // returns once the call has written its (lost) reply
  s.serving = std::thread([] {});
  std::lock_guard lock(s.handler.mu);
  EXPECT_EQ(s.handler.lastPort, "slow");
}

// A 96-byte limit makes either the body or a header with an 80-character method name too big. The
// server logs which of the two failed, sends what it had already buffered, then closes.
TEST(ServerTest, EncodingFailureLogsFlushesWhatWasBufferedAndCloses) {
  struct Case {
    const char* name;
    std::string method;
    uint64_t runId;
    std::string log;
  } cases[] = {
      {"body too big", "Handler.GetTelemetryHandler", 3, "rpc: gob error encoding body: gob: encoder: message too big"},
      {"header too big", "Handler." + std::string(80, 'N'), 0,
       "rpc: gob error encoding response: gob: encoder: message too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner block so that Served is torn down, and its threads joined, before
    // the log is checked.
    testing_support::LogCapture log;
    {
      Served s(/*maxMessage=*/96);
      Client& peer = s.Peer();
      ASSERT_TRUE(peer.Send(c.method, 1, GetHealthReq{c.runId}));
      std::string rest = s.pair.ReadPeerToEnd();  // what was buffered, then the end of the stream
      EXPECT_EQ(ToHex(rest.substr(0, 4)), "39 7F 03 01");  // at least the Response definition
      s.serving.join();
      s.serving = std::thread([] {});
    }
    EXPECT_TRUE(log.Contains(c.log)) << log.Raw();
  }
}

// Records answers and counts takeovers. With no stream set, TakeOver fails so the logging path can
// be tested.
class FakeExchange final : public agent::rpc::HttpExchange {
 public:
  void Answer(const agent::rpc::HttpAnswer& a) override { answers.push_back(a); }
  agent::Result<agent::rpc::TakenOver> TakeOver() override {
    ++takeOvers;
    if (!stream) return agent::Fail("hijack failed");
    return agent::rpc::TakenOver{stream, leftover};
  }
  std::vector<agent::rpc::HttpAnswer> answers;
  int takeOvers = 0;
  agent::rpc::ByteStream* stream = nullptr;
  std::vector<uint8_t> leftover;
};

// The method check is case-sensitive: a lowercase connect or an empty method is refused like the
// others, and no takeover is attempted.
TEST(ServerTest, HttpHandlerRefusesAnythingButConnect) {
  TypeRegistry ids;
  CachedThreadPool pool;
  Server server(Server::Options{&ids, &pool});
  for (const char* method : {"GET", "POST", "PUT", "HEAD", "connect", ""}) {
    SCOPED_TRACE(method);
    FakeExchange ex;
    server.HandleHttp({method, "/_goRPC_", "127.0.0.1:4000"}, ex);
    ASSERT_EQ(ex.answers.size(), 1u);
    EXPECT_EQ(ex.answers[0].status, 405);
    EXPECT_EQ(ex.answers[0].contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(ex.answers[0].body, "405 must CONNECT\n");
    EXPECT_EQ(ex.takeOvers, 0);
  }
}

// A failed takeover is logged with the peer address, and no HTTP answer is sent.
TEST(ServerTest, HttpHandlerLogsAFailedTakeOver) {
  testing_support::LogCapture log;
  TypeRegistry ids;
  CachedThreadPool pool;
  Server server(Server::Options{&ids, &pool});
  FakeExchange ex;
  server.HandleHttp({"CONNECT", "/_goRPC_", "10.0.0.1:5555"}, ex);
  EXPECT_EQ(ex.takeOvers, 1);
  EXPECT_TRUE(ex.answers.empty());
  EXPECT_TRUE(log.Contains("rpc hijacking 10.0.0.1:5555: hijack failed")) << log.Raw();
}

// The request sits in leftover, as if it had been read along with the CONNECT head. A reply
// arrives without the peer writing anything, so the server must decode the leftover bytes before
// reading the stream.
TEST(ServerTest, BytesReadBeyondTheConnectRequestAreServed) {
  TypeRegistry ids;
  CachedThreadPool pool;
  TestHandler handler;
  Server server(Server::Options{&ids, &pool});
  ASSERT_TRUE(server.Register(handler.Make()));
  SocketPair pair;
  TypeRegistry peerIds;
  agent::rpc::Encoder enc(peerIds);
  std::string early = requestBytes(enc, "Handler.GetTelemetryHandler", 1, GetHealthReq{5});
  FakeExchange ex;
  ex.stream = pair.server.get();
  ex.leftover.assign(early.begin(), early.end());
  // HandleHttp keeps serving the taken-over connection until the peer closes, hence the separate
  // thread.
  std::thread serving([&] { server.HandleHttp({"CONNECT", "/_goRPC_", "127.0.0.1:4000"}, ex); });
  EXPECT_EQ(pair.ReadPeer(kStatusLine.size()), kStatusLine);
  Client peer(*pair.peer, {}, peerIds);
  agent::Result<Response> header = peer.ReceiveHeader();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Error, "");
  RPCResp reply;
  ASSERT_TRUE(peer.ReceiveBody(reply));
  EXPECT_EQ(reply.JsonBytes, "{\"RunID\":5}");
  pair.peer->Close();
  serving.join();
}

// Aux is registered after Handler yet listed first: services and methods are sorted by name. calls
// counts calls that reached the method, the failing one included, but not the missing-method call.
TEST(ServerTest, StatsListServicesAndMethodsByNameWithTheirCounts) {
  Served s;
  agent::rpc::Service aux("Aux");
  aux.Method<OptInReq, RPCResp>("Zeta", [](const OptInReq&, RPCResp&) -> agent::Status { return {}; });
  aux.Method<OptInReq, RPCResp>("Alpha", [](const OptInReq&, RPCResp&) -> agent::Status { return {}; });
  ASSERT_TRUE(s.server.Register(std::move(aux)));
  Client& peer = s.Peer();
  RPCResp reply;
  ASSERT_TRUE(peer.Call("Handler.GetTelemetryHandler", GetHealthReq{}, reply));
  ASSERT_TRUE(peer.Call("Handler.GetTelemetryHandler", GetHealthReq{1}, reply));  // a failing call counts too
  ASSERT_TRUE(peer.Call("Handler.Nope", GetHealthReq{}, reply));                  // a missing method does not
  std::vector<agent::rpc::ServiceStats> stats = s.server.Stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].name, "Aux");
  EXPECT_EQ(stats[0].methods[0].name, "Alpha");
  EXPECT_EQ(stats[0].methods[1].name, "Zeta");
  EXPECT_EQ(stats[1].name, "Handler");
  ASSERT_EQ(stats[1].methods.size(), 3u);
  const agent::rpc::MethodStats& tel = stats[1].methods[0];
  EXPECT_EQ(tel.name, "GetTelemetryHandler");
  EXPECT_EQ(tel.argType, "handler.GetHealthReq");
  EXPECT_EQ(tel.replyType, "handler.RPCResp");
  EXPECT_EQ(tel.calls, 2u);
  EXPECT_EQ(stats[1].methods[1].name, "TelemetryOptInHandler");
  EXPECT_EQ(stats[1].methods[1].calls, 0u);
  EXPECT_EQ(stats[1].methods[2].name, "UpdateAgentConfig");
  EXPECT_EQ(stats[1].methods[2].argType, "agent.AgtCisInfo");
}

// Handler is registered first so the last case can hit the duplicate-name rule. A service whose
// only method starts lowercase is refused as having no methods.
TEST(ServerTest, RegistrationRules) {
  TypeRegistry ids;
  CachedThreadPool pool;
  Server server(Server::Options{&ids, &pool});
  auto with = [](std::string service, std::vector<std::string> methods) {
    agent::rpc::Service s(std::move(service));
    for (auto& m : methods) s.Method<OptInReq, RPCResp>(m, [](const OptInReq&, RPCResp&) -> agent::Status { return {}; });
    return s;
  };
  ASSERT_TRUE(server.Register(with("Handler", {"Get"})));
  struct Case {
    agent::rpc::Service service;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({with("", {"Get"}), "rpc.Register: no service name"});
  cases.push_back({with("handler", {"Get"}), "rpc.Register: type handler is not exported"});
  cases.push_back({with("Empty", {}), "rpc.Register: type Empty has no exported methods of suitable type"});
  cases.push_back({with("Hidden", {"get"}), "rpc.Register: type Hidden has no exported methods of suitable type"});
  cases.push_back({with("Handler", {"Other"}), "rpc: service already defined: Handler"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.want);
    agent::Status st = server.Register(std::move(c.service));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.want);
  }
}

}  // namespace
