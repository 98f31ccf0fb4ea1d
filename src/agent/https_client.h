// The HTTPS client for the telemetry server: mutually authenticated TLS with the server's own certificate as the
// client identity, trust in exactly the CA directory's certificates, and the HTTP behaviour the registration relies
// on (one time limit per exchange, no proxy, HTTP/1.1 without ALPN, gzip, redirects, kept-alive connections).
//
// InitClient runs once on the main thread before any other thread exists. An HttpClient is safe for concurrent use
// from any number of threads; they share its kept-alive connections.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_state.h"
#include "agent/error.h"
#include "agent/paths.h"
#include "agent/pem.h"

namespace agent {

struct HttpRequest {
  std::string method;  // "POST", "GET", …
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  long statusCode = 0;
  // The whole (decompressed) body, or the failure met while reading it after the status line and header fields of
  // the final response had arrived (a body cut short, the time limit, a broken gzip stream).
  Result<std::string> body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and follows redirects; the response is the final one, read to its end, and nothing of the
  // exchange stays open for the caller to close. A failure means there is no response: connecting, the TLS
  // handshake, sending, the time limit before an answer arrived, or a redirect that could not be followed. Its text
  // reads like `Post "https://host:19000/path": <reason>`.
  virtual Result<HttpResponse> Send(const HttpRequest& request) = 0;
};

// What the TLS side of the client trusts and presents.
struct ClientTls {
  std::vector<pem::X509Ptr> roots;       // the only trust anchors; empty trusts no server
  std::optional<pem::KeyPair> identity;  // presented when the server asks; none presents no certificate
};

struct HttpClientOptions {
  // For a whole exchange: connecting, the handshake, sending, redirects and reading the entire response.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  int maxRedirects = 10;
  // Connections kept open after an exchange, per server (scheme, host and port of the request's URL).
  int maxIdlePerServer = 2;
};

// The client over libcurl. Every TLS context it makes gets the process policy (tls::ApplyPolicy), the roots as its
// only trust store and the identity; the server's certificate chain and host name are always checked, and the URL's
// host is sent as SNI unless it is an IP address. Redirects: at most maxRedirects; 301, 302 and 303 turn the request
// into a GET without body, 307 and 308 repeat it with its body. The request carries "Accept-Encoding: gzip" and a gzip
// body is decompressed. No proxy whatever the environment says, no cookies, no "Expect" header field.
std::shared_ptr<HttpClient> NewCurlHttpClient(ClientTls tls, HttpClientOptions options = {});

// Sets up the client for the telemetry server from `paths.caDir`, `paths.serverCert` and `paths.serverKey`, and
// stores the certificate's subject common name in state.qaxServerDNS and the client in state.httpClient, as far as
// it gets:
//   CA directory unreadable, a CA entry unreadable (a subdirectory too), certificate file unreadable or its first PEM
//   block not a certificate: both stay unset;
//   key file unreadable: qaxServerDNS set, no client;
//   key pair unusable (no certificate block, no key block, key not matching): a client that presents no certificate,
//   and that failure returned at the end.
// Logs, in order: "Adding file %s to caCertPool in agent client " per CA entry, "qaxServerDNS %s\n",
// "qax server dns name from cert is %s\n", or the line of the step that failed ("Error while reading directory %s %v ",
// "Error while reading file %s with error %v", "Error while reading servercert file, err : %+v",
// "Error while parsing client cert %s\n", "Error while reading serverkey file, err : %+v").
Status InitClient(const Paths& paths, AgentState& state);

}  // namespace agent
