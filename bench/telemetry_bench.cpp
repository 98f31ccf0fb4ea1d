// Throughput of the telemetry collection over 1,000 files of 1 KiB and over 16 files of 4 MiB, next to a plain read
// of the same files in the same run, with the peak memory of one collection as a multiple of the files' size.
//
//   telemetry_bench                      all
//   telemetry_bench --benchmark_filter=Big
//   telemetry_bench --warm_allocator     reuse freed memory: the work without the cost of fresh pages
//
// Counters: bytes_per_second (of file content); peak_x = peak resident memory added by one call over the total
// size of the files; doc_x = document size over the total size of the files.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/log.h"
#include "agent/telemetry_collection.h"

namespace {

// A service's data file: pretty-printed, two-space indentation, strings with characters the document escapes.
std::string makeFile(std::size_t size, int serial) {
  std::string s = "{\n  \"QAXService\": \"svc-" + std::to_string(serial) + "\",\n  \"timestamp\": " +
                  std::to_string(1741079472 + serial) + ",\n  \"host\": \"server-" + std::to_string(serial % 97) +
                  ".example.org\",\n  \"events\": [";
  const std::string tail = "\n  ]\n}\n";
  for (int i = 0;; ++i) {
    std::string e = std::string(i == 0 ? "" : ",") + "\n    {\n      \"name\": \"metric." + std::to_string(i % 50) +
                    "\",\n      \"value\": " + std::to_string(i * 37 % 1000) + "." + std::to_string(i % 100) +
                    ",\n      \"count\": " + std::to_string(i * 7919) + ",\n      \"ok\": " +
                    (i % 3 ? "true" : "false") + ",\n      \"message\": \"sample <" + std::to_string(i) +
                    "> & note for the operator\"\n    }";
    if (s.size() + e.size() + tail.size() > size) break;
    s += e;
  }
  s += tail;
  s.append(size - s.size(), ' ');  // pad to the exact size with trailing whitespace
  return s;
}

struct FileSet {
  std::string dir;
  std::vector<std::string> paths;
  std::size_t bytes = 0;
};

std::vector<std::string>& createdDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

FileSet makeSet(const char* name, int count, std::size_t size) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/telemetry-bench-" + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  FileSet set{tmpl + "/", {}, 0};
  createdDirs().push_back(set.dir);
  for (int i = 0; i < count; ++i) {
    std::string path = set.dir + "file-" + std::to_string(i) + ".json";
    std::ofstream(path, std::ios::binary) << makeFile(size, i);
    set.paths.push_back(path);
    set.bytes += size;
  }
  return set;
}

const FileSet& smallSet() {
  static const FileSet s = makeSet("small", 1000, 1024);
  return s;
}
const FileSet& bigSet() {
  static const FileSet s = makeSet("big", 16, 4 << 20);
  return s;
}

// The whole of each file into memory, kept like the collection keeps the contents.
std::vector<std::string> plainRead(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::string s(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < s.size()) {
      ssize_t n = ::read(fd, s.data() + got, s.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    s.resize(got);
    out.push_back(std::move(s));
  }
  return out;
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// Resident memory the call adds at its peak, in bytes: the high-water mark is reset first (Linux clear_refs),
// and memory the allocator kept from earlier calls is given back so it is not counted as already there.
double peakAdded(const std::function<void()>& call) {
  ::malloc_trim(0);
  const long before = statusKiB("VmRSS");
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  call();
  const long peak = statusKiB("VmHWM");
  return static_cast<double>(peak - before) * 1024.0;
}

class QuietLog {
 public:
  QuietLog() {
    auto o = agent::AgentLog().Open("/dev/null");
    if (o) opening_ = std::move(*o);
  }

 private:
  agent::LogOpening opening_;
};

void report(benchmark::State& state, const FileSet& set, double peak, double docBytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set.bytes));
  state.counters["peak_x"] = peak / static_cast<double>(set.bytes);
  state.counters["peak_MiB"] = peak / (1 << 20);
  if (docBytes > 0) state.counters["doc_x"] = docBytes / static_cast<double>(set.bytes);
}

void plainReadBench(benchmark::State& state, const FileSet& set) {
  const double peak = peakAdded([&] { benchmark::DoNotOptimize(plainRead(set.paths)); });
  for (auto _ : state) benchmark::DoNotOptimize(plainRead(set.paths));
  report(state, set, peak, 0);
}

// consolidateJson alone: read and check every file.
void consolidateBench(benchmark::State& state, const FileSet& set) {
  QuietLog quiet;
  auto run = [&] {
    agent::TelemetryData data;
    agent::consolidateJson(data, set.paths);
    if (data.TelemetryService.size() != set.paths.size()) std::abort();
    return data;
  };
  const double peak = peakAdded([&] { benchmark::DoNotOptimize(run()); });
  for (auto _ : state) benchmark::DoNotOptimize(run());
  report(state, set, peak, 0);
}

// What the telemetry method does short of deleting: consolidateJson, then the document.
void documentBench(benchmark::State& state, const FileSet& set) {
  QuietLog quiet;
  std::size_t docSize = 0;
  auto run = [&] {
    agent::TelemetryData data;
    agent::consolidateJson(data, set.paths);
    data.GUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    data.Timestamp = "2025-03-04 10:11:12.5 +0100 CET m=+42.000123456";
    auto doc = agent::WriteTelemetryDocument(data);
    if (!doc) std::abort();
    docSize = doc->size();
    benchmark::DoNotOptimize(doc->data());
  };
  const double peak = peakAdded(run);
  for (auto _ : state) run();
  report(state, set, peak, static_cast<double>(docSize));
}

void BM_Small_PlainRead(benchmark::State& s) { plainReadBench(s, smallSet()); }
void BM_Small_Consolidate(benchmark::State& s) { consolidateBench(s, smallSet()); }
void BM_Small_Document(benchmark::State& s) { documentBench(s, smallSet()); }
void BM_Big_PlainRead(benchmark::State& s) { plainReadBench(s, bigSet()); }
void BM_Big_Consolidate(benchmark::State& s) { consolidateBench(s, bigSet()); }
void BM_Big_Document(benchmark::State& s) { documentBench(s, bigSet()); }

BENCHMARK(BM_Small_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Small_Consolidate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Small_Document)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Big_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Big_Consolidate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Big_Document)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // --warm_allocator: keep freed memory in the process, so that the timings show the work itself rather than the
  // kernel handing out fresh pages (costly on some virtual machines). Peaks are then not meaningful.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--warm_allocator") {
      ::mallopt(M_MMAP_MAX, 0);
      ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& dir : createdDirs()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
