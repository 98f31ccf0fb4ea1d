// The agent log: one per process, lines stamped with the local date and time.
//
// A line is "YYYY/MM/DD hh:mm:ss <message>\n", formed outside the lock and written with one
// write(2) under the lock. The destination starts as standard error; OpenAgentLog makes an
// opening of the log file the destination. Openings are shared: the destination keeps the
// latest opening alive, so a caller closing its own opening never leaves the log writing
// through a closed descriptor; lines after such a close still land in the file.
//
// Messages use the placeholders %s, %d, %v and %+v (and %% for a percent sign):
//   text      %s %v %+v: unchanged            integer %d %v %+v: decimal
//   Error     %s %v %+v: its text             record  %v: {v1 v2}  %+v: {Name1:v1 Name2:v2}
// A record is any type with a free function `void LogFields(const T&, LogFieldList&)` found
// by argument-dependent lookup, adding the fields in declaration order.
//
// All members are safe for concurrent use from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/error.h"

namespace agent {

class LogFieldList;

template <class T>
concept LogRecord = requires(const T& t, LogFieldList& l) { LogFields(t, l); };

// A value rendered for a placeholder: the %v text and the %+v text (they differ for records).
struct LogValue {
  std::string plain;
  std::string named;
  bool integer = false;
};

class LogFieldList {
 public:
  void Add(std::string_view name, std::string_view text);
  void Add(std::string_view name, const std::string& text) { Add(name, std::string_view(text)); }
  void Add(std::string_view name, const char* text) { Add(name, std::string_view(text)); }
  void Add(std::string_view name, bool b);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void Add(std::string_view name, I i) {
    AddRendered(name, LogValue{std::to_string(i), std::to_string(i), true});
  }
  template <LogRecord R>
  void Add(std::string_view name, const R& nested);
  void AddRendered(std::string_view name, const LogValue& v);

  LogValue Finish() const { return LogValue{"{" + plain_ + "}", "{" + named_ + "}", false}; }

 private:
  std::string plain_;
  std::string named_;
  bool first_ = true;
};

inline LogValue ToLogValue(std::string_view s) { return {std::string(s), std::string(s), false}; }
inline LogValue ToLogValue(const std::string& s) { return ToLogValue(std::string_view(s)); }
inline LogValue ToLogValue(const char* s) { return ToLogValue(std::string_view(s)); }
inline LogValue ToLogValue(const Error& e) { return ToLogValue(e.text); }
inline LogValue ToLogValue(bool b) { return ToLogValue(b ? "true" : "false"); }
template <std::integral I>
  requires(!std::same_as<I, bool>)
LogValue ToLogValue(I i) {
  return {std::to_string(i), std::to_string(i), true};
}
template <LogRecord R>
LogValue ToLogValue(const R& r) {
  LogFieldList l;
  LogFields(r, l);
  return l.Finish();
}

template <LogRecord R>
void LogFieldList::Add(std::string_view name, const R& nested) {
  AddRendered(name, ToLogValue(nested));
}

// Renders a format with its values by the rules above.
std::string RenderLogFormat(std::string_view format, const std::vector<LogValue>& values);

// An open log file. Closed when the last owner lets go.
class LogFile {
 public:
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// What OpenAgentLog hands its caller. Close() gives up the caller's share only.
class LogOpening {
 public:
  LogOpening() = default;
  explicit LogOpening(std::shared_ptr<LogFile> f) : file_(std::move(f)) {}
  void Close() { file_.reset(); }
  bool IsOpen() const { return file_ != nullptr; }

 private:
  std::shared_ptr<LogFile> file_;
};

class Log {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit Log(Now now = [] { return std::chrono::system_clock::now(); });
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    Write(RenderLogFormat(format, std::vector<LogValue>{ToLogValue(args)...}));
  }
  // Values as with %v, joined by single blanks, then a line feed.
  template <class... A>
  void Println(const A&... args) {
    std::string m;
    bool first = true;
    ((m += (first ? "" : " "), m += ToLogValue(args).plain, first = false), ...);
    m += '\n';
    Write(m);
  }
  // Stamps the message and writes it as one line (a line feed is added unless it ends in one).
  void Write(std::string_view message);

  // Opens `path` (append, create 0666 less umask, close-on-exec) and makes it the destination.
  // On failure writes "Failed to open log file. <text>\n" straight to standard error, leaves the
  // log without a destination and returns the failure.
  Result<LogOpening> Open(const std::string& path);
  void SetDestinationStderr();
  void SetNoDestination();

 private:
  Now now_;
  std::mutex mu_;
  int fd_ = 2;                           // guarded by mu_; -1 when there is no destination
  std::shared_ptr<LogFile> file_;        // guarded by mu_; keeps fd_ open
};

// The process-wide log.
Log& AgentLog();

}  // namespace agent
