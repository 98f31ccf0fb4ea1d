/*
 * Checks the exact bytes the Encoder writes against hex fixtures, comparing through ToHex so a
 * mismatch prints as a readable byte dump. Each test makes a TypeRegistry, binds one or more
 * Encoders to it and encodes records into a StringSink. Type ids come from the registry and stay
 * the same across Encoders that share it. Each Encoder separately remembers which definitions it
 * has already written, so the first encode of a type writes its definition before the value and
 * later encodes write only the value. Further tests cover edge-case values, nested records, the
 * message length limit and a large byte string.
 */
#include "agent/rpc/encoder.h"

#include <gtest/gtest.h>

#include "agent/rpc/messages.h"
#include "agent/rpc/type_registry.h"
#include "rpc_test_support.h"

namespace {

using agent::rpc::Describe;
using agent::rpc::EmptyRecord;
using agent::rpc::Encoder;
using agent::rpc::Response;
using agent::rpc::StringSink;
using agent::rpc::TypeRegistry;
using rpc_test::AgtCisInfo;
using rpc_test::Hex;
using rpc_test::RPCResp;
using rpc_test::ToHex;

// The four messages of the first reply ever sent by a process: Response (id 64) and RPCResp (id 65)
// with their definitions, HttpRespCode 200 and the two-byte document "{}".
const std::string kResponseDefinition = Hex(
    "39 7F 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 80 00 01 03"
    " 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00"
    " 01 03 53 65 71 01 06 00"
    " 01 05 45 72 72 6F 72 01 0C 00 00 00");
const std::string kResponseValue = Hex(
    "22 FF 80 01 1B 48 61 6E 64 6C 65 72 2E 47 65 74 54 65 6C 65 6D 65 74 72 79 48 61 6E 64 6C 65 72"
    " 01 01 00");
const std::string kRPCRespDefinition = Hex(
    "73 FF 81 03 01 01 07 52 50 43 52 65 73 70 01 FF 82 00 01 06"
    " 01 03 45 72 72 01 02 00"
    " 01 0D 48 74 74 70 45 72 72 6F 72 43 6F 64 65 01 0C 00"
    " 01 0B 48 74 74 70 4F 72 69 67 45 72 72 01 10 00"
    " 01 10 48 74 74 70 45 72 72 6F 72 4D 65 73 73 61 67 65 01 0C 00"
    " 01 0C 48 74 74 70 52 65 73 70 43 6F 64 65 01 04 00"
    " 01 09 4A 73 6F 6E 42 79 74 65 73 01 0A 00 00 00");
// The test concatenates these four fixtures in this order: each definition comes just before the
// first value of its type.
const std::string kRPCRespValue = Hex("0B FF 82 05 FE 01 90 01 02 7B 7D 00");

// Reply of a successful call: code 200 and the given document, with every other field left at its
// zero value.
RPCResp success(std::string json) {
  RPCResp r;
  r.HttpRespCode = 200;
  r.JsonBytes = std::move(json);
  return r;
}

// Shows that definition state belongs to each Encoder while ids belong to the registry. The first
// Encoder writes both definitions with the values (221 bytes), its second reply carries only
// values, and a fresh Encoder on the same registry writes the definitions again under the ids
// already given.
TEST(EncoderTest, FirstReplyOfAProcessIsTheWorkedExample) {
  TypeRegistry registry;
  Encoder enc(registry);
  StringSink out;
  ASSERT_TRUE(enc.Encode(Response{"Handler.GetTelemetryHandler", 1, ""}, out));
  ASSERT_TRUE(enc.Encode(success("{}"), out));
  EXPECT_EQ(out.bytes.size(), 221u);
  EXPECT_EQ(ToHex(out.bytes), ToHex(kResponseDefinition + kResponseValue + kRPCRespDefinition + kRPCRespValue));

  // A second reply on the same connection carries no definitions.
  out.bytes.clear();
  ASSERT_TRUE(enc.Encode(Response{"Handler.GetTelemetryHandler", 1, ""}, out));
  ASSERT_TRUE(enc.Encode(success("{}"), out));
  EXPECT_EQ(ToHex(out.bytes), ToHex(kResponseValue + kRPCRespValue));

  // A new connection gets the definitions again, with the same ids.
  Encoder next(registry);
  out.bytes.clear();
  ASSERT_TRUE(next.Encode(Response{"Handler.GetTelemetryHandler", 1, ""}, out));
  ASSERT_TRUE(next.Encode(success("{}"), out));
  EXPECT_EQ(ToHex(out.bytes), ToHex(kResponseDefinition + kResponseValue + kRPCRespDefinition + kRPCRespValue));
}

TEST(EncoderTest, ValueMessagesOfTheEdgeCases) {
  TypeRegistry registry;
  Encoder enc(registry);
  // This sink is thrown away, and the definitions go out here, so each case below sees a single
  // value message.
  StringSink warmup;
  ASSERT_TRUE(enc.Encode(Response{}, warmup));  // Response takes 64, so RPCResp takes 65 below
  ASSERT_TRUE(enc.Encode(RPCResp{}, warmup));

  // A failure reply with a non-zero bool, two texts and a non-zero integer, so one value exercises
  // every kind of field set.
  RPCResp error;
  error.Err = true;
  error.HttpErrorCode = "ErrOpeningTelConf";
  error.HttpErrorMessage = "m";
  error.HttpRespCode = 500;
  struct Case {
    const char* name;
    std::function<agent::Status(StringSink&)> encode;
    std::string want;
  } cases[] = {
      {"zero RPCResp", [&](StringSink& s) { return enc.Encode(RPCResp{}, s); }, Hex("03 FF 82 00")},
      {"500 and texts", [&](StringSink& s) { return enc.Encode(error, s); },
       Hex("1F FF 82 01 01 01 11") + "ErrOpeningTelConf" + Hex("02 01 6D 01 FE 03 E8 00")},
      {"Seq 0 left out", [&](StringSink& s) { return enc.Encode(Response{"Handler.GetTelemetryHandler", 0, ""}, s); },
       Hex("20 FF 80 01 1B") + "Handler.GetTelemetryHandler" + Hex("00")},
      {"Error after a left-out Seq", [&](StringSink& s) { return enc.Encode(Response{"A.B", 0, "x"}, s); },
       Hex("0B FF 80 01 03 41 2E 42 02 01 78 00")},
  };
  // Each case writes into a new sink, so its expected bytes are the value message alone.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSink out;
    ASSERT_TRUE(c.encode(out));
    EXPECT_EQ(ToHex(out.bytes), ToHex(c.want));
  }
}

// After a missing-method header, the empty record is encoded as the body. It is the first new type
// after Response, so it takes the next id and its definition comes before its value. RPCResp,
// encoded later, then gets 66.
TEST(EncoderTest, EmptyRecordFirstTakesTheNextIdAndRPCRespComesAfter) {
  TypeRegistry registry;
  Encoder enc(registry);
  StringSink out;
  ASSERT_TRUE(enc.Encode(Response{"Handler.Nope", 1, "rpc: can't find method Handler.Nope"}, out));
  out.bytes.clear();
  ASSERT_TRUE(enc.Encode(EmptyRecord{}, out));
  EXPECT_EQ(ToHex(out.bytes), "0A FF 81 03 01 02 FF 82 00 00 00 03 FF 82 00");
  out.bytes.clear();
  ASSERT_TRUE(enc.Encode(RPCResp{}, out));
  // The id is checked through the registry, not through the bytes. The last four bytes are then
  // the zero RPCResp's value message under that id.
  EXPECT_EQ(registry.IdOf(Describe<RPCResp>()), 66);
  EXPECT_EQ(ToHex(out.bytes.substr(out.bytes.size() - 4)), "03 FF 84 00");
}

// A nested record gets its own definition, written after its parent's. Its value is written even
// when all of its fields are zero, so the outer value is never empty.
TEST(EncoderTest, NestedRecordIsWrittenEvenWhenEmptyAndNumberedAfterItsParent) {
  TypeRegistry registry;
  Encoder enc(registry);
  StringSink out;
  ASSERT_TRUE(enc.Encode(AgtCisInfo{}, out));
  // AgtCisInfo is 64 and defined first, AgtSpecInfo 65 after it; the value holds delta 01,
  // the nested end marker and the outer end marker.
  std::string cis = Hex("7F 03 01 01 0A") + "AgtCisInfo" + Hex("01 FF 80 00 01 01 01 03 41 73 69 01 FF 82 00 00 00");
  std::string spec = Hex("FF 81 03 01 01 0B") + "AgtSpecInfo" + Hex("01 FF 82 00 01 01 01 07") + "AgtPort" +
                     Hex("01 0C 00 00 00");
  EXPECT_EQ(ToHex(out.bytes), ToHex(rpc_test::Msg(cis) + rpc_test::Msg(spec) + Hex("05 FF 80 01 00 00")));

  out.bytes.clear();
  // With both definitions already out, only the value goes, with the port text inside the nested
  // record.
  ASSERT_TRUE(enc.Encode(AgtCisInfo{{"8080"}}, out));
  EXPECT_EQ(ToHex(out.bytes), "0B FF 80 01 01 04 38 30 38 30 00 00");
}

// The first encode succeeds under the 16-byte limit. The oversized second encode must fail without
// growing the sink, and the Encoder must stay usable for the smaller message after it.
TEST(EncoderTest, TooBigMessageFailsAndWritesNothingOfIt) {
  TypeRegistry registry;
  Encoder enc(registry, /*maxMessageLength=*/16);
  StringSink out;
  ASSERT_TRUE(enc.Encode(RPCResp{}, out));
  size_t before = out.bytes.size();
  // A 12-byte document pushes the RPCResp value over the limit.
  agent::Status st = enc.Encode(success(std::string(12, 'x')), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "gob: encoder: message too big");
  EXPECT_EQ(out.bytes.size(), before);
  EXPECT_TRUE(enc.Encode(success(std::string(6, 'x')), out));  // 15 bytes: still under the limit
}

// A 1 MiB document whose byte i is i*7 mod 256; because 7 is odd, every byte value, zero included,
// appears. The find looks for the value's leading bytes with this length. The substr check shows
// the document is copied unchanged, followed by one final byte.
TEST(EncoderTest, LargeByteStringsKeepEveryByte) {
  TypeRegistry registry;
  Encoder enc(registry);
  StringSink out;
  std::string doc(1 << 20, '\0');
  for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(enc.Encode(success(doc), out));
  EXPECT_NE(out.bytes.find(Hex("FD 10 00 0C FF 80 05 FE 01 90 01 FD 10 00 00")), std::string::npos);
  EXPECT_EQ(out.bytes.substr(out.bytes.size() - doc.size() - 1, doc.size()), doc);
}

}  // namespace
