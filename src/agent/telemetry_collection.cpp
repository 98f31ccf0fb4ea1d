#include "agent/telemetry_collection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent/json.h"
#include "agent/log.h"
#include "agent/telemetry_json.h"

namespace agent {
namespace {

// Depth of a file's content in the document: document, "Telemetry" list, element object.
constexpr int kEmbeddedDepth = 3;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

const char* fileKind(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISDIR(mode)) return "directory";
  return "special file";
}

std::string notRegular(mode_t mode) { return std::string("not a regular file (") + fileKind(mode) + ")"; }

// A data file's content, or why the entry was not read.
struct DataFile {
  std::string content;
  bool padded = false;  // kPadding zero bytes follow the content in memory
  std::string refusal;  // set when the entry is not a regular file
};

// Reads a regular file whole. A failure to open or read is not reported: what was read (nothing, when the file
// cannot be opened) is the content, so such a file fails the check. Anything but a regular file is refused
// without being read: a FIFO would block the call, a device could fill memory, and a link could make the agent
// ship a file from elsewhere. The link is refused by O_NOFOLLOW, the others by fstat on the opened entry;
// lstat first keeps the agent from opening a device at all, O_NONBLOCK covers a FIFO swapped in after it.
DataFile readDataFile(const std::string& path) {
  DataFile f;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    f.refusal = notRegular(st.st_mode);
    return f;
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) f.refusal = notRegular(S_IFLNK);
    return f;
  }
  if (::fstat(fd.get(), &st) != 0) return f;
  if (!S_ISREG(st.st_mode)) {
    f.refusal = notRegular(st.st_mode);
    return f;
  }
  // One byte more than the size, so a file of the size fstat gave ends with one read returning 0.
  std::size_t capacity = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1;
  std::size_t used = 0;
  f.content.resize(capacity + telemetry_json::kPadding);
  while (true) {
    if (used == capacity) {
      capacity *= 2;
      f.content.resize(capacity + telemetry_json::kPadding);
    }
    ssize_t n = ::read(fd.get(), f.content.data() + used, capacity - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  // Shrinking keeps the allocation: the zero bytes after the content stay readable for the parser.
  f.content.resize(used);
  f.padded = true;
  return f;
}

}  // namespace

Status readDir(const std::string& dataDir, std::vector<std::string>& paths) {
  // O_NONBLOCK: a FIFO in the directory's place must not hang the call.
  int fd = ::open(dataDir.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Error e = Error::FileOp("open", dataDir, errno);
    AgentLog().Printf("failed opening directory: %s, err: %+v", dataDir, e);
    return Fail(std::move(e));
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {  // opened, but not a directory: nothing can be listed
    ::close(fd);
    return {};
  }
  while (true) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end, or an error that ends the listing with what was read
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) paths.push_back(dataDir + std::string(name));
  }
  ::closedir(dir);
  return {};
}

void consolidateJson(TelemetryData& data, const std::vector<std::string>& paths) {
  telemetry_json::FileChecker checker;
  for (const std::string& path : paths) {
    AgentLog().Printf("Json file %s", path);
    DataFile file = readDataFile(path);
    Status verdict;
    if (file.refusal.empty()) {
      verdict = checker.Check(file.content, file.padded);
    } else {
      verdict = Fail(std::move(file.refusal));
    }
    if (!verdict) {
      AgentLog().Printf(
          "Error while unmarshal the json, file : %s is not json or format is not as per telemetry, err : %v", path,
          verdict.error());
      continue;
    }
    data.TelemetryService.push_back(TelemetryInfo{std::move(file.content)});
  }
}

std::string FormatTelemetryTimestamp(Clock& clock) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kNano = 1'000'000'000;
  const std::int64_t sinceEpoch =
      std::chrono::duration_cast<nanoseconds>(clock.Now().time_since_epoch()).count();
  std::int64_t seconds = sinceEpoch / kNano;
  std::int64_t fraction = sinceEpoch % kNano;
  if (fraction < 0) {  // before 1970: the second is the one below
    fraction += kNano;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);

  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  const long offset = tm.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  out += fmt::format(" {}{:02}{:02} {}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60,
                     tm.tm_zone != nullptr ? tm.tm_zone : "");

  const std::int64_t mono = clock.SinceStart().count();
  const std::uint64_t monoAbs = mono < 0 ? 0 - static_cast<std::uint64_t>(mono) : static_cast<std::uint64_t>(mono);
  out += fmt::format(" m={}{}.{:09}", mono < 0 ? '-' : '+', monoAbs / kNano, monoAbs % kNano);
  return out;
}

Result<std::string> WriteTelemetryDocument(const TelemetryData& data) {
  constexpr std::string_view kElementOpen = "        {\n            \"ServiceTelemetryInfo\": ";
  constexpr std::string_view kElementClose = "\n        }";
  constexpr std::string_view kRawMessage = "json: error calling MarshalJSON for type json.RawMessage: ";

  std::string head = "{\n    \"ServerGUID\": ";
  json::AppendQuoted(head, data.GUID);
  head += ",\n    \"Timestamp\": ";
  json::AppendQuoted(head, data.Timestamp);
  head += ",\n    \"Telemetry\": ";

  // Sized exactly first: the document can be larger than all files together, and growing it by doubling would
  // briefly hold it twice.
  std::size_t size = head.size() + std::string_view("null\n}").size();
  for (const TelemetryInfo& info : data.TelemetryService) {
    auto n = telemetry_json::IndentedSize(info.ServiceTelemetryInfo, kEmbeddedDepth);
    if (!n) return Fail(std::string(kRawMessage) + n.error().Text());
    size += kElementOpen.size() + *n + kElementClose.size() + 2;  // ",\n" or "[\n" before it
  }
  size += std::string_view("\n    ]").size();

  // Written in place: room of exactly that size, never zero-filled first.
  std::string doc;
  Status written;
  doc.resize_and_overwrite(size, [&](char* begin, std::size_t room) noexcept {
    char* cur = begin;
    char* const end = begin + room;
    auto put = [&](std::string_view s) {
      if (s.size() > static_cast<std::size_t>(end - cur)) return false;
      std::memcpy(cur, s.data(), s.size());
      cur += s.size();
      return true;
    };
    try {
      written = Fail("json: document larger than its computed size");
      if (!put(head)) return std::size_t{0};
      if (data.TelemetryService.empty()) {
        if (!put("null")) return std::size_t{0};
      } else {
        for (std::size_t i = 0; i < data.TelemetryService.size(); ++i) {
          if (!put(i == 0 ? "[\n" : ",\n") || !put(kElementOpen)) return std::size_t{0};
          const std::string& content = data.TelemetryService[i].ServiceTelemetryInfo;
          if (auto st = telemetry_json::WriteIndented(content, kEmbeddedDepth, cur, end); !st) {
            written = Fail(std::string(kRawMessage) + st.error().Text());
            return std::size_t{0};
          }
          if (!put(kElementClose)) return std::size_t{0};
        }
        if (!put("\n    ]")) return std::size_t{0};
      }
      if (!put("\n}")) return std::size_t{0};
      written = {};
    } catch (...) {
      written = Fail("json: out of memory");  // `written` already holds a failure if this one could not be made
      return std::size_t{0};
    }
    return static_cast<std::size_t>(cur - begin);
  });
  if (!written) return Fail(written.error());
  return doc;
}

void removeJson(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (::unlink(path.c_str()) != 0) {
      AgentLog().Printf("Error while removing the json file : %s, err: %+v", path, Error::FileOp("remove", path, errno));
    }
  }
}

TelemetryCollection CollectTelemetry(const std::string& dataDir, const std::string& serverGUID, Clock& clock) {
  TelemetryCollection c;
  std::vector<std::string> paths;
  if (auto st = readDir(dataDir, paths); !st) {
    c.outcome = TelemetryOutcome::kListingFailed;
    c.error = st.error();
    return c;
  }
  if (paths.empty()) {
    c.outcome = TelemetryOutcome::kNoFiles;
    return c;
  }
  TelemetryData data;
  consolidateJson(data, paths);
  data.GUID = serverGUID;
  if (data.GUID.empty()) {
    c.outcome = TelemetryOutcome::kNoServerGUID;
    return c;
  }
  data.Timestamp = FormatTelemetryTimestamp(clock);
  auto doc = WriteTelemetryDocument(data);
  if (!doc) {
    c.outcome = TelemetryOutcome::kWriteFailed;
    c.error = doc.error();
    return c;
  }
  removeJson(paths);
  c.outcome = TelemetryOutcome::kDocument;
  c.document = std::move(*doc);
  return c;
}

}  // namespace agent
