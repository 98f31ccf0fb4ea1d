/*
 * Serves lines from a file descriptor through one fixed buffer. Next hands out views into the
 * buffer and slides unconsumed bytes to its front before reading more. It records the first error
 * in err_, after which every call returns false.
 */
#include "discovery/line_scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace agent::discovery {

Result<LineScanner> LineScanner::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FileOp("open", path, errno));
  return LineScanner(fd, path);
}

LineScanner::LineScanner(int fd, std::string path) : fd_(fd), path_(std::move(path)), buf_(kLineBufferSize) {}

// The source's fd_ becomes -1, so only this object closes the descriptor.
LineScanner::LineScanner(LineScanner&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buf_(std::move(other.buf_)),
      start_(other.start_),
      end_(other.end_),
      eof_(other.eof_),
      err_(std::move(other.err_)) {}

LineScanner::~LineScanner() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineScanner::Next(std::string_view& line) {
  if (err_) return false;
  while (true) {
    const char* data = buf_.data();
    const void* lf = std::memchr(data + start_, '\n', end_ - start_);
    // At the end of the file, the bytes after the last line feed form a final line. A file ending
    // in a line feed yields no empty line after it.
    if (lf != nullptr || (eof_ && start_ < end_)) {
      size_t stop = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : end_;
      line = std::string_view(data + start_, stop - start_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start_ = lf ? stop + 1 : stop;
      return true;
    }
    if (eof_) return false;
    // The buffer is full with no line feed in it, so a line of 65,536 bytes or more stops the
    // reading.
    if (start_ == 0 && end_ == buf_.size()) {
      err_ = Error(std::string(kTokenTooLong));
      return false;
    }
    // Moving the unconsumed bytes invalidates the view returned by the previous call.
    if (start_ > 0) {
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
                buf_.begin());
      end_ -= start_;
      start_ = 0;
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = Error::FileOp("read", path_, errno);
      return false;
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

}  // namespace agent::discovery
