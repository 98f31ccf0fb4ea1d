/*
 * Creates a throwaway certificate authority and identities it signs, by running the openssl
 * command line through a shell. Each Certs object gets its own new directory. The constructor
 * makes an RSA key and a self-signed CA certificate there and keeps both PEM texts in memory.
 * Issue makes a key, a request and a certificate signed with the CA files in that directory, so
 * the directory must remain while identities are issued. One process-wide counter keeps directory
 * names, CA subjects and identity file names apart.
 */
#include "world/certs.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace world {
namespace {

// Shared by newDir, the CA subject and Issue; atomic, so concurrent callers each draw a distinct
// number.
std::atomic<int> gSerial{0};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spill(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string newDir(const std::string& base) {
  // The pid separates test processes that share `base`, and the counter separates objects within
  // one process. For example, the first object of process 4242 gets base/certs-4242-0.
  std::string d = base + "/certs-" + std::to_string(::getpid()) + "-" + std::to_string(gSerial++);
  std::filesystem::create_directories(d);
  return d;
}

// Returns the command without running it: a 2048-bit RSA key or a P-256 EC key, written in PKCS #8
// form.
std::string genKey(const std::string& path, KeyType type) {
  if (type == KeyType::kRsa) return "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + path;
  return "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path;
}

}  // namespace

std::string RunOrThrow(const std::string& command) {
  // The subshell and 2>&1 collect standard error with standard output, so a failure message
  // carries openssl's own complaint.
  std::string full = "(" + command + ") 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose yields the wait status, so a nonzero exit and death by a signal both throw.
  int rc = ::pclose(p);
  if (rc != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
  return out;
}

Certs::Certs(const std::string& workDir, const std::string& caName) : dir_(newDir(workDir)) {
  RunOrThrow(genKey(dir_ + "/ca.key", KeyType::kRsa));
  // The counter suffix gives every CA a distinct subject, such as "Test CA 3". basicConstraints
  // and keyUsage mark the certificate as one that may sign others.
  RunOrThrow("openssl req -x509 -new -key " + dir_ + "/ca.key -subj '/CN=" + caName + " " +
             std::to_string(gSerial++) + "' -days 2 -sha256 -addext basicConstraints=critical,CA:TRUE " +
             "-addext keyUsage=critical,keyCertSign,cRLSign -out " + dir_ + "/ca.pem");
  caPem_ = slurp(dir_ + "/ca.pem");
  caKeyPem_ = slurp(dir_ + "/ca.key");
}

Identity Certs::Issue(const std::string& cn, const std::vector<std::string>& sans, KeyType type, KeyForm form) const {
  // Every identity has its own file stem, such as dir/id5, with .key, .ext, .csr and .pem beside
  // it.
  std::string base = dir_ + "/id" + std::to_string(gSerial++);
  RunOrThrow(genKey(base + ".key", type));
  std::string ext = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth,clientAuth\n";
  if (!sans.empty()) {
    ext += "subjectAltName=";
    for (size_t i = 0; i < sans.size(); ++i) ext += (i ? "," : "") + sans[i];
    ext += "\n";
  }
  spill(base + ".ext", ext);
  std::string subj = cn.empty() ? "/O=Test Servers" : "/O=Test Servers/CN=" + cn;
  RunOrThrow("openssl req -new -key " + base + ".key -subj '" + subj + "' -out " + base + ".csr");
  // -CAcreateserial makes a serial file beside ca.pem on first use, so later certificates from
  // this CA get new serial numbers.
  RunOrThrow("openssl x509 -req -in " + base + ".csr -CA " + dir_ + "/ca.pem -CAkey " + dir_ +
             "/ca.key -CAcreateserial -days 2 -sha256 -extfile " + base + ".ext -out " + base + ".pem");
  Identity id;
  id.certPem = slurp(base + ".pem");
  // genpkey writes PKCS #8, so only the traditional form needs a conversion: `rsa -traditional`
  // writes PKCS #1 and `ec` writes SEC 1.
  if (form == KeyForm::kTraditional) {
    std::string tool = type == KeyType::kRsa ? "rsa -traditional" : "ec";
    RunOrThrow("openssl " + tool + " -in " + base + ".key -out " + base + ".trad.key");
    id.keyPem = slurp(base + ".trad.key");
  } else {
    id.keyPem = slurp(base + ".key");
  }
  return id;
}

}  // namespace world
