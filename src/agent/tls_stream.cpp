/*
 * Runs an OpenSSL connection over a non-blocking socket. Each operation calls into OpenSSL under
 * mu_. On a non-success return, waitFor turns the result into a wait for readability or
 * writability, the socket is polled outside the lock, and the call is retried. Close sets closed_,
 * sends a close alert when the handshake had finished, and shuts the socket down so a thread
 * blocked in poll wakes and sees closed_. Only the destructor frees the SSL object and closes the
 * descriptor.
 */
#include "agent/tls_stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "agent/tls.h"

namespace agent {

// SSL_new can fail and leave ssl_ null; Handshake and Connect then fail with the library's error
// text.
TlsStream::TlsStream(int fd, SSL_CTX* ctx, std::string peer) : fd_(fd), ssl_(SSL_new(ctx)), peer_(std::move(peer)) {
  // Non-blocking so that SSL_read, SSL_write and the handshake return WANT_READ or WANT_WRITE
  // instead of sleeping while mu_ is held.
  int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  if (ssl_) SSL_set_fd(ssl_, fd_);
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
  ::close(fd_);
}

// Maps an OpenSSL return to what to wait for. SSL_ERROR_SYSCALL with ret 0 or errno 0 is a hang-up
// without a close alert and is reported as "EOF", like a clean close. errno is taken before any
// other call can change it.
TlsStream::Wait TlsStream::waitFor(int ret, std::string& error) {
  int err = SSL_get_error(ssl_, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Wait::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Wait::kWrite;
    case SSL_ERROR_ZERO_RETURN:
      error = "EOF";
      return Wait::kFailed;
    case SSL_ERROR_SYSCALL: {
      int e = errno;
      ERR_clear_error();
      error = (ret == 0 || e == 0) ? "EOF" : Error::Describe(e);
      return Wait::kFailed;
    }
    default:
      error = tls::LastErrorText();
      return Wait::kFailed;
  }
}

namespace {
// Waits with no timeout and restarts after EINTR. Any positive result, hang-up and error events
// included, returns true, so the retried OpenSSL call reports the condition itself.
bool pollFor(int fd, short events) {
  pollfd p{fd, events, 0};
  while (true) {
    int r = ::poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}
}  // namespace

Status TlsStream::Handshake() { return handshake(false); }

Status TlsStream::Connect(const std::string& serverName) {
  if (!ssl_) return Fail(tls::LastErrorText());
  if (!serverName.empty()) {
    std::lock_guard lock(mu_);
    if (auto s = tls::ExpectServerName(ssl_, serverName); !s) return s;
  }
  return handshake(true);
}

long TlsStream::VerifyResult() const {
  std::lock_guard lock(mu_);
  return ssl_ ? SSL_get_verify_result(ssl_) : X509_V_OK;
}

// Loops until the handshake completes or fails. Close's socket shutdown wakes the poll, and the
// closed_ check then ends the loop.
Status TlsStream::handshake(bool client) {
  if (!ssl_) return Fail(tls::LastErrorText());
  while (true) {
    std::string error;
    Wait w;
    {
      std::lock_guard lock(mu_);
      // SSL_get_error needs an empty error queue to classify this call's result, and LastErrorText
      // then reports only this call's errors.
      ERR_clear_error();
      int r = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
      if (r == 1) return {};
      w = waitFor(r, error);
    }
    if (w == Wait::kFailed) return Fail(error);
    if (!pollFor(fd_, w == Wait::kRead ? POLLIN : POLLOUT)) return Fail("poll failed");
    if (closed_) return Fail("use of closed network connection");
  }
}

// Closed or EOF yields 0 bytes, so the caller sees end of stream rather than a failure.
Result<size_t> TlsStream::Read(std::span<uint8_t> into) {
  if (into.empty()) return size_t{0};
  while (true) {
    if (closed_) return size_t{0};
    std::string error;
    Wait w;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      // SSL_read takes an int, so a call reads at most 1 GiB whatever the span's size.
      int n = SSL_read(ssl_, into.data(), static_cast<int>(std::min<size_t>(into.size(), 1 << 30)));
      if (n > 0) return static_cast<size_t>(n);
      w = waitFor(n, error);
    }
    if (w == Wait::kFailed) {
      if (error == "EOF") return size_t{0};
      return Fail(error);
    }
    // A read may need to write first, for example a key update, so the poll can be for POLLOUT.
    if (!pollFor(fd_, w == Wait::kRead ? POLLIN : POLLOUT)) return Fail("poll failed");
  }
}

Status TlsStream::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (closed_) return Fail("use of closed network connection");
    std::string error;
    Wait w;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      // Each success advances the span by n bytes, and the loop continues until every byte is
      // written.
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
      if (n > 0) {
        bytes = bytes.subspan(static_cast<size_t>(n));
        continue;
      }
      w = waitFor(n, error);
    }
    if (w == Wait::kFailed) return Fail(error);
    if (!pollFor(fd_, w == Wait::kRead ? POLLIN : POLLOUT)) return Fail("poll failed");
  }
  return {};
}

void TlsStream::Close() {
  // exchange lets only the first caller proceed; later calls return at once.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    // A close alert is sent only after a finished handshake, in one non-blocking attempt that does
    // not wait for the peer's reply.
    if (ssl_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  }
  // Wakes a reader blocked in poll; the descriptor itself is released with the object.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace agent
