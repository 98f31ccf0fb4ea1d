// The transport on the host's loopback: connect failures in the network's words, and writes to a peer that went
// away fail instead of raising SIGPIPE.
#include "discovery/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace agent::discovery {
namespace {

// A listening socket on 127.0.0.1 and a free port.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

TEST(TransportTest, RefusedConnectionInTheNetworksWords) {
  Listener l;
  int port = l.port;
  l.Close();
  auto t = Transport::Dial("127.0.0.1:" + std::to_string(port), soon());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(TransportTest, WritingToAPeerThatWentAwayFailsWithoutSigpipe) {
  Listener l;
  auto t = Transport::Dial("127.0.0.1:" + std::to_string(l.port), soon());
  ASSERT_TRUE(t) << t.error().text;
  int peer = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  linger reset{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(peer);
  const std::string chunk(4096, 'x');
  // The first failure may read "connection reset"; the writes after it meet a closed pipe.
  ssize_t n = 0;
  for (int i = 0; i < 100; ++i) n = (*t)->Write(chunk.data(), chunk.size());
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace agent::discovery
