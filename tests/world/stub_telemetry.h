// A stand-in for the telemetry server: an HTTPS/1.1 server on a loopback port that asks for (and by default
// requires) a client certificate, records every request, and answers from a script the test gives.
//
// Usable from unit tests (port 0 picks a free port, no root needed) and from process tests in the sandbox world
// (port 19000). All members are safe to call from any thread while the server runs. Its threads block SIGPIPE, since
// its peers hang up whenever a test makes them; the rest of the process keeps the signal's usual effect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "world/certs.h"

namespace world {

// One step of the script. Steps answer in order; a step answers `times` requests, and the last step answers every
// request after that.
struct StubReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra header fields
  std::string location;                                      // sent as "Location" when not empty
  bool gzip = false;      // the body goes gzip-encoded, with "Content-Encoding: gzip"
  bool cutShort = false;  // announces the full length, sends half of the body, then closes the connection
  bool hangUp = false;    // closes the connection after the answer without announcing it (an idle timeout)
  std::chrono::milliseconds delay{0};  // waited before answering (cut short when the server stops)
  int times = 1;

  static StubReply Ok(std::string body) {
    StubReply r;
    r.body = std::move(body);
    return r;
  }
  static StubReply Status(int status, int times = 1) {
    StubReply r;
    r.status = status;
    r.body = "status " + std::to_string(status);
    r.times = times;
    return r;
  }
  static StubReply Redirect(int status, std::string location, int times = 1) {
    StubReply r;
    r.status = status;
    r.location = std::move(location);
    r.times = times;
    return r;
  }
  StubReply& WithGzip() {
    gzip = true;
    return *this;
  }
  StubReply& WithCutShort() {
    cutShort = true;
    return *this;
  }
  StubReply& WithTimes(int n) {
    times = n;
    return *this;
  }
  StubReply& WithHangUp() {
    hangUp = true;
    return *this;
  }
  StubReply& WithDelay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  StubReply& WithHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct StubRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;         // 1, 2, … in the order the TLS connections were accepted
  std::string clientSubject;  // the client certificate's subject (RFC 2253), empty without one
  std::string clientCommonName;
  std::string serverName;  // SNI, empty when none was sent
  std::string alpn;        // the protocols the client offered, in wire form; empty when it offered none
  std::string protocol;    // "TLSv1.3", …
  std::string cipher;      // OpenSSL's name of the negotiated suite

  // The first header field with this name (letter case ignored), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct StubOptions {
  int port = 0;  // 0: a free port chosen by the system
  std::string address = "127.0.0.1";
  Identity identity;        // the server's certificate (chain) and key, PEM
  std::string clientCaPem;  // client certificates must chain to these; empty: no client certificate asked for
  bool requireClientCert = true;
  std::string tls12Ciphers;  // when set: TLS 1.2 only, with this OpenSSL cipher list
};

class StubTelemetry {
 public:
  // Starts listening and serving at once. Throws std::runtime_error when the identity does not load or the port
  // cannot be bound.
  static std::unique_ptr<StubTelemetry> Start(const StubOptions& options, std::vector<StubReply> script = {});
  ~StubTelemetry();  // Stop()
  StubTelemetry(const StubTelemetry&) = delete;
  StubTelemetry& operator=(const StubTelemetry&) = delete;

  int port() const { return port_; }
  // "<address>:<port>", as the agent holds the telemetry server's address.
  std::string hostPort() const;

  // Replaces the script; the next request gets its first step. An empty script answers 200 {"opt-in":"yes"}.
  void SetScript(std::vector<StubReply> script);

  std::vector<StubRequest> Requests() const;
  size_t RequestCount() const;
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  int ConnectionsAccepted() const;  // TLS handshakes that completed
  int HandshakeFailures() const;
  int OpenConnections() const;  // accepted connections not yet closed by either side

  // Stops accepting, closes every connection and joins the threads. Idempotent.
  void Stop();

 private:
  explicit StubTelemetry(const StubOptions& options);
  void acceptLoop();
  void serve(int fd);
  StubReply nextReply();

  StubOptions options_;
  void* ctx_ = nullptr;  // SSL_CTX*
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                   // guarded by mu_
  std::vector<StubReply> script_;           // guarded by mu_
  size_t step_ = 0, usedInStep_ = 0;        // guarded by mu_
  std::vector<StubRequest> requests_;       // guarded by mu_
  std::vector<int> openFds_;                // guarded by mu_
  std::vector<std::thread> connections_;    // guarded by mu_
  int accepted_ = 0, handshakeFailures_ = 0, connectionSerial_ = 0;  // guarded by mu_
};

// gzip in its simplest valid form (stored deflate blocks), enough for a client to decompress.
std::string GzipStored(const std::string& data);

}  // namespace world
