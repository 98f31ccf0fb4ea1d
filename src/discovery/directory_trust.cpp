/*
 * Builds the TLS trust for the directory connection. Every entry of the CA directory other than
 * "." and ".." is read in sorted name order, and its certificates become anchors. The server's own
 * certificate then supplies the name the peer must carry.
 */
#include "discovery/directory_trust.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace agent::discovery {
namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

Result<std::vector<std::string>> listNames(const std::string& dir) {
  std::unique_ptr<DIR, DirClose> d(::opendir(dir.c_str()));
  if (!d) return Fail(Error::FileOp("open", dir, errno));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end of the listing and on an error, so errno is cleared
    // first to tell the two apart.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(Error::FileOp("readdirent", dir, errno));
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<TlsTrust> LoadDirectoryTrust(const Paths& paths) {
  TlsTrust trust;
  auto names = listNames(paths.caDir);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    // The entry name is appended directly to caDir, so caDir is taken to end with a separator.
    auto text = pem::ReadFile(paths.caDir + name);
    if (!text) return Fail(text.error());
    for (auto& cert : pem::TrustCertificates(*text, /*skipBlocksWithHeaders=*/true)) {
      trust.anchors.push_back(std::move(cert));
    }
  }
  auto own = pem::ReadFile(paths.serverCert);
  if (!own) return Fail(own.error());
  auto block = pem::DecodeFirst(*own);
  if (!block) return Fail("x509: no PEM block in " + paths.serverCert);
  auto cert = pem::ParseCertificate(block->der);
  if (!cert) return Fail(cert.error());
  trust.serverName = pem::SubjectCommonName(cert->get());
  return trust;
}

}  // namespace agent::discovery
