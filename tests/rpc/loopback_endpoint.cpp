/*
 * Serves tests over real loopback TCP. The constructor binds a kernel-chosen port and starts an
 * accept thread. Each accepted socket gets its own thread, which reads the HTTP request head and
 * passes RPC-path requests to Server::HandleHttp through a SocketExchange that also carries any
 * bytes read past the head. The destructor closes the streams, stops accepting and joins every
 * thread.
 */
#include "loopback_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace rpc_test {
namespace {

// Hands the socket to the server after the request head. The leftover bytes arrived together with
// the head but belong to the RPC stream, so TakeOver must pass them on rather than drop them.
class SocketExchange final : public agent::rpc::HttpExchange {
 public:
  SocketExchange(agent::rpc::SocketStream& s, std::string leftover) : stream_(s), leftover_(std::move(leftover)) {}
  void Answer(const agent::rpc::HttpAnswer& a) override {
    std::string r = "HTTP/1.1 " + std::to_string(a.status) + " Method Not Allowed\r\nContent-Type: " + a.contentType +
                    "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
    (void)stream_.Write({reinterpret_cast<const uint8_t*>(r.data()), r.size()});
  }
  // The endpoint keeps ownership of the stream; TakenOver gets only a pointer, which stays valid
  // until the destructor.
  agent::Result<agent::rpc::TakenOver> TakeOver() override {
    return agent::rpc::TakenOver{&stream_, std::vector<uint8_t>(leftover_.begin(), leftover_.end())};
  }

 private:
  agent::rpc::SocketStream& stream_;
  std::string leftover_;
};

}  // namespace

LoopbackEndpoint::LoopbackEndpoint(agent::rpc::Server& server) : server_(server) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. Any
  // failure aborts, since no test can run without the listener.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 128) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// stopping_ is set under the lock first, so a connection accepted during teardown is closed
// instead of served. Shutting down the listener wakes the blocked accept4, so the acceptor exits
// before threads_ is joined, and no thread can be added after that.
LoopbackEndpoint::~LoopbackEndpoint() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& s : streams_) s->Close();
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  for (auto& t : threads_) t.join();
}

// The loop ends only when accept4 fails, which the destructor's shutdown causes.
void LoopbackEndpoint::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    streams_.push_back(std::make_unique<agent::rpc::SocketStream>(fd));
    agent::rpc::SocketStream* s = streams_.back().get();
    threads_.emplace_back([this, s] { serve(*s); });
  }
}

// Reads until a blank line, accepting CRLF CRLF or bare LF LF, whichever comes first; end is the
// offset just past it. A connection that ends or fails before that is dropped without an answer.
void LoopbackEndpoint::serve(agent::rpc::SocketStream& stream) {
  std::string head;
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    uint8_t buf[4096];
    agent::Result<size_t> n = stream.Read(std::span<uint8_t>(buf, sizeof buf));
    if (!n || *n == 0) return;
    head.append(reinterpret_cast<const char*>(buf), *n);
    size_t crlf = head.find("\r\n\r\n"), lf = head.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) end = crlf + 4;
    else if (lf != std::string::npos) end = lf + 2;
  }
  // The request line is split at its first two spaces into method and target. Any target other
  // than the RPC path gets a 404 and ends the connection.
  std::string line = head.substr(0, head.find_first_of("\r\n"));
  size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
  std::string method = line.substr(0, sp1);
  std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target != agent::rpc::kRpcPath) {
    std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\n404 page not found\n";
    (void)stream.Write({reinterpret_cast<const uint8_t*>(r.data()), r.size()});
    return;
  }
  std::string peer = stream.PeerAddress();
  // Everything after the head is leftover for the RPC stream.
  SocketExchange exchange(stream, head.substr(end));
  server_.HandleHttp({method, target, peer}, exchange);
}

}  // namespace rpc_test
