/*
 * Reads, writes and generates the agent's configuration: decodes the telemetry settings (opt-in,
 * guid) and the core agent's Asi.agtport from JSON with ASCII case-insensitive keys, encodes the
 * telemetry settings, and replaces the agent configuration file through a synced temporary file
 * and a rename. The decoders keep the first field error but still fill the other fields.
 * GenerateAndStoreServerGUID and UpdateOptinConfigInfo both write through WriteAgentConfig, whose
 * mutex orders every writer in the process.
 */
#include "agent/config_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "agent/json.h"
#include "agent/pem.h"

namespace agent {
namespace {

// Orders every writer of the agent configuration file in this process.
std::mutex gConfigWriteMu;

// Accepts only an object or null at the top; any other kind fails with a message naming that kind
// and recordName, and parse errors pass through unchanged.
Status decodeTopLevel(std::string_view text, std::string_view recordName, json::Value& out) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (v->kind != json::Kind::kObject && v->kind != json::Kind::kNull) {
    return Fail("json: cannot unmarshal " + std::string(json::KindName(v->kind)) + " into Go value of type " +
                std::string(recordName));
  }
  out = std::move(*v);
  return {};
}

// ASCII-only case folding: "GUID" matches "guid" and "Opt-In" matches "opt-in"; all other bytes
// must be equal.
bool keyMatches(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view text) {
  // Loops because write may take only part of the text; EINTR repeats the same write.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

// Unknown keys are skipped; each matching value is decoded into its field, and only the first
// error is kept while later fields are still filled.
Status DecodeTelemetryConf(std::string_view text, TelemetryConf& conf) {
  json::Value v;
  if (auto s = decodeTopLevel(text, "TelemetryConf", v); !s) return s;
  Status first;
  for (const auto& [k, m] : v.members) {
    std::string* field = keyMatches(k, "opt-in") ? &conf.OptIn : keyMatches(k, "guid") ? &conf.GUID : nullptr;
    if (!field) continue;
    std::string_view key = field == &conf.OptIn ? "opt-in" : "guid";
    if (auto s = json::DecodeText(m, "TelemetryConf", key, *field); !s && first) first = s;
  }
  return first;
}

Status DecodeAgtCisInfo(std::string_view text, AgtCisInfo& info) {
  json::Value v;
  if (auto s = decodeTopLevel(text, "AgtCisInfo", v); !s) return s;
  Status first;
  for (const auto& [k, m] : v.members) {
    if (!keyMatches(k, "Asi")) continue;
    // A null Asi is skipped; any other non-object records an error only if none is kept yet.
    if (m.kind == json::Kind::kNull) continue;
    if (m.kind != json::Kind::kObject) {
      if (first) {
        first = Fail("json: cannot unmarshal " + std::string(json::KindName(m.kind)) +
                     " into Go struct field AgtCisInfo.Asi of type AgtSpecInfo");
      }
      continue;
    }
    for (const auto& [k2, m2] : m.members) {
      if (!keyMatches(k2, "agtport")) continue;
      if (auto s = json::DecodeText(m2, "AgtCisInfo", "Asi.agtport", info.Asi.AgtPort); !s && first) first = s;
    }
  }
  return first;
}

// Writes both keys every time, indented by one space, with no trailing newline.
std::string EncodeTelemetryConf(const TelemetryConf& conf) {
  std::string out = "{\n \"opt-in\": ";
  json::AppendQuoted(out, conf.OptIn);
  out += ",\n \"guid\": ";
  json::AppendQuoted(out, conf.GUID);
  out += "\n}";
  return out;
}

Status WriteAgentConfig(const std::string& path, std::string_view text) {
  std::lock_guard lock(gConfigWriteMu);
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;

  std::string tmp;
  int fd = -1;
  // The temporary file sits beside path: "/etc/a/conf.json" gives "/etc/a/.conf.json.tmp-" plus 12
  // hex digits, and a bare name gives ".conf.json.tmp-…" because npos plus 1 wraps to 0. O_EXCL
  // makes a clash try a new suffix, up to 100 times.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::uint8_t r[6];
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) continue;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string suffix;
    for (auto b : r) suffix += {kHex[b >> 4], kHex[b & 15]};
    size_t slash = path.rfind('/');
    tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp-" + suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return Fail(Error::FileOp("open", path, errno));
  }
  if (fd < 0) return Fail(Error::FileOp("open", path, EEXIST));

  auto abandon = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::FileOp(op, path, err));
  };
  if (exists) {
    // The replacement keeps the owner and the permission bits of the file it replaces.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) return abandon("chown", errno);
    if (::fchmod(fd, old.st_mode & 07777) != 0) return abandon("chmod", errno);
  }
  if (int e = writeAll(fd, text); e != 0) return abandon("write", e);
  // The contents reach the disk before the rename makes path name them, so a crash leaves either
  // the old file or the complete new one.
  if (::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FileOp("close", path, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FileOp("rename", path, e));
  }
  // Syncing the directory makes the rename itself durable; failing to open or sync it is ignored.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Decodes into a fresh record, so conf is left untouched when reading or decoding fails.
Status readTelemetryConf(const Paths& paths, TelemetryConf& conf) {
  auto text = pem::ReadFile(paths.agentConfig);
  if (!text) {
    AgentLog().Printf("Error in reading the telemetry conf file, err : %+v", text.error());
    return Fail(text.error());
  }
  TelemetryConf fresh;
  if (auto s = DecodeTelemetryConf(*text, fresh); !s) {
    AgentLog().Printf("Error in Unmarshalling the data : %+v", fresh);
    return s;
  }
  conf.OptIn = std::move(fresh.OptIn);
  conf.GUID = std::move(fresh.GUID);
  return {};
}

Status SystemRandom::Fill(std::span<std::uint8_t> out) {
  size_t done = 0;
  // getrandom can return fewer bytes than asked, so it loops, and EINTR retries.
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("getrandom: " + Error::Describe(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> NewUuidV4(RandomSource& random) {
  std::uint8_t b[16];
  if (auto s = random.Fill(b); !s) return Fail(s.error());
  // Sets the version nibble to 4 and the top two variant bits to 10, as a version 4 UUID requires.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex groups, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

Status GenerateAndStoreServerGUID(const Paths& paths, TelemetryConf& conf, RandomSource& random) {
  auto uuid = NewUuidV4(random);
  if (!uuid) return Fail(uuid.error());
  conf.GUID = *uuid;
  if (auto s = WriteAgentConfig(paths.agentConfig, EncodeTelemetryConf(conf)); !s) {
    AgentLog().Printf("Error in writing the conf file");
    return s;
  }
  return {};
}

Status UpdateOptinConfigInfo(const Paths& paths, const std::string& guid, const std::string& optIn) {
  if (auto s = WriteAgentConfig(paths.agentConfig, EncodeTelemetryConf(TelemetryConf{optIn, guid})); !s) {
    AgentLog().Printf("Error in writing the conf file");
    return s;
  }
  return {};
}

// Gives an empty port with the read error when the file cannot be read; on a decode error it still
// returns whatever port was decoded, together with that error.
CoreAgentPort readConfigFile(const Paths& paths) {
  auto text = pem::ReadFile(paths.coreAgentConfig);
  if (!text) return {"", Fail(text.error())};
  AgtCisInfo info;
  Status s = DecodeAgtCisInfo(*text, info);
  return {info.Asi.AgtPort, s};
}

}  // namespace agent
