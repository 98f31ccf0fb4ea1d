/*
 * Tests the gob Decoder against bytes from the agent's Encoder, hex fixtures from a Go peer, and
 * hand-built wire pieces. Each Reading chains a MemoryStream, a BufferedReader and a Decoder. Type
 * definitions the decoder receives persist across Decode calls, so every stream sends definitions
 * before the values that use them. The tests cover round trips at several chunk sizes, skipping
 * fields and values the target lacks, lenient records, exact error texts, recovery after an error,
 * and memory bounds on announced lengths.
 */
#include "agent/rpc/decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "agent/rpc/encoder.h"
#include "agent/rpc/messages.h"
#include "go_fixtures.h"
#include "rpc_test_support.h"
#include "wire_builder.h"

namespace rpc_narrow {
// Its fields are narrower than 64 bits, plus a NilInterface, so that range checks and interface
// values can be exercised.
struct Narrow {
  int8_t Small = 0;
  uint16_t Port = 0;
  std::vector<uint8_t> Raw;
  agent::rpc::NilInterface Any;
};
}  // namespace rpc_narrow

// Binds each remote field name to a member of Narrow. The FailureTexts cases address these fields
// by the same names.
template <>
struct agent::rpc::RecordTraits<rpc_narrow::Narrow> {
  static constexpr std::string_view kName = "Narrow";
  static void Describe(RecordBuilder<rpc_narrow::Narrow>& r) {
    r.Field("Small", &rpc_narrow::Narrow::Small);
    r.Field("Port", &rpc_narrow::Narrow::Port);
    r.Field("Raw", &rpc_narrow::Narrow::Raw);
    r.Field("Any", &rpc_narrow::Narrow::Any);
  }
};

namespace {

using agent::rpc::BufferedReader;
using agent::rpc::Decoder;
using agent::rpc::Encoder;
using agent::rpc::Request;
using agent::rpc::StringSink;
using agent::rpc::TypeRegistry;
using rpc_narrow::Narrow;
using namespace rpc_test;
namespace tid = agent::rpc::type_id;

// A single zero byte. It ends a record's field list, and it also precedes a top-level value that
// is not a record.
const std::string kEnd(1, '\0');

// A decoder over a fixed input, delivered in pieces of `chunk` bytes.
struct Reading {
  // Members initialize in declaration order, and each one refers to the one before it, so this
  // order must stay.
  explicit Reading(std::string input, size_t chunk = SIZE_MAX) : stream(std::move(input), chunk) {}
  MemoryStream stream;
  BufferedReader reader{stream};
  Decoder decoder{reader};
};

// Success maps to an empty string, so expectations compare texts and print the error when a test
// fails.
std::string errorOf(const agent::Status& st) { return st ? "" : st.error().text; }

TEST(DecoderTest, ReadsWhatTheEncoderWrites) {
  TypeRegistry peer;
  Encoder enc(peer);
  StringSink out;
  RPCResp resp;
  resp.Err = true;
  resp.HttpErrorCode = "ErrInternalError";
  resp.HttpErrorMessage = "Error in processing json";
  resp.HttpRespCode = -500;
  // Four bytes, including a zero and 0xff, to show binary content survives inside a text field.
  resp.JsonBytes = std::string("\0\xff{}", 4);
  // -128 and 65535 are the extremes of int8 and uint16.
  Narrow narrow{-128, 65535, {0, 1, 255}, {}};
  ASSERT_TRUE(enc.Encode(resp, out));
  ASSERT_TRUE(enc.Encode(AgtCisInfo{{"8080"}}, out));
  ASSERT_TRUE(enc.Encode(AgtCisInfo{}, out));
  ASSERT_TRUE(enc.Encode(narrow, out));
  ASSERT_TRUE(enc.Encode(RPCResp{}, out));

  // Chunks of 1 and 7 bytes split lengths, type ids and field data across reads. SIZE_MAX delivers
  // everything at once.
  for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    Reading r(out.bytes, chunk);
    RPCResp gotResp;
    ASSERT_TRUE(r.decoder.Decode(gotResp));
    EXPECT_EQ(gotResp.Err, true);
    EXPECT_EQ(gotResp.HttpErrorCode, "ErrInternalError");
    EXPECT_EQ(gotResp.HttpErrorMessage, "Error in processing json");
    EXPECT_EQ(gotResp.HttpRespCode, -500);
    EXPECT_EQ(gotResp.JsonBytes, resp.JsonBytes);
    AgtCisInfo cis;
    ASSERT_TRUE(r.decoder.Decode(cis));
    EXPECT_EQ(cis.Asi.AgtPort, "8080");
    AgtCisInfo empty{{"stale"}};
    ASSERT_TRUE(r.decoder.Decode(empty));
    // The default AgtCisInfo was encoded with no fields, so decoding it writes nothing into the
    // target.
    EXPECT_EQ(empty.Asi.AgtPort, "stale");  // fields that do not occur keep what the target held
    Narrow gotNarrow;
    ASSERT_TRUE(r.decoder.Decode(gotNarrow));
    EXPECT_EQ(gotNarrow.Small, -128);
    EXPECT_EQ(gotNarrow.Port, 65535);
    EXPECT_EQ(gotNarrow.Raw, narrow.Raw);
    RPCResp zero;
    ASSERT_TRUE(r.decoder.Decode(zero));
    EXPECT_EQ(zero.HttpRespCode, 0);
    // The stream is now exhausted between messages, which gives plain "EOF", not "unexpected EOF".
    EXPECT_EQ(errorOf(r.decoder.Decode(zero)), "EOF");
  }
}

// Streams from a Go peer carrying fields that GetHealthReq lacks. Decoding must skip them and
// still read RunID in both messages.
TEST(DecoderTest, SkipsEveryKindThatAGoPeerSends) {
  struct Case {
    const char* name;
    const char* stream;
    uint64_t first;
    uint64_t second;
  } cases[] = {
      {"every kind as extra fields", kGoEveryKind, 42, 43},
      {"interface value split over two messages", kGoSplitInterface, 44, 45},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      Reading r(Hex(c.stream), chunk);
      GetHealthReq a, b;
      ASSERT_EQ(errorOf(r.decoder.Decode(a)), "");
      EXPECT_EQ(a.RunID, c.first);
      ASSERT_EQ(errorOf(r.decoder.Decode(b)), "");
      EXPECT_EQ(b.RunID, c.second);
    }
  }
}

TEST(DecoderTest, DiscardDropsOneValueOfAnyKind) {
  // The input holds the Go fixture's two values, a top-level text value, and a Request definition
  // under id 100 followed by a value that uses it.
  Reading r(Hex(kGoEveryKind) + Value(tid::kText, kEnd + Text("single")) + RequestDef(100) +
            RequestValue("Handler.X", 3, 100));
  ASSERT_TRUE(r.decoder.Discard());  // the record with every kind
  GetHealthReq b;
  ASSERT_TRUE(r.decoder.Decode(b));
  EXPECT_EQ(b.RunID, 43u);
  ASSERT_TRUE(r.decoder.Discard());  // a single text value
  Request req;
  ASSERT_TRUE(r.decoder.Decode(req));
  EXPECT_EQ(req.ServiceMethod, "Handler.X");
  EXPECT_EQ(req.Seq, 3u);
}

// Records that depart from the usual layout but still decode: a missing end marker, trailing
// bytes, no fields at all, a message holding only the type id, and extra nested fields that have
// to be skipped.
TEST(DecoderTest, AcceptsLenientRecords) {
  struct Case {
    const char* name;
    std::string stream;
    Request want;
  } cases[] = {
      {"no end marker", RequestDef() + Msg(Int(65) + "\x01" + Text("A.B") + "\x01\x05"), {"A.B", 5}},
      {"bytes after the value are ignored", RequestDef() + Msg(Int(65) + "\x01" + Text("A.B") + kEnd + "junk"), {"A.B", 0}},
      {"record without fields", RecordDef(70, "Nothing", {}) + Value(70, kEnd), {"", 0}},
      {"value without any byte", RequestDef() + Msg(Int(65)), {"", 0}},
      {"extra nested record and list", RecordDef(66, "In", {{"L", 67}}) + ListDef(67, tid::kInt) +
           RecordDef(65, "Req", {{"X", 66}, {"ServiceMethod", tid::kText}, {"Seq", tid::kUint}}) +
           Value(65, "\x01\x01\x03\x02\x04\x06" + kEnd + "\x01" + Text("S.M") + "\x01\x07" + kEnd),
       {"S.M", 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reading r(c.stream);
    Request got;
    ASSERT_EQ(errorOf(r.decoder.Decode(got)), "");
    EXPECT_EQ(got.ServiceMethod, c.want.ServiceMethod);
    EXPECT_EQ(got.Seq, c.want.Seq);
  }
}

// Each case decodes one malformed stream into its target and expects the exact error text, so
// changing any message wording breaks this test.
TEST(DecoderTest, FailureTexts) {
  using Target = std::function<agent::Status(Decoder&)>;
  Target request = [](Decoder& d) { Request r; return d.Decode(r); };
  Target optIn = [](Decoder& d) { OptInReq r; return d.Decode(r); };
  Target cis = [](Decoder& d) { AgtCisInfo r; return d.Decode(r); };
  Target narrow = [](Decoder& d) { Narrow r; return d.Decode(r); };
  // A Request definition; the value cases appended after it send their values with id 65.
  const std::string req = RequestDef();
  // A list whose element type is itself, so nesting can go as deep as the input does.
  const std::string selfList = ListDef(70, 70);
  std::string deep;
  // 150 nested list starts, past the 100-level limit named in the expected text.
  for (int i = 0; i < 150; ++i) deep += "\x01";
  // Integers use gob's form: a byte below 0x80 is the value itself, otherwise it is minus the byte
  // count. For example, FB means five bytes, so FB 02 00 00 00 00 is 2^33. F7 means nine bytes,
  // which is more than a uint64 holds.
  struct Case {
    const char* name;
    std::string stream;
    Target target;
    std::string want;
  } cases[] = {
      {"nothing at all", "", request, "EOF"},
      {"length of 2^33", Hex("FB 02 00 00 00 00"), request, "invalid message length"},
      {"length announcing nine bytes", Hex("F7 01"), request, "gob: encoded unsigned integer out of range"},
      {"stream ends inside the length", Hex("FE 01"), request, "unexpected EOF"},
      {"stream ends inside the message", Hex("05 FF 80"), request, "unexpected EOF"},
      {"stream ends after a definition", req, request, "unexpected EOF"},
      {"id defined twice", req + req, request, "gob: duplicate type received"},
      {"id below 64 defined", Msg(Int(-10) + "\x03\x01" + Header("X", 10) + kEnd + kEnd), request,
       "gob: duplicate type received"},
      {"bytes after a definition", Msg(RecordDef(65, "Request", {}).substr(1) + "\x07"), request,
       "extra data in buffer"},
      {"undefined id", Value(70, kEnd), request, "gob: unknown type id or corrupted data"},
      {"reserved id", Value(12, kEnd), request, "gob: unknown type id or corrupted data"},
      {"basic value into a record", Value(tid::kText, kEnd + Text("x")), request,
       "gob: type mismatch in decoder: want struct type rpc.Request; got non-struct"},
      {"list value into a record", ListDef(70, tid::kInt) + Value(70, kEnd + "\x00"), request,
       "gob: type mismatch in decoder: want struct type rpc.Request; got non-struct"},
      {"Seq sent as a signed integer",
       RecordDef(65, "Request", {{"ServiceMethod", tid::kText}, {"Seq", tid::kInt}}) + Value(65, kEnd), request,
       "gob: wrong type (uint64) for received field Request.Seq"},
      {"OptInInfo sent as a signed integer", RecordDef(65, "OptInReq", {{"OptInInfo", tid::kInt}}) + Value(65, kEnd),
       optIn, "gob: wrong type (string) for received field OptInReq.OptInInfo"},
      {"no field of the same name", RecordDef(65, "OptInReq", {{"Other", tid::kText}}) + Value(65, kEnd), optIn,
       "gob: type mismatch: no fields matched compiling decoder for OptInReq"},
      {"names compare with case", RecordDef(65, "OptInReq", {{"optInInfo", tid::kText}}) + Value(65, kEnd), optIn,
       "gob: type mismatch: no fields matched compiling decoder for OptInReq"},
      {"nested record sent as text", RecordDef(65, "AgtCisInfo", {{"Asi", tid::kText}}) + Value(65, kEnd), cis,
       "gob: type mismatch in decoder: want struct type agent.AgtSpecInfo; got non-struct"},
      {"nested record of an undefined id", RecordDef(65, "AgtCisInfo", {{"Asi", 99}}) + Value(65, kEnd), cis,
       "gob: unknown type id or corrupted data"},
      {"empty field name", RecordDef(65, "Odd", {{"", tid::kText}}) + Value(65, kEnd), request,
       "gob: empty name for remote field of type Odd"},
      {"field number beyond the last", req + Value(65, "\x03\x01" + kEnd), request,
       "gob: bad data: field numbers out of bounds"},
      {"huge field delta", req + Value(65, Hex("F8 FF FF FF FF FF FF FF FF 00")), request,
       "gob: bad data: field numbers out of bounds"},
      {"message ends inside a field", req + Msg(Int(65) + "\x01"), request, "EOF"},
      {"text longer than the message", req + Value(65, "\x01\x05" + std::string("ab")), request,
       "gob: announced length 5 exceeds the 2 bytes left in the message"},
      {"number longer than the message", req + Value(65, "\x02" + Hex("FD 01")), request,
       "gob: announced length 3 exceeds the 1 bytes left in the message"},
      {"number announcing nine bytes", req + Value(65, "\x02" + Hex("F7 01 02 03 04 05 06 07 08 09")), request,
       "gob: encoded unsigned integer out of range"},
      {"list count beyond the message",
       ListDef(66, tid::kInt) + RecordDef(65, "R", {{"L", 66}, {"Seq", tid::kUint}}) + Value(65, "\x01" + Hex("FE 10 00") + "\x02"),
       request, "gob: element count 4096 exceeds the 1 bytes left in the message"},
      {"array of another length", ArrayDef(66, tid::kInt, 3) + RecordDef(65, "R", {{"A", 66}, {"Seq", tid::kUint}}) +
                                      Value(65, "\x01\x02\x02\x04" + kEnd),
       request, "gob: array length 2 does not match its type's length 3"},
      {"skipped field of an undefined type", RecordDef(65, "R", {{"X", 99}, {"Seq", tid::kUint}}) + Value(65, "\x01\x00" + kEnd),
       request, "gob: unknown type id or corrupted data"},
      {"self-referencing list nested too deep",
       selfList + RecordDef(65, "R", {{"L", 70}, {"Seq", tid::kUint}}) + Value(65, "\x01" + deep), request,
       "gob: values nested more than 100 levels deep"},
      {"integer too large for a narrow field", RecordDef(65, "Narrow", {{"Small", tid::kInt}}) + Value(65, "\x01" + Int(128) + kEnd),
       narrow, "gob: value for \"Small\" out of range"},
      {"interface field holding a value", RecordDef(65, "Narrow", {{"Any", tid::kInterface}}) +
                                              Value(65, "\x01" + Text("main.T") + "\x0C\x02\x00\x00" + kEnd),
       narrow, "gob: interface value of type \"main.T\" cannot be held by field Any"},
  };
  // Each case gets a new Reading, so no definitions carry over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reading r(c.stream);
    EXPECT_EQ(errorOf(c.target(r.decoder)), c.want);
  }
}

TEST(DecoderTest, DefinitionsSurviveAFailureAndTheNextDecodeStartsAtTheNextMessage) {
  // Request is defined as 65 and OptInReq as 66. The value of the undefined 70 and both 66 values
  // fail, and the last message is a valid request.
  Reading r(RequestDef() + Value(70, kEnd) + RecordDef(66, "OptInReq", {{"Other", tid::kText}}) + Value(66, kEnd) +
            Value(66, kEnd) + RequestValue("Handler.M", 9));
  Request req;
  EXPECT_EQ(errorOf(r.decoder.Decode(req)), "gob: unknown type id or corrupted data");
  OptInReq opt;
  EXPECT_EQ(errorOf(r.decoder.Decode(opt)), "gob: type mismatch: no fields matched compiling decoder for OptInReq");
  // The same mismatch is reported again for the second value, not just once.
  EXPECT_EQ(errorOf(r.decoder.Decode(opt)), "gob: type mismatch: no fields matched compiling decoder for OptInReq");
  // The definition received before the first failure still holds, and decoding resumes at the next
  // message.
  ASSERT_EQ(errorOf(r.decoder.Decode(req)), "");
  EXPECT_EQ(req.ServiceMethod, "Handler.M");
  EXPECT_EQ(req.Seq, 9u);
}

// A length announced but never delivered must not be reserved up front. Capacity has to stay near
// what actually arrived.
TEST(DecoderTest, FalseLengthReservesOnlyWhatArrives) {
  Reading r(Hex("FC 01 FF FF FF") + std::string(100, 'x'));  // announces 32 MiB, sends 100 bytes
  Request req;
  EXPECT_EQ(errorOf(r.decoder.Decode(req)), "unexpected EOF");
  EXPECT_LE(r.decoder.MessageBufferCapacity(), 4096u);

  Reading almost(Hex("FB 01 FF FF FF FF") + std::string(100000, 'x'));  // just under 8 GiB
  EXPECT_EQ(errorOf(almost.decoder.Decode(req)), "unexpected EOF");
  EXPECT_LE(almost.decoder.MessageBufferCapacity(), 2 * 100000u);
}

TEST(DecoderTest, MessagesOverTenMebibytesArriveWhole) {
  std::string doc(12 << 20, '\0');
  // A repeating pattern of 251 values does not line up with the power-of-two chunk size, so a lost
  // or shifted piece changes the content.
  for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>(i % 251);
  TypeRegistry peer;
  Encoder enc(peer);
  StringSink out;
  RPCResp big;
  big.JsonBytes = doc;
  ASSERT_TRUE(enc.Encode(big, out));
  ASSERT_TRUE(enc.Encode(GetHealthReq{5}, out));
  // 1 MiB chunks make the 12 MiB message span a dozen reads.
  Reading r(out.bytes, 1 << 20);
  RPCResp got;
  ASSERT_TRUE(r.decoder.Decode(got));
  // EXPECT_TRUE on the comparison avoids gtest printing two 12 MiB strings when the check fails.
  EXPECT_TRUE(got.JsonBytes == doc);
  GetHealthReq after;
  // A small message read right after the big one shows that the big message's end was found
  // exactly.
  ASSERT_TRUE(r.decoder.Decode(after));
  EXPECT_EQ(after.RunID, 5u);
  EXPECT_LE(r.decoder.MessageBufferCapacity(), size_t{1} << 20);  // a big buffer is not kept
}

}  // namespace
