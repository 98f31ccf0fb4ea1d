/*
 * Tests BufferedWriter and BufferedReader over an in-memory stream and over a stream whose every
 * read and write fails. Small appends collect in the writer's buffer until Flush, while pieces
 * larger than the free space go on to the stream. Once a write fails, the writer keeps returning
 * failure and never calls the stream again. The reader first hands out the leftover bytes it was
 * built with, then reads from the stream.
 */
#include "agent/rpc/buffered_io.h"

#include <gtest/gtest.h>

#include "rpc_test_support.h"

namespace {

using agent::rpc::BufferedReader;
using agent::rpc::BufferedWriter;
using rpc_test::Bytes;
using rpc_test::MemoryStream;

// Every Read and Write fails with a fixed text. `writes` counts write attempts, so a test can show
// that a failed writer never tries again.
class FailingStream final : public agent::rpc::ByteStream {
 public:
  agent::Result<size_t> Read(std::span<uint8_t>) override { return agent::Fail("read x: connection reset by peer"); }
  agent::Status Write(std::span<const uint8_t>) override {
    ++writes;
    return agent::Fail("write x: broken pipe");
  }
  void Close() override {}
  std::string PeerAddress() const override { return "x"; }
  int writes = 0;
};

TEST(BufferedIoTest, WriterCoalescesSmallPiecesAndPassesLargeOnesThrough) {
  MemoryStream stream;
  BufferedWriter w(stream, 8);
  ASSERT_TRUE(w.Append(Bytes("abc")));
  ASSERT_TRUE(w.Append(Bytes("de")));
  // Five bytes fit in the 8-byte buffer, so nothing has reached the stream yet.
  EXPECT_EQ(stream.Writes(), 0);
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(stream.Writes(), 1);
  ASSERT_TRUE(w.Append(Bytes("0123456789")));  // empty buffer: straight to the stream
  EXPECT_EQ(stream.Writes(), 2);
  ASSERT_TRUE(w.Append(Bytes("xy")));
  ASSERT_TRUE(w.Append(Bytes("ABCDEFGHIJ")));  // fills the buffer, flushes it, then the rest
  ASSERT_TRUE(w.Flush());
  // The exact order shows that a pass-through write never overtakes bytes still held in the
  // buffer.
  EXPECT_EQ(stream.Output(), "abcde0123456789xyABCDEFGHIJ");
}

TEST(BufferedIoTest, WriterFailureSticks) {
  FailingStream stream;
  BufferedWriter w(stream, 8);
  ASSERT_TRUE(w.Append(Bytes("abc")));
  agent::Status st = w.Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "write x: broken pipe");
  // After the failed flush, Append and Flush both report failure, and the write count below stays
  // at 1.
  EXPECT_FALSE(w.Append(Bytes("d")));
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(stream.writes, 1);
}

TEST(BufferedIoTest, ReaderDeliversLeftoverBytesFirstEvenWhenLargerThanItsBuffer) {
  std::string leftover(10000, 'L');
  // The stream returns one byte per Read.
  MemoryStream stream("tail", 1);
  // 10000 leftover bytes against a 16-byte buffer: all of them must come out before "tail" does.
  BufferedReader r(stream, Bytes(leftover), 16);
  std::string got;
  uint8_t buf[3000];
  for (;;) {
    agent::Result<size_t> n = r.Read(std::span<uint8_t>(buf, sizeof buf));
    ASSERT_TRUE(n);
    // A zero count means end of stream.
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(got, leftover + "tail");
  FailingStream broken;
  BufferedReader failing(broken);
  // A failing stream must surface its own error text, not look like end of stream.
  agent::Result<std::optional<uint8_t>> b = failing.ReadByte();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, "read x: connection reset by peer");
}

}  // namespace
