/*
 * Runs a private slapd for a test. Start writes a certificate, key, LDIF tree and configuration
 * into a fresh scratch directory, then loads the tree offline with slapadd. It then spawns slapd
 * in the foreground and waits until each URL accepts TCP connections. Log, Searches and Count read
 * slapd's standard error statistics log. Searches pairs each search's base line with its attribute
 * line by connection and operation. The destructor sends SIGTERM and waits, so the server runs
 * while the object exists.
 */
#include "world/slapd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>

namespace world {
namespace {

// Gives each Slapd of the process its own directory: slapd-0, slapd-1 and so on.
std::atomic<int> gSlapdSerial{0};

std::string schemaPath() {
  // The schema is found relative to this source file's path, not the working directory.
  return (std::filesystem::path(__FILE__).parent_path() / "ldap" / "telemetry.schema").string();
}

std::string base64(const std::string& bytes) {
  // Four output characters per three input bytes, rounded up, plus one for the NUL that
  // EVP_EncodeBlock appends. For 5 bytes: 4*((5+2)/3)+1 = 9, the call returns 8, and the resize
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void appendEntry(std::string& ldif, const DirectoryEntry& e) {
  // "::" marks a base64 value in LDIF, so any bytes, including NUL or a leading space or colon,
  // load unchanged.
  ldif += "dn:: " + base64(e.dn) + "\n";
  for (const auto& [name, value] : e.attributes) ldif += name + ":: " + base64(value) + "\n";
  // A blank line ends the entry.
  ldif += "\n";
}

// host and port of "ldap://127.0.0.1:389/" or "ldaps://[::1]:636/".
std::pair<std::string, int> endpointOf(const std::string& url) {
  size_t start = url.find("://");
  size_t colon = url.rfind(':');
  if (start == std::string::npos || colon == std::string::npos || colon < start + 3) {
    throw std::runtime_error("slapd: cannot read the URL " + url);
  }
  std::string host = url.substr(start + 3, colon - start - 3);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, std::stoi(url.substr(colon + 1))};
}

// "conn=1001 op=2" and the rest of a statistics line after "<what> ", if the line has them.
bool operationLine(const std::string& line, const std::string& what, std::string& op, std::string& rest) {
  // Given `conn=1001 op=2 SRCH base="o=Example"` and "SRCH", op is "conn=1001 op=2" and rest is
  // `base="o=Example"`. Lines where the word comes before "conn=" are rejected.
  size_t conn = line.find("conn=");
  size_t at = line.find(" " + what + " ");
  if (conn == std::string::npos || at == std::string::npos || at < conn) return false;
  op = line.substr(conn, at - conn);
  rest = line.substr(at + what.size() + 2);
  return true;
}

// Makes one blocking connect attempt, IPv6 when the host contains a colon, and reports only
// whether it succeeded.
bool accepts(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

}  // namespace

DirectoryEntry TelemetryServer(const std::string& cn, const std::vector<std::string>& networkAddresses,
                               const std::string& objectClass) {
  // objectClass and cn come first, then one networkAddress per given value, in order.
  DirectoryEntry e{"cn=" + cn + ",o=Example", {{"objectClass", objectClass}, {"cn", cn}}};
  for (const auto& a : networkAddresses) e.attributes.emplace_back("networkAddress", a);
  return e;
}

std::string TreeLdif(const DirectoryTree& tree) {
  // The four fixed entries come before any extra ones, with parents ahead of children, so each
  // entry's parent exists when slapadd reaches it. telemetry-server-info is added only when its
  // text is non-empty.
  DirectoryEntry top{"o=Example",
                     {{"objectClass", "organization"}, {"objectClass", "telemetryContainer"}, {"o", "Example"}}};
  if (!tree.topInfo.empty()) top.attributes.emplace_back("telemetry-server-info", tree.topInfo);
  DirectoryEntry sales{"ou=Sales,o=Example",
                       {{"objectClass", "organizationalUnit"}, {"objectClass", "telemetryContainer"}, {"ou", "Sales"}}};
  if (!tree.salesInfo.empty()) sales.attributes.emplace_back("telemetry-server-info", tree.salesInfo);
  DirectoryEntry server{"cn=" + tree.serverCn + ",ou=Sales,o=Example",
                        {{"objectClass", "device"}, {"cn", tree.serverCn}}};
  // The password is the same one the credential tool prints by default, without its newline, so a
  // bind with the tool's output can succeed.
  DirectoryEntry proxy{kProxyUser,
                       {{"objectClass", "organizationalRole"},
                        {"objectClass", "simpleSecurityObject"},
                        {"cn", "proxy"},
                        {"userPassword", kProxyPassword}}};
  std::string ldif;
  for (const auto* e : {&top, &sales, &server, &proxy}) appendEntry(ldif, *e);
  for (const auto& e : tree.entries) appendEntry(ldif, e);
  return ldif;
}

std::unique_ptr<Slapd> Slapd::Start(World& world, const SlapdOptions& options) {
  std::unique_ptr<Slapd> s(new Slapd());
  s->dir_ = world.scratch() + "/slapd-" + std::to_string(gSlapdSerial++);
  std::filesystem::create_directories(s->dir_ + "/db");
  // Without an explicit identity, the directory presents the world's server identity.
  const Identity& id = options.identity ? *options.identity : world.serverIdentity();
  world.Write(s->dir_ + "/cert.pem", id.certPem);
  // The private key is written with mode 0600.
  world.Write(s->dir_ + "/key.pem", id.keyPem, 0600);
  world.Write(s->dir_ + "/tree.ldif", TreeLdif(options.tree));
  std::string conf = s->dir_ + "/slapd.conf";
  // The access rules let userPassword be used only to authenticate an anonymous bind, and let
  // everyone read everything else.
  world.Write(conf,
              "include /etc/ldap/schema/core.schema\n"
              "include /etc/ldap/schema/cosine.schema\n"
              "include " +
                  schemaPath() +
                  "\n"
                  "pidfile " +
                  s->dir_ +
                  "/slapd.pid\n"
                  "argsfile " +
                  s->dir_ +
                  "/slapd.args\n"
                  "modulepath /usr/lib/ldap\n"
                  "moduleload back_mdb\n"
                  "TLSCertificateFile " +
                  s->dir_ +
                  "/cert.pem\n"
                  "TLSCertificateKeyFile " +
                  s->dir_ +
                  "/key.pem\n"
                  "database mdb\n"
                  "suffix \"o=Example\"\n"
                  "directory " +
                  s->dir_ +
                  "/db\n"
                  "maxsize 10485760\n"
                  "access to attrs=userPassword by anonymous auth by * none\n"
                  "access to * by * read\n");
  // The tree goes into the mdb database before slapd starts, so the server comes up with it
  // already loaded.
  RunOrThrow("slapadd -f " + conf + " -l " + s->dir_ + "/tree.ldif");
  std::string urls;
  // slapd takes all listening URLs in one space-separated -h argument.
  for (const auto& u : options.urls) urls += (urls.empty() ? "" : " ") + u;
  // "-d stats" keeps slapd in the foreground as our child and writes one line per operation to its stderr.
  s->process_ = Process::Spawn({"/usr/sbin/slapd", "-f", conf, "-h", urls, "-d", "stats"});
  for (const auto& u : options.urls) {
    auto [host, port] = endpointOf(u);
    // The wait also ends when slapd has exited, so a crash fails fast instead of using up the 15
    // seconds. The check below then tells the two cases apart.
    bool up = Eventually([&, h = host, p = port] { return accepts(h, p) || !s->process_.Running(); }, 15s);
    if (!up || !s->process_.Running()) {
      throw std::runtime_error("slapd did not start on " + u + ":\n" + s->process_.Stderr());
    }
  }
  return s;
}

// Stops the server with SIGTERM and waits up to 15 seconds for it to exit.
Slapd::~Slapd() {
  process_.Signal(SIGTERM);
  process_.Wait(15s);
}

std::string Slapd::Log() const { return process_.Stderr(); }

std::vector<Slapd::Search> Slapd::Searches() const {
  std::vector<Search> out;
  std::istringstream in(Log());
  std::string pendingOp;
  // A base line starts a new Search, and an attr line fills the latest one only when it has the
  // same connection and operation. An attr line for conn=1001 op=3 after a base line of op=2 is
  // ignored.
  for (std::string line; std::getline(in, line);) {
    std::string op, rest;
    if (!operationLine(line, "SRCH", op, rest)) continue;
    if (rest.starts_with("base=")) {
      out.push_back({rest, ""});
      pendingOp = op;
    } else if (rest.starts_with("attr=") && !out.empty() && op == pendingOp) {
      // Drops the "attr=" prefix.
      out.back().attributes = rest.substr(5);
    }
  }
  return out;
}

// Counts lines, so several matches on one line count once.
size_t Slapd::Count(const std::string& needle) const {
  size_t n = 0;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace world
