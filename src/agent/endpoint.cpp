/*
 * Runs the agent's RPC endpoint. setUpRPCServer registers the Handler service, builds a TLS server
 * context from the certificate and key files, listens, and accepts connections in a loop, closing
 * any whose peer is not on this host. Each accepted socket gets a detached thread running
 * serveConnection, which does the TLS handshake and then serveHttp. serveHttp is a small HTTP/1.x
 * loop: it answers the debug page and 404s, and hands a CONNECT on the RPC path, with any bytes
 * already read, to the RPC server. The address, page and wait formatters are exported for logging
 * and tests.
 */
#include "agent/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "agent/log.h"
#include "agent/pem.h"
#include "agent/rpc/server.h"
#include "agent/tls.h"
#include "agent/tls_stream.h"

namespace agent {
namespace {

namespace http = boost::beast::http;

// Paths are compared against the target with any query removed, so "/debug/rpc?x=1" still reaches
// the debug page.
constexpr std::string_view kRpcPath = "/_goRPC_";
constexpr std::string_view kDebugPath = "/debug/rpc";

// The largest request head read, like common HTTP servers' default.
constexpr size_t kMaxHeadBytes = (1 << 20) + 4096;

// An IPv4-mapped IPv6 address becomes the IPv4 address it carries.
sockaddr_storage unmap(const sockaddr_storage& in) {
  if (in.ss_family != AF_INET6) return in;
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&in);
  if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) return in;
  sockaddr_storage out{};
  auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
  s4->sin_family = AF_INET;
  s4->sin_port = s6->sin6_port;
  // The IPv4 address sits in the last four of the sixteen bytes of a mapped address.
  std::memcpy(&s4->sin_addr, &s6->sin6_addr.s6_addr[12], 4);
  return out;
}

// Compares addresses only, never ports, so a peer matches a local end with the same address on any
// port. Mixed families and families other than IPv4 and IPv6 never match, which is why callers
// unmap both sides first.
bool sameIp(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b)->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// The request head, up to and including its empty line, with bare line feeds made CR LF: Go's RPC client ends its
// CONNECT line and head with "\n" alone, which the HTTP parser would refuse.
std::string normalizeHead(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 16);
  for (size_t i = 0; i < head.size(); ++i) {
    // A carriage return is added only where none already precedes the line feed. "HEAD\n\n"
    // becomes "HEAD\r\n\r\n", while CR LF input passes through unchanged.
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out += '\r';
    out += head[i];
  }
  return out;
}

// Finds the end of the head (after the empty line) in `buf`; npos while incomplete.
size_t headEnd(const std::string& buf) {
  // Only line feeds are examined. "A\n\n" ends at 3; "A\r\n\r\n" finds the LF at 2 followed by CR
  // LF and ends at 5; a mix such as "A\n\r\n" also counts.
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string::npos;
}

Status writeText(rpc::ByteStream& s, const std::string& text) {
  return s.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// prepare_payload sets Content-Length from the body before the whole message is serialised and
// sent in one write.
Status writeResponse(rpc::ByteStream& s, http::response<http::string_body>& res) {
  res.prepare_payload();
  std::ostringstream os;
  os << res;
  return writeText(s, os.str());
}

http::response<http::string_body> plainResponse(http::status status, unsigned version, std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

// Serves the HTTP requests of one connection until it ends or is handed over to the RPC layer.
void serveHttp(TlsStream& stream, rpc::Server& server) {
  std::string buf;
  uint8_t chunk[4096];
  while (true) {
    size_t end;
    // The size check runs before each read, so the buffer can exceed the limit by at most one
    // 4096-byte chunk before the 431 reply. A failed read or end of stream ends the connection
    // without a reply.
    while ((end = headEnd(buf)) == std::string::npos) {
      if (buf.size() > kMaxHeadBytes) {
        (void)writeText(stream, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                                "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
        return;
      }
      auto n = stream.Read(chunk);
      if (!n || *n == 0) return;
      buf.append(reinterpret_cast<char*>(chunk), *n);
    }
    // Only the head is normalised. Erasing it leaves any body or following bytes at the front of
    // buf, unchanged.
    std::string head = normalizeHead(std::string_view(buf).substr(0, end));
    buf.erase(0, end);

    http::request_parser<http::string_body> parser;
    // Eager parsing lets the body be fed piece by piece as reads arrive. A body over 10 MiB makes
    // put fail, and the connection ends without a reply.
    parser.eager(true);
    parser.body_limit(10 << 20);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    // need_more only means the body has not been fed yet, so it is not treated as an error here.
    if (ec && ec != http::error::need_more) {
      (void)writeText(stream, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n400 Bad Request");
      return;
    }
    // A CONNECT request has no body: what follows belongs to the RPC stream.
    bool connect = parser.get().method() == http::verb::connect;
    // put reports how many bytes the parser took, and only those are erased. Bytes beyond this
    // request stay in buf, and a pipelined next request is served on the next turn of the outer
    // loop.
    if (!connect) {
      while (!parser.is_done()) {
        if (buf.empty()) {
          auto n = stream.Read(chunk);
          if (!n || *n == 0) return;
          buf.append(reinterpret_cast<char*>(chunk), *n);
        }
        size_t used = parser.put(boost::asio::buffer(buf), ec);
        if (ec == http::error::need_more) ec = {};
        if (ec) return;
        buf.erase(0, used);
      }
    }
    auto& req = parser.get();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    // Replies use HTTP/1.0 for a 1.0 request and HTTP/1.1 for anything else.
    unsigned version = req.version() == 10 ? 10 : 11;

    if (path == kRpcPath) {
      // Any method other than CONNECT gets the RPC server's refusal reply. The connection then
      // stays open for another request if keep-alive allows.
      if (auto refusal = rpc::Server::RefuseUnlessConnect(std::string_view(req.method_string().data(), req.method_string().size()))) {
        auto res = plainResponse(static_cast<http::status>(refusal->status), version, refusal->body);
        res.set(http::field::content_type, refusal->contentType);
        if (!writeResponse(stream, res)) return;
      } else {
        // Bytes the caller sent right behind its CONNECT belong to the RPC stream.
        server.ServeTakenOver(stream, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
        // Returning ends HTTP handling for this connection; serveConnection closes the stream once
        // ServeTakenOver has returned.
        return;
      }
    } else if (path == kDebugPath) {
      http::response<http::string_body> res{http::status::ok, version};
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = DebugPage(server.Stats());
      if (!writeResponse(stream, res)) return;
    } else {
      auto res = plainResponse(http::status::not_found, version, "404 page not found\n");
      if (!writeResponse(stream, res)) return;
    }
    // Without keep-alive, for example an HTTP/1.0 request without it or a Connection: close
    // header, the connection ends after one reply.
    if (!req.keep_alive()) return;
  }
}

// Runs on its own detached thread. The catch keeps an exception from leaving the thread, which
// would end the process through std::terminate. The peer text is passed by value, so the accept
// loop's string may go away.
void serveConnection(int fd, SSL_CTX* ctx, std::string peer, rpc::Server* server) {
  try {
    TlsStream stream(fd, ctx, peer);
    // A failed handshake is only logged; Close is not called on this path.
    if (auto s = stream.Handshake(); !s) {
      AgentLog().Printf("http: TLS handshake error from %s: %v", peer, s.error());
      return;
    }
    serveHttp(stream, *server);
    stream.Close();
  } catch (const std::exception& e) {
    AgentLog().Printf("http: panic serving %s: %s", peer, e.what());
  }
}

// Errors listed here make the accept loop wait and retry; any other error, apart from EINTR and
// ECONNABORTED, stops serving.
bool temporaryAcceptError(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNRESET || e == EAGAIN ||
         e == ETIMEDOUT || e == EPROTO || e == EPERM;
}

// Tries one dual-stack IPv6 socket first; with IPV6_V6ONLY off, IPv4 clients arrive as mapped
// addresses. It falls back to IPv4 when the IPv6 socket cannot be made, or bind or listen fails
// with EAFNOSUPPORT or EADDRNOTAVAIL. Any other failure returns -1.
int listenOn(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
    ::close(fd);
    if (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) return -1;
  }
  // A host without IPv6 still gets the IPv4 listener.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
  ::close(fd);
  return -1;
}

// Escapes the five HTML-special characters, so a method named a<b shows as a&lt;b.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Services and methods appear in the order given. Each method shows as "Name(ArgType, *ReplyType)
// error" next to its call count.
std::string DebugPage(const std::vector<rpc::ServiceStats>& services) {
  std::string page = "<html>\n\t<body>\n\t<title>Services</title>\n";
  for (const auto& svc : services) {
    page += "\t<hr>\n\tService " + htmlEscape(svc.name) + "\n\t<hr>\n\t\t<table>\n";
    page += "\t\t<th align=center>Method</th><th align=center>Calls</th>\n";
    for (const auto& m : svc.methods) {
      page += "\t\t\t<tr>\n\t\t\t<td align=left font=fixed>" + htmlEscape(m.name) + "(" +
              htmlEscape(m.argType) + ", *" + htmlEscape(m.replyType) + ") error</td>\n";
      page += "\t\t\t<td align=center>" + std::to_string(m.calls) + "</td>\n\t\t\t</tr>\n";
    }
    page += "\t\t</table>\n";
  }
  page += "\t</body>\n\t</html>";
  return page;
}

std::string FormatAddress(const sockaddr_storage& in) {
  sockaddr_storage a = unmap(in);
  // The host buffer fits any IPv6 text; a family other than IPv4 or IPv6 gives "unknown".
  char host[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(s4->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(s6->sin6_port));
  }
  return "unknown";
}

bool IsLocalPeer(const sockaddr_storage& peerIn, const sockaddr_storage& localIn) {
  sockaddr_storage peer = unmap(peerIn), local = unmap(localIn);
  if (peer.ss_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr);
    if ((ip >> 24) == 127) return true;
  } else if (peer.ss_family == AF_INET6) {
    if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr)) return true;
  } else {
    return false;
  }
  // A peer using another of this host's addresses connects to that same address, so the
  // connection's local end carries the peer's address.
  return sameIp(peer, local);
}

std::string FormatRetryWait(long long ms) {
  // Whole seconds print as seconds: 1000 gives "1s", 1500 gives "1500ms" and 5 gives "5ms".
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

void setUpRPCServer(const Paths& paths, Handler& handler, const EndpointOptions& options) {
  try {
    rpc::Server& server = rpc::Server::Process();
    if (auto s = server.Register(HandlerService(handler)); !s) {
      AgentLog().Printf("Unable to register handle to rpc server, err : %+v", s.error());
      return;
    }
    auto certPem = pem::ReadFile(paths.serverCert);
    // The key is read only after the certificate succeeded. When the certificate fails, keyPem
    // copies its failure, and the log shows the certificate's error.
    auto keyPem = certPem ? pem::ReadFile(paths.serverKey) : certPem;
    if (!certPem || !keyPem) {
      AgentLog().Printf("Failed to load TLS certificates: %+v", certPem ? keyPem.error() : certPem.error());
      return;
    }
    auto pair = pem::LoadKeyPair(*certPem, *keyPem);
    if (!pair) {
      AgentLog().Printf("Failed to load TLS certificates: %+v", pair.error());
      return;
    }
    auto ctx = tls::NewContext(tls::Role::kServer);
    if (!ctx) {
      AgentLog().Printf("Failed to load TLS certificates: %+v", ctx.error());
      return;
    }
    if (auto s = tls::UseKeyPair(ctx->get(), *pair); !s) {
      AgentLog().Printf("Failed to load TLS certificates: %+v", s.error());
      return;
    }
    int listener = listenOn(options.port);
    if (listener < 0) {
      AgentLog().Printf("not able to open port : %d", options.port);
      return;
    }
    AgentLog().Printf("Starting secure RPC server on port %d", options.port);

    SSL_CTX* sslCtx = ctx->release();  // lives for the rest of the process, shared by every connection
    long long waitMs = 0;
    while (true) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        // EINTR and ECONNABORTED retry at once without waiting.
        if (e == EINTR || e == ECONNABORTED) continue;
        if (!temporaryAcceptError(e)) break;
        // The wait doubles from 5 ms up to a 1 s cap (5, 10, 20, ... 640, then 1000), and each
        // successful accept resets it to zero.
        waitMs = waitMs == 0 ? 5 : std::min<long long>(waitMs * 2, 1000);
        AgentLog().Printf("http: Accept error: %v; retrying in %v", "accept tcp [::]:" + std::to_string(options.port) +
                                                                    ": accept4: " + Error::Describe(e),
                          FormatRetryWait(waitMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        continue;
      }
      waitMs = 0;
      sockaddr_storage local{};
      socklen_t llen = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
      std::string peerText = FormatAddress(peer);
      // Peers from other hosts are closed before any TLS traffic, and the loop keeps accepting.
      if (!IsLocalPeer(peer, local)) {
        AgentLog().Printf("Refused RPC connection from %s: only this host may use the service", peerText);
        ::close(fd);
        continue;
      }
      // Replies are small and each is flushed once: waiting to coalesce them only adds delayed-ACK stalls.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Each connection's thread receives its own copy of peerText. The server and sslCtx are
      // shared by every connection and are never freed.
      std::thread(serveConnection, fd, sslCtx, peerText, &server).detach();
    }
    ::close(listener);
  } catch (const std::exception& e) {
    AgentLog().Printf("RPC endpoint stopped: %s", e.what());
  }
}

}  // namespace agent
