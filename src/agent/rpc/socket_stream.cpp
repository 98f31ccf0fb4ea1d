/*
 * Implements the socket-backed ByteStream and TCP dialling. Reads and writes retry when a signal
 * interrupts them, and writes loop until every byte is sent. Failure texts name the peer address,
 * which is taken once when the stream is built. Close only shuts the socket down; the destructor
 * releases the descriptor. Dialling tries each resolved address in turn.
 */
#include "agent/rpc/socket_stream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace agent::rpc {

std::string SocketAddress(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    out.append(host).append(":").append(std::to_string(ntohs(a->sin_port)));
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    out.append("[").append(host).append("]:").append(std::to_string(ntohs(a->sin6_port)));
  }
  return out;
}

SocketStream::SocketStream(int fd) : fd_(fd), peer_(SocketAddress(fd, true)) {}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> SocketStream::Read(std::span<uint8_t> into) {
  for (;;) {
    ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
    // A count of 0 is the peer's end of stream and is returned as is.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail("read " + peer_ + ": " + Error::Describe(errno));
  }
}

Status SocketStream::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer come back as an EPIPE failure instead of a SIGPIPE that
    // ends the process. A partial send moves the span on by n bytes.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write " + peer_ + ": " + Error::Describe(errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

void SocketStream::Close() { ::shutdown(fd_, SHUT_RDWR); }

void SocketStream::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

Result<std::unique_ptr<SocketStream>> DialTcp(const std::string& host, uint16_t port) {
  std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
    return Fail("dial tcp " + where + ": " + gai_strerror(rc));
  }
  int err = 0;
  // err holds the errno of the last failed socket or connect, which is reported when no address
  // connects.
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      freeaddrinfo(list);
      return std::make_unique<SocketStream>(fd);
    }
    err = errno;
    ::close(fd);
  }
  freeaddrinfo(list);
  return Fail("dial tcp " + where + ": " + Error::Describe(err));
}

}  // namespace agent::rpc
