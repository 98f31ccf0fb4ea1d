/*
 * Builds log messages from placeholders and rendered field values, and writes each stamped line to
 * the process log's current destination. LogFieldList collects a record's fields twice, once bare
 * and once as name:value, so one record serves both %v and %+v. RenderLogFormat then picks one of
 * the two texts for each placeholder. Log keeps its destination descriptor, and the shared file
 * that holds it open, under one mutex, so Open, SetDestinationStderr and SetNoDestination can swap
 * the destination while other threads write.
 */
#include "agent/log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace agent {

void LogFieldList::Add(std::string_view name, std::string_view text) {
  AddRendered(name, ToLogValue(text));
}

void LogFieldList::Add(std::string_view name, bool b) { AddRendered(name, ToLogValue(b)); }

// Fields are separated by one blank in both texts, and first_ keeps a leading blank off: fields
// (A,1) and (B,2) give "1 2" and "A:1 B:2".
void LogFieldList::AddRendered(std::string_view name, const LogValue& v) {
  if (!first_) {
    plain_ += ' ';
    named_ += ' ';
  }
  first_ = false;
  plain_ += v.plain;
  named_.append(name);
  named_ += ':';
  named_ += v.named;
}

std::string RenderLogFormat(std::string_view format, const std::vector<LogValue>& values) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' that is the last byte of the format is copied literally.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    bool plus = false;
    // A "%+" at the very end leaves '+' as the verb, which the unknown-verb branch below echoes
    // back as "%+".
    if (verb == '+' && i + 1 < format.size()) {
      plus = true;
      verb = format[++i];
    }
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (verb != 's' && verb != 'd' && verb != 'v') {
      out += '%';
      if (plus) out += '+';
      out += verb;
      continue;
    }
    // Surplus placeholders render as "%!d(MISSING)" and the like; surplus values are ignored.
    if (next >= values.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const LogValue& v = values[next++];
    out += plus ? v.named : v.plain;
  }
  return out;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Log::Log(Now now) : now_(std::move(now)) {}

void Log::Write(std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(now_());
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';

  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // One write per line; a short or failed write loses the line, as the log promises nothing more.
  ssize_t r;
  do {
    r = ::write(fd_, line.data(), line.size());
  } while (r < 0 && errno == EINTR);
}

Result<LogOpening> Log::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  // On failure the previous destination is dropped as well, so the log stops writing entirely; the
  // report therefore bypasses Write and goes to descriptor 2 directly.
  if (fd < 0) {
    Error e = Error::FileOp("open", path, errno);
    std::string line = "Failed to open log file. " + e.text + "\n";
    {
      std::lock_guard lock(mu_);
      fd_ = -1;
      file_.reset();
    }
    [[maybe_unused]] ssize_t r = ::write(2, line.data(), line.size());
    return std::unexpected(std::move(e));
  }
  // Keeping the shared file next to fd_ holds the descriptor open after the caller closes its
  // LogOpening; a replaced file closes once its other owners let go.
  auto file = std::make_shared<LogFile>(fd);
  {
    std::lock_guard lock(mu_);
    file_ = file;
    fd_ = fd;
  }
  return LogOpening(std::move(file));
}

void Log::SetDestinationStderr() {
  std::lock_guard lock(mu_);
  file_.reset();
  fd_ = 2;
}

void Log::SetNoDestination() {
  std::lock_guard lock(mu_);
  file_.reset();
  fd_ = -1;
}

Log& AgentLog() {
  static Log* log = new Log();  // never destroyed: threads may log while the process ends
  return *log;
}

}  // namespace agent
