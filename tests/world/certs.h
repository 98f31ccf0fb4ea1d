// Certificates made fresh for a test with the openssl command: a CA and identities it issues.
#pragma once

#include <string>
#include <vector>

namespace world {

enum class KeyType { kRsa, kEc };
enum class KeyForm {
  kPkcs8,        // "PRIVATE KEY"
  kTraditional,  // "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY" (SEC 1)
};

struct Identity {
  std::string certPem;  // the certificate alone
  std::string keyPem;
};

class Certs {
 public:
  // A fresh CA ("Test CA <n>") kept in a new directory below `workDir`.
  explicit Certs(const std::string& workDir, const std::string& caName = "Test CA");
  const std::string& caPem() const { return caPem_; }
  const std::string& caKeyPem() const { return caKeyPem_; }

  // An identity issued by this CA. `cn` may be empty (no common name). `sans` are "DNS:name" or "IP:addr".
  // Usable as TLS server and client certificate.
  Identity Issue(const std::string& cn, const std::vector<std::string>& sans, KeyType type = KeyType::kRsa,
                 KeyForm form = KeyForm::kPkcs8) const;

 private:
  std::string dir_;
  std::string caPem_;
  std::string caKeyPem_;
};

// Runs a shell command; throws std::runtime_error with its output when it fails.
std::string RunOrThrow(const std::string& command);

}  // namespace world
