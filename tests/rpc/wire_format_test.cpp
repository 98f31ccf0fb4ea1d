/*
 * Checks the number encoding against fixed bytes: values up to 127 take one byte, larger ones a
 * count byte holding minus the number of bytes, then the value big-endian; signed values are
 * mapped to unsigned first.
 */
#include "agent/rpc/wire_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "rpc_test_support.h"

namespace {

using agent::rpc::AppendInt;
using agent::rpc::AppendUint;
using agent::rpc::PutUintBefore;
using agent::rpc::UnZigZag;
using agent::rpc::ZigZag;
using rpc_test::ToHex;

TEST(WireFormatTest, UnsignedNumbersMatchTheExamples) {
  struct Case {
    uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "FF 80"},
      {256, "FE 01 00"},
      {400, "FE 01 90"},
      {500, "FE 01 F4"},
      {std::numeric_limits<uint64_t>::max(), "F8 FF FF FF FF FF FF FF FF"},
  };
  // For 500 = 0x01F4 the bytes are FE (two bytes follow), 01, F4; signed 500 maps to 1000 =
  // 0x03E8, hence FE 03 E8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out;
    AppendUint(out, c.value);
    EXPECT_EQ(ToHex(out), c.hex);
    // PutUintBefore writes backwards so its last byte sits just before the given end and returns
    // the count; nine bytes fit the widest case, one count byte plus eight value bytes.
    char room[9];
    int n = PutUintBefore(room + 9, c.value);
    EXPECT_EQ(ToHex(std::string(room + 9 - n, static_cast<size_t>(n))), c.hex);
  }
}

TEST(WireFormatTest, SignedNumbersMatchTheExamples) {
  struct Case {
    int64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},   {1, "02"},       {-1, "01"},         {64, "FF 80"},        {-64, "7F"},
      {65, "FF 82"}, {-65, "FF 81"}, {200, "FE 01 90"}, {500, "FE 03 E8"},
      {std::numeric_limits<int64_t>::min(), "F8 FF FF FF FF FF FF FF FF"},
      {std::numeric_limits<int64_t>::max(), "F8 FF FF FF FF FF FF FF FE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out;
    AppendInt(out, c.value);
    EXPECT_EQ(ToHex(out), c.hex);
    // The round trip must hold at both int64 limits, where the minimum encodes as all ones and the
    // maximum as all ones but the last bit.
    EXPECT_EQ(UnZigZag(ZigZag(c.value)), c.value);
  }
}

}  // namespace
