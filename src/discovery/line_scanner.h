// Reads a file line by line with a fixed 64 KiB buffer: a line ends at a line feed, a carriage return before it
// is dropped, the last line needs no line feed, and a line longer than 65,535 bytes (its line feed not counted)
// stops the reading with the error "bufio.Scanner: token too long".
//
// One scanner per file and thread; not copyable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/error.h"

namespace agent::discovery {

inline constexpr size_t kLineBufferSize = 64 * 1024;
inline constexpr std::string_view kTokenTooLong = "bufio.Scanner: token too long";

class LineScanner {
 public:
  // Opens `path`; the failure reads "open <path>: …".
  static Result<LineScanner> Open(const std::string& path);
  LineScanner(LineScanner&& other) noexcept;
  LineScanner& operator=(LineScanner&&) = delete;
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;
  ~LineScanner();

  // The next line, valid until the next call. False at the end of the file or after a read error; then Err()
  // holds the error, if any.
  bool Next(std::string_view& line);
  const std::optional<Error>& Err() const { return err_; }

 private:
  LineScanner(int fd, std::string path);

  int fd_;
  std::string path_;
  std::vector<char> buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
  std::optional<Error> err_;
};

}  // namespace agent::discovery
