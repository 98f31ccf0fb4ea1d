/*
 * Checks how the agent reads and writes its telemetry and core-agent config files. Decoding
 * matches keys in any letter case, lets the last duplicate win, skips null members and keeps the
 * fields decoded before a failure. Encoding gives a fixed four-line form with its own escaping.
 * Writes keep an existing file's mode, leave the old content whole when they fail and leave one
 * complete result when writers run at the same time. Each file lives in a TempDir at the layout
 * that Paths::Under gives, and the read and GUID-store helpers are also checked for the lines they
 * log.
 */
#include "agent/config_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testing_support::TempDir;

// Each case records both the success flag and what the record holds, because decoding fills fields
// in member order and keeps whatever was decoded before a failure.
TEST(TelemetryConfDecodeTest, FollowsTheAgentsJsonRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    TelemetryConf want;  // what the record holds afterwards, failure or not
  };
  // A few cases need care. "null" succeeds and leaves both fields empty, and a null member leaves
  // its field untouched. With "guid":"a" then "GUID":"b" the later key wins and gives "b". A
  // byte-order mark at the start is rejected, not skipped. A wrong-kind member fails, but a guid
  // decoded before it, such as "g7", stays set.
  const Case cases[] = {
      {"exact keys", R"({"opt-in":"yes","guid":"g1"})", true, {"yes", "g1"}},
      {"keys in other letter case", R"({"OPT-IN":"yes","Guid":"abc"})", true, {"yes", "abc"}},
      {"null decodes nothing", "null", true, {"", ""}},
      {"null with blanks around", " \n null \t", true, {"", ""}},
      {"only opt-in", R"({"opt-in":"no"})", true, {"no", ""}},
      {"null member leaves the field", R"({"opt-in":null,"guid":"g"})", true, {"", "g"}},
      {"extra member ignored", R"({"opt-in":"no","guid":"g","x":[1,{"y":2}]})", true, {"no", "g"}},
      {"last duplicate wins", R"({"guid":"a","GUID":"b","opt-in":"x","Opt-In":"y"})", true, {"y", "b"}},
      {"escapes decoded", R"({"opt-in":"a\u003cb\n\"","guid":"\ud83d\ude00"})", true, {"a<b\n\"", "\xF0\x9F\x98\x80"}},
      {"invalid UTF-8 replaced", "{\"opt-in\":\"a\xFF" "b\",\"guid\":\"\xC3\"}", true,
       {"a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD"}},
      {"number for opt-in fails after the guid decoded", R"({"opt-in":1,"guid":"g7"})", false, {"", "g7"}},
      {"wrong kind before the good member", R"({"guid":true,"opt-in":"no"})", false, {"no", ""}},
      {"empty file", "", false, {"", ""}},
      {"array at the top", R"(["no"])", false, {"", ""}},
      {"string at the top", R"("no")", false, {"", ""}},
      {"two values", R"({} {})", false, {"", ""}},
      {"truncated", R"({"opt-in":"no")", false, {"", ""}},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so any field a case never sets reads as an empty string.
    TelemetryConf got;
    auto s = DecodeTelemetryConf(c.text, got);
    // Only success is compared here; the failure texts are pinned by the next test.
    EXPECT_EQ(s.has_value(), c.ok);
    EXPECT_EQ(got.OptIn, c.want.OptIn);
    EXPECT_EQ(got.GUID, c.want.GUID);
  }
}

// Failure texts are compared character for character, because start-up logs them verbatim after
// its own prefix. Empty input, a wrong-kind member and a bad first byte each give a distinct
// message.
TEST(TelemetryConfDecodeTest, FailureTextsReadLikeTheDecoders) {
  TelemetryConf c;
  EXPECT_EQ(DecodeTelemetryConf("", c).error().text, "unexpected end of JSON input");
  EXPECT_EQ(DecodeTelemetryConf(R"({"opt-in":1})", c).error().text,
            "json: cannot unmarshal number into Go struct field TelemetryConf.opt-in of type string");
  EXPECT_EQ(DecodeTelemetryConf("x", c).error().text, "invalid character 'x' looking for beginning of value");
}

// The port comes from the "agtport" member of the "Asi" object, with keys matched in any letter
// case. A numeric port or a non-object Asi fails, while a missing or null Asi succeeds with an
// empty port.
TEST(CoreAgentFileTest, PortFromTheAsiObject) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string port;
  };
  const Case cases[] = {
      {"string port", R"({"Asi":{"agtport":"9000"}})", true, "9000"},
      {"keys in other case", R"({"asi":{"AgtPort":"9000"}})", true, "9000"},
      {"number port fails", R"({"Asi":{"agtport":9000}})", false, ""},
      {"empty object", "{}", true, ""},
      {"Asi null", R"({"Asi":null})", true, ""},
      {"Asi of the wrong kind", R"({"Asi":"9000"})", false, ""},
      {"other members of the core agent", R"({"Cis":{"x":1},"Asi":{"agtport":"7","other":true}})", true, "7"},
      {"not JSON", "port=9000", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Paths paths = Paths::Under(dir.path());
    // The file goes where Paths put it, made relative by dropping the temp dir prefix and the
    // slash after it; for example "/t/x/a.json" under "/t/x" becomes "a.json".
    dir.Write(paths.coreAgentConfig.substr(dir.path().size() + 1), c.text);
    // The status and the port are read side by side; the port stays empty in each failing case.
    CoreAgentPort got = readConfigFile(paths);
    EXPECT_EQ(got.status.has_value(), c.ok);
    EXPECT_EQ(got.port, c.port);
  }
}

// With no file, the failure text has the form "open <path>: no such file or directory".
TEST(CoreAgentFileTest, MissingFileFailsWithTheOpenText) {
  TempDir dir;
  Paths paths = Paths::Under(dir.path());
  CoreAgentPort got = readConfigFile(paths);
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().text, "open " + paths.coreAgentConfig + ": no such file or directory");
}

TEST(TelemetryConfEncodeTest, FourLinesWithTheAgentsEscaping) {
  EXPECT_EQ(EncodeTelemetryConf({"no", ""}), "{\n \"opt-in\": \"no\",\n \"guid\": \"\"\n}");
  EXPECT_EQ(EncodeTelemetryConf({"<a>&\"\\\n\t\x01\b\f\r", "g"}),
            "{\n \"opt-in\": \"\\u003ca\\u003e\\u0026\\\"\\\\\\n\\t\\u0001\\b\\f\\r\",\n \"guid\": \"g\"\n}");
  EXPECT_EQ(EncodeTelemetryConf({"\xE2\x80\xA8\xE2\x80\xA9|\xFF|\xC3\xA9", ""}),
            "{\n \"opt-in\": \"\\u2028\\u2029|\\ufffd|\xC3\xA9\",\n \"guid\": \"\"\n}");
}

// Fills every requested byte with 0xFF, so only the UUID's version and variant bits differ from
// all ones.
class FixedRandom : public RandomSource {
 public:
  Status Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = 0xFF;
    return {};
  }
};

// From all-ones input, the version nibble 4 lands at index 14, and the variant bits 10 turn 0xff
// into 0xbf, giving "-4fff-bfff-". Output from real randomness is checked for length 36, dashes at
// 8, 13, 18 and 23, and a digit from 8, 9, a or b at index 19.
TEST(UuidTest, VersionAndVariantBitsAndForm) {
  FixedRandom ones;
  EXPECT_EQ(*NewUuidV4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  SystemRandom real;
  for (int i = 0; i < 50; ++i) {
    std::string u = *NewUuidV4(real);
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ(u[static_cast<size_t>(dash)], '-');
  }
  // Two UUIDs drawn one after the other from SystemRandom must differ.
  EXPECT_NE(*NewUuidV4(real), *NewUuidV4(real));
}

// An existing file keeps its 0600 mode after a rewrite, and a new file comes out 0644 under umask
// 022.
TEST(AgentConfigWriteTest, KeepsModeOfExistingFileAndCreatesNewWith0644) {
  TempDir dir;
  std::string existing = dir.Write("telemetry.json", "old", 0600);
  ASSERT_TRUE(WriteAgentConfig(existing, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing_support::ReadFile(existing), "new");

  // The umask is pinned so the new file's mode does not depend on the runner. It is restored
  // before the assertions, so a failed check cannot leave it changed.
  mode_t old = ::umask(022);
  std::string fresh = dir.path() + "/fresh.json";
  auto s = WriteAgentConfig(fresh, "x");
  ::umask(old);
  ASSERT_TRUE(s);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AgentConfigWriteTest, FailedWriteKeepsTheOldFileWhole) {
  TempDir dir;
  // The temp dir is made traversable so the unprivileged child below can reach conf/.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string sub = dir.MkDir("conf");
  const std::string old = "{\n \"opt-in\": \"no\",\n \"guid\": \"g\"\n}";
  std::string path = dir.Write("conf/telemetry.json", old);
  // Making conf/ read-only (0555) is what makes the write fail.
  ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
  // Root writes into read-only directories, so the write runs in a child that is not root.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        auto s = WriteAgentConfig(path, "replacement");
        bool ok = !s && s.error().text == "open " + path + ": permission denied";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::chmod(sub.c_str(), 0755);
  // The old content must read back whole, with no partial replacement.
  EXPECT_EQ(testing_support::ReadFile(path), old);
}

// Eight threads each rewrite the shared file twenty times, each with its own letter and length;
// thread 2, for example, writes 1002 'c' characters. The final file must decode and hold one
// writer's value, unmixed.
TEST(AgentConfigWriteTest, ConcurrentWritersLeaveOneCompleteWrite) {
  TempDir dir;
  std::string path = dir.Write("telemetry.json", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The Paths value sets only agentConfig, pointing at the shared file, and GUID is "g" in
        // every write.
        ASSERT_TRUE(UpdateOptinConfigInfo([&] { Paths p; p.agentConfig = path; return p; }(), "g", std::string(1000 + t, 'a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  TelemetryConf c;
  ASSERT_TRUE(DecodeTelemetryConf(testing_support::ReadFile(path), c));
  ASSERT_GE(c.OptIn.size(), 1000u);
  // Every character equal to the first shows that no two writers' bytes interleaved.
  EXPECT_EQ(c.OptIn, std::string(c.OptIn.size(), c.OptIn[0]));
  EXPECT_EQ(c.GUID, "g");
}

// When decoding fails partway, the log shows the partly decoded record (GUID g7, empty OptIn). The
// caller's record still keeps its earlier values, so a failed read leaves the caller's data as it
// was.
TEST(ReadTelemetryConfTest, LogsTheRecordAsFarAsDecoded) {
  testing_support::LogCapture log;
  TempDir dir;
  Paths paths = Paths::Under(dir.path());
  dir.Write(paths.agentConfig.substr(dir.path().size() + 1), R"({"guid":"g7","opt-in":1})");
  TelemetryConf conf{"keep", "me"};
  ASSERT_FALSE(readTelemetryConf(paths, conf));
  EXPECT_EQ(conf.OptIn, "keep");
  EXPECT_EQ(conf.GUID, "me");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error in Unmarshalling the data : {OptIn: GUID:g7}"});
}

// A missing file returns failure and logs the open failure text after a fixed prefix.
TEST(ReadTelemetryConfTest, MissingFileLogsTheOpenFailure) {
  testing_support::LogCapture log;
  TempDir dir;
  Paths paths = Paths::Under(dir.path());
  TelemetryConf conf;
  ASSERT_FALSE(readTelemetryConf(paths, conf));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error in reading the telemetry conf file, err : open " +
                                                  paths.agentConfig + ": no such file or directory"});
}

// Storing a GUID fills it from the random source, so all-ones input gives the fixed UUID, and
// rewrites the file in the four-line encoded form.
TEST(GuidStoreTest, StoresTheRecordWithTheNewGuidInFourLines) {
  TempDir dir;
  Paths paths = Paths::Under(dir.path());
  dir.Write(paths.agentConfig.substr(dir.path().size() + 1), R"({"opt-in":"yes"})");
  TelemetryConf conf{"yes", ""};
  FixedRandom ones;
  ASSERT_TRUE(GenerateAndStoreServerGUID(paths, conf, ones));
  EXPECT_EQ(conf.GUID, "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(testing_support::ReadFile(paths.agentConfig),
            "{\n \"opt-in\": \"yes\",\n \"guid\": \"ffffffff-ffff-4fff-bfff-ffffffffffff\"\n}");
}

// Paths under a directory that does not exist make the write fail. The new GUID still stays in the
// record, and exactly one fixed line is logged.
TEST(GuidStoreTest, WriteFailureIsLoggedAndTheRecordKeepsTheGuid) {
  testing_support::LogCapture log;
  TempDir dir;
  Paths paths = Paths::Under(dir.path() + "/absent");
  TelemetryConf conf;
  FixedRandom ones;
  ASSERT_FALSE(GenerateAndStoreServerGUID(paths, conf, ones));
  EXPECT_FALSE(conf.GUID.empty());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error in writing the conf file"});
}

}  // namespace
}  // namespace agent
