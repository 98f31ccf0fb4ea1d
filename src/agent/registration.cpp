/*
 * Builds the telemetry server's HTTPS registration URL from an address and posts the agent's
 * registration to it, retrying after transport failures and busy replies. TelemetryServerUrl
 * splits the address into a host and an optional port, checks both and lets libcurl assemble the
 * URL; every error quotes the address through quoted. RegisterWithTelemetryServer sends through
 * the HTTPS client held in the agent state, logs each failure before returning it, and on success
 * returns the opt-in value from the decoded answer.
 */
#include "agent/registration.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include "agent/https_client.h"
#include "agent/log.h"
#include "model/register_agent.h"

namespace agent {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The address in quotation marks with control and non-ASCII bytes escaped, so that a hostile address cannot forge
// log lines.
std::string quoted(std::string_view s) {
  // A line-feed byte, for example, becomes \x0a, so the quoted address always stays on one log
  // line.
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

bool hostCharAllowed(unsigned char c) {
  // Space, control bytes, DEL and URL delimiters are refused; bytes from 0x80 up pass.
  if (c <= 0x20 || c == 0x7F) return false;
  switch (c) {
    case '/': case '?': case '#': case '@': case '\\': case '%': case ':': case '[': case ']':
      return false;
    default:
      return true;
  }
}

Status checkHost(std::string_view host) {
  if (host.empty()) return Fail("empty host");
  if (host.front() == '[') {
    // An IPv6 literal: hexadecimal digits, colons and dots only.
    if (host.size() < 3 || host.back() != ']') return Fail("invalid IPv6 host");
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return Fail("invalid IPv6 host");
    }
    return {};
  }
  for (char c : host) {
    if (!hostCharAllowed(static_cast<unsigned char>(c))) return Fail("invalid character in host");
  }
  return {};
}

Status checkPort(std::string_view port) {
  // Five digits at most keeps n small; "0" and "65536" fail the range check.
  if (port.size() > 5) return Fail("invalid port");
  long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail("invalid port");
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return Fail("invalid port");
  return {};
}

}  // namespace

Result<std::string> TelemetryServerUrl(const std::string& address, std::string_view path) {
  std::string_view a = address;
  std::string_view host = a;
  std::string_view port;
  bool hasPort = false;
  // A bracketed host runs up to the first ']'. Without any ']' the whole address stays the host,
  // and checkHost refuses it.
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close != std::string_view::npos) {
      host = a.substr(0, close + 1);
      std::string_view rest = a.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return Fail("invalid telemetry server address " + quoted(address) + ": invalid port");
        port = rest.substr(1);
        hasPort = true;
      }
    }
  } else if (size_t colon = a.rfind(':'); colon != std::string_view::npos) {
    // An unbracketed address splits at its last ':', so "host:8443" gives host "host" and port
    // "8443". With more colons the host keeps one of them and is refused.
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    hasPort = true;
  }
  if (auto s = checkHost(host); !s) {
    return Fail("invalid telemetry server address " + quoted(address) + ": " + s.error().text);
  }
  // An address ending in ':' leaves the port empty, so it is neither checked nor set on the URL.
  if (hasPort && !port.empty()) {
    if (auto s = checkPort(port); !s) {
      return Fail("invalid telemetry server address " + quoted(address) + ": " + s.error().text);
    }
  }

  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return Fail("out of memory");
  std::string hostText(host), portText(port), pathText(path);
  // Each step runs only if the previous one succeeded, so the first libcurl error is the one
  // reported.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_SCHEME, "https", 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_HOST, hostText.c_str(), 0);
  if (rc == CURLUE_OK && !portText.empty()) rc = curl_url_set(u.get(), CURLUPART_PORT, portText.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_PATH, pathText.c_str(), 0);
  char* url = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &url, 0);
  if (rc != CURLUE_OK) {
    return Fail("invalid telemetry server address " + quoted(address) + ": " + curl_url_strerror(rc));
  }
  std::string out(url);
  curl_free(url);
  return out;
}

Result<std::string> RegisterWithTelemetryServer(const AgentState& state, const std::string& address,
                                                const std::string& port,
                                                const std::function<std::string()>& serverName, Sleeper& sleeper) {
  Log& log = AgentLog();
  const std::string name = serverName ? serverName() : std::string();
  // The address sent is the agent's own DNS name with the given port, not the telemetry server's
  // address.
  const model::RegisterAgentReq req{name, state.qaxServerDNS + ":" + port, state.serverGUID};

  auto url = TelemetryServerUrl(address, kRegisterPath);
  if (!url) {
    log.Printf("Error forming the telemetry server URL for agent %s registration, err: %s", name, url.error());
    return Fail(url.error());
  }
  // Copying the shared pointer keeps the client alive for every attempt, even if the state's
  // pointer is replaced meanwhile.
  const std::shared_ptr<HttpClient> client = state.httpClient;
  if (!client) {
    Error e("no HTTPS client for the telemetry server: its set-up failed at start");
    log.Printf("Error sending request to DOD, URI: %s, err: %s", *url, e);
    return Fail(e);
  }

  // Transport failures and 503/504 replies share one wait but count against separate final-attempt
  // limits. The request is rebuilt for each attempt.
  for (int attempt = 1;; ++attempt) {
    HttpRequest request{"POST", *url, {{"Content-Type", "application/json"}}, model::EncodeRegisterAgentReq(req)};
    auto response = client->Send(request);
    if (!response) {
      if (attempt < kSendFailureFinalAttempt) {
        sleeper.Sleep(kRegisterRetryWait);
        continue;
      }
      log.Printf("Error sending request to DOD, URI: %s, err: %s", *url, response.error());
      return Fail(response.error());
    }
    // A reply whose body could not be read fails at once, whatever its status.
    if (!response->body) {
      log.Printf("Error while reading telemetry response for agent %s registration, err: %s", name,
                 response->body.error());
      return Fail(response->body.error());
    }
    const long status = response->statusCode;
    // Only statuses from 300 to 599 count as errors; any other goes on to decoding.
    if (status >= 300 && status < 600) {
      if ((status == 503 || status == 504) && attempt < kBusyFinalAttempt) {
        sleeper.Sleep(kRegisterRetryWait);
        continue;
      }
      log.Printf("Telemetry responded with error while registering agent %s: status code = %d, error = %s\n", name,
                 status, *response->body);
      return Fail("telemetry server answered the registration with status " + std::to_string(status));
    }
    auto answer = model::DecodeRegisterAgentResp(*response->body);
    if (!answer) {
      // The name is joined outside the format, so a '%' in it is never read as a placeholder.
      log.Printf("%s", "Error unmarshalling(JSON) response for agent registration " + name);
      return Fail(answer.error());
    }
    log.Printf("Registered agent with telemetry server : %+v", req);
    return answer->OptIn;
  }
}

}  // namespace agent
