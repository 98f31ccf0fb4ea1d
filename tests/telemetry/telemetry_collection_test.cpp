/*
 * Exercises telemetry collection: FormatTelemetryTimestamp under set time zones, readDir listing,
 * consolidateJson checking each file, removeJson deleting, WriteTelemetryDocument laying out the
 * final JSON, and CollectTelemetry running them in sequence. Files are placed in a DataDir inside
 * a TempDir, a FakeClock supplies wall and monotonic readings, and LogCapture records the log so
 * tests can compare exact lines. Files that fail the check are left out of the document, yet they
 * are still deleted along with the rest.
 */
#include "agent/telemetry_collection.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testing_support::LogCapture;
using testing_support::TempDir;
using namespace std::chrono_literals;

// Both readings are public fields set by each test; left unset, they are the epoch and zero.
class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now;
  std::chrono::nanoseconds since{};
  std::chrono::system_clock::time_point Now() override { return now; }
  std::chrono::nanoseconds SinceStart() override { return since; }
};

class ScopedTz {
 public:
  // tzset makes the C library reread TZ, so local-time formatting follows this zone until the
  // destructor restores the old value, or removes TZ if none was set.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Seconds and nanoseconds since the epoch; negative seconds are allowed, so at(-1, 250'000'000) is
// 0.75 s before the epoch.
std::chrono::system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

bool exists(const std::string& path) {
  // lstat does not follow links, so a dangling symlink counts as existing, and a deleted link is
  // told apart from its target.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Rebuilds the log line that consolidateJson writes for a file failing the check.
std::string unmarshalLine(const std::string& path, const std::string& err) {
  return "Error while unmarshal the json, file : " + path +
         " is not json or format is not as per telemetry, err : " + err;
}

// A data directory (with its trailing slash) inside a temporary directory.
struct DataDir {
  TempDir tmp;
  // Initialised after tmp by declaration order; the trailing slash lets file names be appended
  // directly.
  std::string path = tmp.MkDir("data") + "/";
  std::string Write(const std::string& name, const std::string& content, unsigned mode = 0644) const {
    return tmp.Write("data/" + name, content, mode);
  }
};

TEST(TelemetryTimestampTest, LocalTimeFractionOffsetZoneAndMonotonicReading) {
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point now;
    std::chrono::nanoseconds since;
    const char* want;
  };
  // The fraction keeps only significant digits: 500'000'000 ns gives .5, 120'000'000 gives .12,
  // and zero gives no fraction. The monotonic part always has nine digits. A negative time point
  // shows its fraction above the floored second, as the .25 in the last case shows.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1741079472, 500'000'000), 42s + 123456ns,
       "2025-03-04 10:11:12.5 +0100 CET m=+42.000123456"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1751409000), 0ns, "2025-07-02 00:30:00 +0200 CEST m=+0.000000000"},
      {"EST5EDT,M3.2.0,M11.1.0", at(1741079472, 123'456'789), 3600s + 1ns,
       "2025-03-04 04:11:12.123456789 -0500 EST m=+3600.000000001"},
      {"IST-5:30", at(1741079472, 120'000'000), 1500ms, "2025-03-04 14:41:12.12 +0530 IST m=+1.500000000"},
      {"UTC0", at(-1, 250'000'000), 7ns, "1969-12-31 23:59:59.25 +0000 UTC m=+0.000000007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedTz tz(c.tz);
    FakeClock clock;
    clock.now = c.now;
    clock.since = c.since;
    EXPECT_EQ(FormatTelemetryTimestamp(clock), c.want);
  }
}

TEST(TelemetryListingTest, TakesEveryNonDirectoryEntryInTheSystemsOrder) {
  DataDir d;
  for (const char* name : {"b.json", "a.json", ".hidden", "no-extension", "z.txt", "c.json"}) d.Write(name, "{}");
  d.tmp.MkDir("data/sub");
  d.tmp.Write("data/sub/inner.json", "{}");
  // A dangling link must still be listed, since listing does not look at the target.
  ASSERT_EQ(::symlink("/nonexistent-target", (d.path + "link").c_str()), 0);

  // readdir order is unsorted, so the expectation is read from the system rather than written out.
  std::vector<std::string> want;  // the order in which the system lists the directory
  DIR* dir = ::opendir(d.path.c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != "sub") want.push_back(d.path + name);
  }
  ::closedir(dir);

  // readDir appends, so the entry already present stays first.
  std::vector<std::string> paths = {"kept"};
  ASSERT_TRUE(readDir(d.path, paths));
  want.insert(want.begin(), "kept");
  EXPECT_EQ(paths, want);
  // One kept entry, six files and the link; the subdirectory and its content are left out.
  EXPECT_EQ(paths.size(), 8u);
}

TEST(TelemetryListingTest, MissingDirectoryFailsWithTheOpenFailureAndLogsIt) {
  LogCapture log;
  TempDir tmp;
  const std::string dir = tmp.path() + "/absent/";
  std::vector<std::string> paths;
  auto st = readDir(dir, paths);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + dir + ": no such file or directory");
  EXPECT_TRUE(paths.empty());
  // The failure is logged once, with the open text as its error.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"failed opening directory: " + dir + ", err: open " + dir +
                                                  ": no such file or directory"});
}

TEST(TelemetryCollectTest, EmptyOrOnlySubdirectoriesYieldsNoDocumentAndDeletesNothing) {
  DataDir d;
  FakeClock clock;
  auto empty = CollectTelemetry(d.path, "guid", clock);
  EXPECT_EQ(empty.outcome, TelemetryOutcome::kNoFiles);

  // Files inside a subdirectory are neither collected nor deleted.
  const std::string inner = d.tmp.Write("data/sub/inner.json", R"({"QAXService":"x"})");
  auto onlySub = CollectTelemetry(d.path, "guid", clock);
  EXPECT_EQ(onlySub.outcome, TelemetryOutcome::kNoFiles);
  EXPECT_TRUE(onlySub.document.empty());
  EXPECT_TRUE(exists(inner));
}

TEST(TelemetryCollectTest, DocumentHasTheExactLayout) {
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  LogCapture log;
  DataDir d;
  const std::string a = d.Write("a.json",
                                "{ \"QAXService\" : \"disk<check>\",\n"
                                "  \"timestamp\": 1700000000,\n"
                                "  \"extra\": {\"list\": [1, 2.50, -3e+2, true, null, \"x&y\"], \"empty\": {}, \"none\": [ ]},\n"
                                "  \"esc\": \"tab\\there \\u00e9 \\/\"\n"
                                "}\n");
  const std::string b = d.Write("b", "null");
  const std::string c = d.Write("c.json", R"({"timestamp": "12"})");
  const std::string e = d.Write("e.json", "{ }\n");

  TelemetryData data;
  // Files are checked in the order given, not by name. c fails and is skipped, while b, which
  // holds null, passes and appears as null.
  consolidateJson(data, {a, c, b, e});
  ASSERT_EQ(data.TelemetryService.size(), 3u);
  // The stored text is the raw file content, not a reformatted copy.
  EXPECT_EQ(data.TelemetryService[0].ServiceTelemetryInfo, testing_support::ReadFile(a));  // as read
  // Each file's "Json file" line comes before its own failure line.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "Json file " + a, "Json file " + c,
                unmarshalLine(c, "json: cannot unmarshal string into Go struct field "
                                 "TelemetryInfoFormat.timestamp of type int64"),
                "Json file " + b, "Json file " + e}));

  FakeClock clock;
  clock.now = at(1741079472, 500'000'000);
  clock.since = 42s + 123456ns;
  data.GUID = "guid-<1>";
  data.Timestamp = FormatTelemetryTimestamp(clock);
  auto doc = WriteTelemetryDocument(data);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc,
            "{\n"
            "    \"ServerGUID\": \"guid-\\u003c1\\u003e\",\n"
            "    \"Timestamp\": \"2025-03-04 10:11:12.5 +0100 CET m=+42.000123456\",\n"
            "    \"Telemetry\": [\n"
            "        {\n"
            "            \"ServiceTelemetryInfo\": {\n"
            "                \"QAXService\": \"disk\\u003ccheck\\u003e\",\n"
            "                \"timestamp\": 1700000000,\n"
            "                \"extra\": {\n"
            "                    \"list\": [\n"
            "                        1,\n"
            "                        2.50,\n"
            "                        -3e+2,\n"
            "                        true,\n"
            "                        null,\n"
            "                        \"x\\u0026y\"\n"
            "                    ],\n"
            "                    \"empty\": {},\n"
            "                    \"none\": []\n"
            "                },\n"
            "                \"esc\": \"tab\\there \\u00e9 \\/\"\n"
            "            }\n"
            "        },\n"
            "        {\n"
            "            \"ServiceTelemetryInfo\": null\n"
            "        },\n"
            "        {\n"
            "            \"ServiceTelemetryInfo\": {}\n"
            "        }\n"
            "    ]\n"
            "}");
}

TEST(TelemetryCollectTest, AllFilesFailingGiveNullTelemetryAndAreAllDeleted) {
  LogCapture log;
  DataDir d;
  const std::vector<std::string> files = {
      d.Write("empty.json", ""),
      d.Write("bom.json", "\xEF\xBB\xBF{}"),
      d.Write("array.json", "[]"),
  };
  FakeClock clock;
  // Even when every file fails, a document is produced with Telemetry null, and all listed files
  // are deleted.
  auto c = CollectTelemetry(d.path, "guid", clock);
  ASSERT_EQ(c.outcome, TelemetryOutcome::kDocument);
  EXPECT_NE(c.document.find("    \"Telemetry\": null\n}"), std::string::npos) << c.document;
  for (const auto& f : files) EXPECT_FALSE(exists(f)) << f;
  EXPECT_TRUE(log.Contains(unmarshalLine(files[0], "unexpected end of JSON input")));
  // A leading byte-order mark is refused, not skipped.
  EXPECT_TRUE(log.Contains(unmarshalLine(files[1], "invalid character '\xC3\xAF' looking for beginning of value")));
  EXPECT_TRUE(
      log.Contains(unmarshalLine(files[2], "json: cannot unmarshal array into Go value of type agent.TelemetryInfoFormat")));
}

TEST(TelemetryCollectTest, EmptyServerGuidOrListingFailureDeletesNothing) {
  DataDir d;
  const std::string f = d.Write("a.json", "{}");
  FakeClock clock;
  // Without a GUID, no document is built and no file is removed.
  auto noGuid = CollectTelemetry(d.path, "", clock);
  EXPECT_EQ(noGuid.outcome, TelemetryOutcome::kNoServerGUID);
  EXPECT_TRUE(noGuid.document.empty());
  EXPECT_TRUE(exists(f));

  auto missing = CollectTelemetry(d.path + "absent/", "guid", clock);
  EXPECT_EQ(missing.outcome, TelemetryOutcome::kListingFailed);
  EXPECT_EQ(missing.error.Text(), "open " + d.path + "absent/: no such file or directory");
}

TEST(TelemetryCollectTest, PassingFileIsEmbeddedAndDeleted) {
  DataDir d;
  // A name without the .json suffix is still collected.
  const std::string f = d.Write("svc", R"({"QAXService":"a<b","n":1})");
  FakeClock clock;
  auto c = CollectTelemetry(d.path, "guid", clock);
  ASSERT_EQ(c.outcome, TelemetryOutcome::kDocument);
  EXPECT_NE(c.document.find("            \"ServiceTelemetryInfo\": {\n"
                            "                \"QAXService\": \"a\\u003cb\",\n"
                            "                \"n\": 1\n"
                            "            }\n"),
            std::string::npos)
      << c.document;
  EXPECT_FALSE(exists(f));
}

// Entries that are not regular files are never read nor followed, fail the check, and their directory entry goes.
TEST(TelemetryCollectTest, OnlyRegularFilesAreRead) {
  LogCapture log;
  DataDir d;
  TempDir outside;
  const std::string secret = outside.Write("secret.json", R"({"QAXService":"elsewhere"})");
  const std::string fifo = d.path + "fifo.json";
  const std::string link = d.path + "link.json";
  const std::string zero = d.path + "zero.json";
  // Three non-regular entries: a FIFO, a link to a readable JSON file outside the data directory,
  // and a link to a device.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);

  TelemetryData data;
  consolidateJson(data, {fifo, link, zero});  // would block on the FIFO or never end on /dev/zero
  EXPECT_TRUE(data.TelemetryService.empty());
  EXPECT_TRUE(log.Contains(unmarshalLine(fifo, "not a regular file (named pipe)")));
  EXPECT_TRUE(log.Contains(unmarshalLine(link, "not a regular file (symbolic link)")));
  EXPECT_TRUE(log.Contains(unmarshalLine(zero, "not a regular file (symbolic link)")));

  FakeClock clock;
  // Deletion removes the entries themselves, so the linked file outside keeps its content.
  auto c = CollectTelemetry(d.path, "guid", clock);
  ASSERT_EQ(c.outcome, TelemetryOutcome::kDocument);
  EXPECT_EQ(c.document.find("elsewhere"), std::string::npos);
  EXPECT_FALSE(exists(fifo));
  EXPECT_FALSE(exists(link));
  EXPECT_FALSE(exists(zero));
  EXPECT_EQ(testing_support::ReadFile(secret), R"({"QAXService":"elsewhere"})");
}

TEST(TelemetryCollectTest, DeviceEntryIsNotRead) {
  // Creating a character device needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "creating a device node needs root";
  LogCapture log;
  DataDir d;
  const std::string dev = d.path + "dev.json";
  ASSERT_EQ(::mknod(dev.c_str(), S_IFCHR | 0644, ::makedev(1, 5)), 0);  // like /dev/zero
  TelemetryData data;
  consolidateJson(data, {dev});
  EXPECT_TRUE(data.TelemetryService.empty());
  EXPECT_TRUE(log.Contains(unmarshalLine(dev, "not a regular file (character device)")));
  // removeJson deletes the device entry like any other path.
  removeJson({dev});
  EXPECT_FALSE(exists(dev));
}

TEST(TelemetryCollectTest, UnreadableFileFailsTheCheckAndIsStillDeleted) {
  DataDir d;
  // With mode 0000, reading fails and the content counts as empty, giving the same error as an
  // empty file.
  const std::string f = d.Write("locked.json", "{}", 0000);
  auto collect = [&] {
    LogCapture log;
    FakeClock clock;
    auto c = CollectTelemetry(d.path, "guid", clock);
    // The file is still deleted, since removal depends on the directory's permissions, not the
    // file's mode.
    return c.outcome == TelemetryOutcome::kDocument && c.document.find("\"Telemetry\": null") != std::string::npos &&
           log.Contains(unmarshalLine(f, "unexpected end of JSON input")) && !exists(f);
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(collect());
    return;
  }
  // Root reads any file: collect as an unprivileged user in a child process.
  ASSERT_EQ(::chmod(d.tmp.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(d.path.c_str(), 0777), 0);
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        std::_Exit(collect() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TelemetryRemoveTest, FailedDeletionIsLoggedAndTheRestAreDeleted) {
  LogCapture log;
  DataDir d;
  const std::string gone = d.path + "gone.json";
  const std::string f = d.Write("a.json", "{}");
  // A missing file is logged, and the remaining paths are still processed.
  removeJson({gone, f});
  EXPECT_FALSE(exists(f));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error while removing the json file : " + gone + ", err: remove " +
                                                  gone + ": no such file or directory"});
}

TEST(TelemetryWriteTest, NoFilesGiveNullAndBadContentFailsTheWrite) {
  TelemetryData data;
  data.GUID = "g";
  data.Timestamp = "t";
  auto empty = WriteTelemetryDocument(data);
  ASSERT_TRUE(empty.has_value());
  // An empty service list gives a null Telemetry member rather than an empty array.
  EXPECT_EQ(*empty, "{\n    \"ServerGUID\": \"g\",\n    \"Timestamp\": \"t\",\n    \"Telemetry\": null\n}");

  // Unfinished JSON content makes the whole write fail, with no document returned.
  data.TelemetryService.push_back(TelemetryInfo{"{\"a\":"});
  auto bad = WriteTelemetryDocument(data);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input");
}

}  // namespace
}  // namespace agent
