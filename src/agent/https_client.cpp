#include "agent/https_client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "agent/log.h"
#include "agent/tls.h"

namespace agent {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrFree {
  void operator()(char* s) const { curl_free(s); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlStr = std::unique_ptr<char, CurlStrFree>;

std::once_flag gCurlInitOnce;
CURLcode gCurlInitResult = CURLE_FAILED_INIT;  // written once under gCurlInitOnce

bool curlReady() {
  std::call_once(gCurlInitOnce, [] { gCurlInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return gCurlInitResult == CURLE_OK;
}

// "POST" → "Post", as the failure texts of the telemetry server's other clients read.
std::string methodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    w += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return w;
}

// Connections are kept per server: scheme, host and port of the request's URL.
Result<std::string> serverKey(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  CurlStr s(scheme), h(host), p(port);
  std::string key = std::string(s ? s.get() : "") + "://" + (h ? h.get() : "") + ":" + (p ? p.get() : "");
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key;
}

// What one exchange collects through curl's callbacks.
struct Exchange {
  std::string body;
  long lastStatus = 0;
  bool lastHasLocation = false;
  bool finalHeadersDone = false;  // the header fields of a response that is not followed further have all arrived
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->finalHeadersDone = false;
    ex->lastHasLocation = false;
    size_t sp = line.find(' ');
    ex->lastStatus = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (line.size() > 9 && strncasecmp(line.data(), "Location:", 9) == 0) {
    ex->lastHasLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    // curl follows a 3xx answer that names a location; informational answers precede the real one.
    bool followed = ex->lastStatus >= 300 && ex->lastStatus < 400 && ex->lastHasLocation;
    ex->finalHeadersDone = ex->lastStatus >= 200 && !followed;
  }
  return size * count;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(ClientTls tls, HttpClientOptions options) : tls_(std::move(tls)), options_(options) {
    // Every connection's context shares these certificates. OpenSSL fills a certificate's cached extension data on
    // first use, and concurrent first uses race; filling it here, before any exchange, leaves only reads.
    for (const auto& cert : tls_.roots) X509_check_purpose(cert.get(), -1, 0);
    if (tls_.identity) {
      for (const auto& cert : tls_.identity->chain) X509_check_purpose(cert.get(), -1, 0);
    }
  }
  ~CurlHttpClient() override {
    for (auto& [key, handles] : idle_) {
      for (CURL* h : handles) curl_easy_cleanup(h);
    }
  }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> Send(const HttpRequest& request) override {
    std::string op = methodWord(request.method) + " \"" + request.url + "\": ";
    if (!curlReady()) return Fail(op + "libcurl could not be initialised");
    auto key = serverKey(request.url);
    if (!key) return Fail(op + key.error().text);
    CURL* h = checkOut(*key);
    if (!h) return Fail(op + "out of memory");

    Exchange ex;
    char errorText[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, SlistFree> headers;
    CURLcode rc = configure(h, request, ex, errorText, headers);
    if (rc == CURLE_OK) rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Nothing of the exchange outlives this call: the handle forgets the pointers into this frame, and only its
    // kept-alive connection goes back to the pool.
    curl_easy_reset(h);
    checkIn(*key, h);

    if (rc == CURLE_OK) return HttpResponse{status, std::move(ex.body)};
    std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    if (rc != CURLE_TOO_MANY_REDIRECTS && ex.finalHeadersDone) {
      // The answer arrived; reading its body failed.
      return HttpResponse{status, Fail(op + reason)};
    }
    return Fail(op + reason);
  }

 private:
  const ClientTls tls_;
  const HttpClientOptions options_;
  std::mutex mu_;
  std::map<std::string, std::vector<CURL*>> idle_;  // guarded by mu_; each handle holds its kept-alive connection

  // A handle is used by one exchange at a time: libcurl's shared connection cache is not safe across threads, so
  // each kept-alive connection lives in the private cache of an idle handle.
  CURL* checkOut(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it != idle_.end() && !it->second.empty()) {
        CURL* h = it->second.back();
        it->second.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void checkIn(const std::string& key, CURL* h) {
    {
      std::lock_guard lock(mu_);
      auto& handles = idle_[key];
      if (static_cast<int>(handles.size()) < options_.maxIdlePerServer) {
        handles.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  static CURLcode onSslContext(CURL*, void* sslCtx, void* user) {
    const auto* self = static_cast<const CurlHttpClient*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    // Replaces whatever store libcurl set up, so only the CA directory's certificates are trusted.
    if (!tls::ApplyPolicy(ctx) || !tls::TrustOnly(ctx, self->tls_.roots)) return CURLE_SSL_CONNECT_ERROR;
    if (self->tls_.identity && !tls::UseKeyPair(ctx, *self->tls_.identity)) return CURLE_SSL_CERTPROBLEM;
    return CURLE_OK;
  }

  CURLcode configure(CURL* h, const HttpRequest& request, Exchange& ex, char* errorText,
                     std::unique_ptr<curl_slist, SlistFree>& headers) {
    // Keeps the handle's connection cache, forgets every option of the previous exchange.
    curl_easy_reset(h);
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no "Accept" or form "Content-Type" that the request did not ask for.
    for (const char* drop : {"Expect", "Accept", "Content-Type"}) {
      bool given = std::any_of(request.headers.begin(), request.headers.end(),
                               [&](const auto& hv) { return strcasecmp(hv.first.c_str(), drop) == 0; });
      if (!given) list = curl_slist_append(list, (std::string(drop) + ":").c_str());
    }
    headers.reset(list);

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption o, auto v) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, o, v);
    };
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSL_ENABLE_ALPN, 0L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, &CurlHttpClient::onSslContext);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
    set(CURLOPT_POSTREDIR, 0L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
    if (request.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      // POST keeps curl's own method so that 301/302/303 become a GET; other methods are sent as they are.
      if (request.method == "POST") {
        set(CURLOPT_POST, 1L);
      } else {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
    return rc;
  }
};

// The CA directory's entries, sorted by name in byte order.
Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(Error::FileOp("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FileOp("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::shared_ptr<HttpClient> NewCurlHttpClient(ClientTls tls, HttpClientOptions options) {
  curlReady();
  return std::make_shared<CurlHttpClient>(std::move(tls), options);
}

Status InitClient(const Paths& paths, AgentState& state) {
  Log& log = AgentLog();
  ClientTls tls;

  auto entries = listDir(paths.caDir);
  if (!entries) {
    log.Printf("Error while reading directory %s %v ", paths.caDir, entries.error());
    return Fail(entries.error());
  }
  for (const std::string& name : *entries) {
    std::string path = paths.caDir + name;
    auto text = pem::ReadFile(path);
    if (!text) {
      log.Printf("Error while reading file %s with error %v", path, text.error());
      return Fail(text.error());
    }
    log.Printf("Adding file %s to caCertPool in agent client ", path);
    for (auto& cert : pem::TrustCertificates(*text, /*skipBlocksWithHeaders=*/true)) {
      tls.roots.push_back(std::move(cert));
    }
  }

  auto certText = pem::ReadFile(paths.serverCert);
  if (!certText) {
    log.Printf("Error while reading servercert file, err : %+v", certText.error());
    return Fail(certText.error());
  }
  auto first = pem::DecodeFirst(*certText);
  if (!first) {
    Error e("x509: no PEM block found in " + paths.serverCert);
    log.Printf("Error while parsing client cert %s\n", e);
    return Fail(e);
  }
  auto cert = pem::ParseCertificate(first->der);
  if (!cert) {
    log.Printf("Error while parsing client cert %s\n", cert.error());
    return Fail(cert.error());
  }
  state.qaxServerDNS = pem::SubjectCommonName(cert->get());
  log.Printf("qaxServerDNS %s\n", state.qaxServerDNS);

  auto keyText = pem::ReadFile(paths.serverKey);
  if (!keyText) {
    log.Printf("Error while reading serverkey file, err : %+v", keyText.error());
    return Fail(keyText.error());
  }
  // An unusable key pair leaves a client without identity; the failure is returned once the client is in place.
  auto pair = pem::LoadKeyPair(*certText, *keyText);
  if (pair) tls.identity = std::move(*pair);

  state.httpClient = NewCurlHttpClient(std::move(tls));
  log.Printf("qax server dns name from cert is %s\n", state.qaxServerDNS);
  if (!pair) return Fail(pair.error());
  return {};
}

}  // namespace agent
