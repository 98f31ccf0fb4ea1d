/*
 * Drives one OpenSSL client connection on a non-blocking socket. Handshake, Read and Write call
 * SSL_* under mu_ and sort any non-success through waitFor into want-read, want-write, end or
 * failure. On a want, they wait in pollFor with the lock released, then retry. Close sets closed_
 * once, sends close_notify if the handshake finished, and shuts the socket down so a thread
 * blocked in poll wakes and sees closed_. The destructor closes first and only then frees the SSL
 * object and the descriptor.
 */
#include "ctl/tls_client_stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/tls.h"

namespace ctl {

using agent::Fail;

TlsClientStream::TlsClientStream(int fd, SSL_CTX* ctx, std::string peer)
    : fd_(fd), ssl_(SSL_new(ctx)), peer_(std::move(peer)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // SSL_new can fail; ssl_ then stays null, and Handshake reports the library's error.
  if (ssl_) {
    SSL_set_fd(ssl_, fd_);
    // An agent that ends the connection without close_notify has still said everything: the page and the RPC
    // replies carry their own lengths.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
}

TlsClientStream::~TlsClientStream() {
  Close();  // says goodbye with close_notify, so the agent reads a clean end
  if (ssl_) SSL_free(ssl_);
  ::close(fd_);
}

TlsClientStream::Wait TlsClientStream::waitFor(int ret, std::string& error) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return Wait::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Wait::kWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Wait::kEnd;
    // On a syscall error, a zero return or an errno of 0 means the agent dropped the connection,
    // which counts as end of stream rather than failure. The error queue is cleared so the next
    // call starts clean.
    case SSL_ERROR_SYSCALL: {
      int e = errno;
      ERR_clear_error();
      if (ret == 0 || e == 0) return Wait::kEnd;
      error = agent::Error::Describe(e);
      return Wait::kFailed;
    }
    default:
      error = agent::tls::LastErrorText();
      return Wait::kFailed;
  }
}

agent::Status TlsClientStream::pollFor(Wait w) {
  pollfd p{fd_, static_cast<short>(w == Wait::kRead ? POLLIN : POLLOUT), 0};
  // Waits with no timeout and retries on EINTR. The wait ends when the agent acts or when Close
  // shuts the socket down, so closed_ is checked after waking.
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return Fail("poll " + peer_ + ": " + agent::Error::Describe(errno));
  }
  if (closed_) return Fail("use of closed network connection");
  return {};
}

agent::Status TlsClientStream::Handshake(const std::string& serverName) {
  if (!ssl_) return Fail(agent::tls::LastErrorText());
  {
    // The expected name is set before the first SSL_connect, so it takes part in the certificate
    // check.
    std::lock_guard lock(mu_);
    if (!serverName.empty()) {
      if (auto s = agent::tls::ExpectServerName(ssl_, serverName); !s) return s;
    }
  }
  while (true) {
    std::string error;
    Wait w;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      if (r == 1) return {};
      w = waitFor(r, error);
    }
    if (w == Wait::kEnd) return Fail("EOF");
    if (w == Wait::kFailed) return Fail(error);
    if (auto s = pollFor(w); !s) return s;
  }
}

long TlsClientStream::VerifyResult() const {
  std::lock_guard lock(mu_);
  return ssl_ ? SSL_get_verify_result(ssl_) : X509_V_OK;
}

agent::Result<size_t> TlsClientStream::Read(std::span<uint8_t> into) {
  if (into.empty()) return size_t{0};
  while (true) {
    if (closed_) return size_t{0};
    std::string error;
    Wait w;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      // SSL_read takes an int length, so one read asks for at most 1 GiB. A short read is returned
      // as is.
      int n = SSL_read(ssl_, into.data(), static_cast<int>(std::min<size_t>(into.size(), 1 << 30)));
      if (n > 0) return static_cast<size_t>(n);
      w = waitFor(n, error);
    }
    if (w == Wait::kEnd) return size_t{0};
    if (w == Wait::kFailed) return Fail("read " + peer_ + ": " + error);
    if (auto s = pollFor(w); !s) return std::unexpected(s.error());
  }
}

agent::Status TlsClientStream::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (closed_) return Fail("use of closed network connection");
    std::string error;
    Wait w;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      // Each successful write advances the span, and the loop repeats until every byte is sent or
      // the stream is closed.
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
      if (n > 0) {
        bytes = bytes.subspan(static_cast<size_t>(n));
        continue;
      }
      w = waitFor(n, error);
    }
    if (w == Wait::kEnd) return Fail("write " + peer_ + ": connection closed by the agent");
    if (w == Wait::kFailed) return Fail("write " + peer_ + ": " + error);
    if (auto s = pollFor(w); !s) return s;
  }
  return {};
}

void TlsClientStream::Close() {
  // The exchange makes Close run once, even when the destructor follows an explicit Close or two
  // threads race.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    // close_notify is sent only on a finished handshake, and its result is not waited for, since
    // the socket is shut down right after.
    if (ssl_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  }
  // Wakes a reader blocked in poll; the descriptor itself is released with the object.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace ctl
