/*
 * Checks the agent log. Formats are rendered with %s, %d, %v, %+v and %%, and records expose their
 * fields through a LogFields overload. Lines are stamped from an injected clock and appended to
 * existing files or to new ones. The tests also cover what happens when opening fails, and show
 * that writes follow the file opened last even after an earlier opening is closed or the file is
 * moved. Lines written from many threads at once must never interleave.
 */
#include "agent/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

// Spec, Cis, Conf and Counted are test records. Each LogFields overload adds named fields in
// order, which %+v prints as name:value and %v prints as values only.
struct Spec {
  std::string AgtPort;
};
void LogFields(const Spec& s, LogFieldList& l) { l.Add("AgtPort", s.AgtPort); }
struct Cis {
  Spec Asi;
};
// Adding a record as a field nests its braces, as in {Asi:{AgtPort:8000}}.
void LogFields(const Cis& c, LogFieldList& l) { l.Add("Asi", c.Asi); }
struct Conf {
  std::string OptIn, GUID;
};
void LogFields(const Conf& c, LogFieldList& l) {
  l.Add("OptIn", c.OptIn);
  l.Add("GUID", c.GUID);
}
struct Counted {
  std::int64_t N;
  std::string S;
};
void LogFields(const Counted& c, LogFieldList& l) {
  l.Add("N", c.N);
  l.Add("S", c.S);
}

// %+v joins fields with spaces inside braces, and an empty field shows nothing after its colon. %%
// prints one percent sign, and a placeholder with no value renders as %!s(MISSING).
TEST(LogRenderTest, PlaceholdersRenderTextsIntegersFailuresAndRecords) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  Case cases[] = {
      {"text %s", RenderLogFormat("a %s b", {ToLogValue("x y")}), "a x y b"},
      {"integer %d", RenderLogFormat("sleep for %d seconds.", {ToLogValue(120)}), "sleep for 120 seconds."},
      {"negative", RenderLogFormat("%d", {ToLogValue(-7)}), "-7"},
      {"failure %v", RenderLogFormat("err: %v", {ToLogValue(Error("boom"))}), "err: boom"},
      {"record %+v", RenderLogFormat("%+v", {ToLogValue(Conf{"no", ""})}), "{OptIn:no GUID:}"},
      {"record %v", RenderLogFormat("%v", {ToLogValue(Conf{"no", "g"})}), "{no g}"},
      {"nested %+v", RenderLogFormat("agent config - %+v", {ToLogValue(Cis{{"8000"}})}),
       "agent config - {Asi:{AgtPort:8000}}"},
      {"nested %v", RenderLogFormat("%v", {ToLogValue(Cis{{"8000"}})}), "{{8000}}"},
      {"integer field", RenderLogFormat("%+v", {ToLogValue(Counted{-3, ""})}), "{N:-3 S:}"},
      {"percent", RenderLogFormat("100%% %s", {ToLogValue("x")}), "100% x"},
      {"missing value", RenderLogFormat("%s", {}), "%!s(MISSING)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// TZ is set to UTC so the stamp, taken in local time, is fixed. Printf adds a line feed only when
// the text lacks one, and keeps embedded newlines. Println puts a space between arguments, so "a "
// then "b" then 3 gives "a  b 3".
TEST(LogLineTest, LineHasLocalStampAndExactlyOneLineFeed) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  testing_support::TempDir dir;
  std::string path = dir.path() + "/a.log";
  // 2024-11-05 09:03:07 UTC
  Log log([] { return std::chrono::system_clock::from_time_t(1730797387); });
  // Writing needs a successful Open, and the opening it returns stays in scope while the lines are
  // written.
  auto opening = log.Open(path);
  ASSERT_TRUE(opening.has_value());
  log.Printf("Agent started Successfully");
  log.Printf("qaxServerDNS %s\n", "fs1");
  log.Println("a ", "b", 3);
  log.Printf("two\nlines");
  EXPECT_EQ(testing_support::ReadFile(path),
            "2024/11/05 09:03:07 Agent started Successfully\n"
            "2024/11/05 09:03:07 qaxServerDNS fs1\n"
            "2024/11/05 09:03:07 a  b 3\n"
            "2024/11/05 09:03:07 two\nlines\n");
}

// Opening an existing file appends after its content, and a new file is created 0644 under umask
// 022.
TEST(LogFileTest, AppendsToExistingContentAndCreatesWithUmask) {
  testing_support::TempDir dir;
  std::string existing = dir.Write("old.log", "before\n", 0600);
  Log log;
  auto o = log.Open(existing);
  ASSERT_TRUE(o);
  log.Write("after");
  std::string content = testing_support::ReadFile(existing);
  // rfind from position 0 checks that the old content is still the prefix.
  EXPECT_EQ(content.rfind("before\n", 0), 0u);
  EXPECT_NE(content.find("after\n"), std::string::npos);

  mode_t old = ::umask(022);
  std::string fresh = dir.path() + "/new.log";
  ASSERT_TRUE(log.Open(fresh));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A failed Open prints one line to standard error, and later writes are dropped instead of
// failing.
TEST(LogFileTest, OpenFailureWritesStandardErrorLineAndDropsLines) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/missing/agent.log";
  Log log;
  testing::internal::CaptureStderr();
  auto o = log.Open(path);
  log.Write("lost");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text, "open " + path + ": no such file or directory");
  EXPECT_EQ(err, "Failed to open log file. open " + path + ": no such file or directory\n");
}

// There are two openings of one path; closing the later one must not stop writes from reaching the
// file.
TEST(LogFileTest, LinesAfterTheCallClosedItsOpeningStillReachTheFile) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/a.log";
  Log log;
  auto startup = log.Open(path);
  auto call = log.Open(path);
  ASSERT_TRUE(startup && call);
  call->Close();
  log.Write("after close");
  EXPECT_NE(testing_support::ReadFile(path).find("after close\n"), std::string::npos);
}

// After a rename the log keeps writing into the moved file, and only a new Open of the path sends
// later lines to the fresh file.
TEST(LogFileTest, MovedFileKeepsReceivingUntilNextOpening) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/a.log";
  std::string moved = dir.path() + "/moved.log";
  Log log;
  auto startup = log.Open(path);
  ASSERT_TRUE(startup);
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  log.Write("one");
  auto call = log.Open(path);
  ASSERT_TRUE(call);
  log.Write("two");
  EXPECT_NE(testing_support::ReadFile(moved).find("one\n"), std::string::npos);
  EXPECT_EQ(testing_support::ReadFile(path).find("one\n"), std::string::npos);
  EXPECT_NE(testing_support::ReadFile(path).find("two\n"), std::string::npos);
}

// Eight threads write 200 lines each, reopening every 50 lines, and the file must hold exactly
// 1600 lines. Each line must be the 20-byte stamp with its trailing space, then the one-digit
// thread number, a space and 300 x's.
TEST(LogConcurrencyTest, LinesFromManyThreadsNeverMix) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/a.log";
  Log log;
  auto o = log.Open(path);
  ASSERT_TRUE(o);
  std::vector<std::thread> threads;
  const std::string payload(300, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Reopening mid-stream swaps the file while other threads are writing.
        if (i % 50 == 0) log.Open(path)->Close();
        log.Printf("%d %s", t, payload);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string content = testing_support::ReadFile(path);
  size_t lines = 0;
  for (size_t pos = 0; pos < content.size();) {
    size_t nl = content.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = content.substr(pos, nl - pos);
    ASSERT_EQ(line.size(), 20 + 2 + payload.size()) << line;
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 8u * 200u);
}

}  // namespace
}  // namespace agent
