/*
 * Checks LoadDirectoryTrust, which gathers trust anchors from every entry of the CA directory and
 * takes the expected server name from the own certificate. Certificates come from two test CAs
 * that are set up once per suite. Each test builds a fresh Layout under its own temporary root and
 * arranges files there. It then compares the anchor count, the server name or the exact error
 * text, which for failures is the text of the first problem met.
 */
#include "discovery/directory_trust.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "world/certs.h"

namespace agent::discovery {
namespace {

using testing_support::WriteFile;

// A CA directory and an own certificate below a temporary root.
struct Layout {
  testing_support::TempDir dir;
  // Must stay after dir: members are initialized in declaration order, and Paths::Under needs
  // dir.path().
  Paths paths = Paths::Under(dir.path());

  explicit Layout(const std::string& ownCert) {
    std::filesystem::create_directories(paths.caDir);
    std::filesystem::create_directories(std::filesystem::path(paths.serverCert).parent_path());
    WriteFile(paths.serverCert, ownCert);
  }
  // Joins caDir and name without a separator, so caDir is expected to end in one, as the error
  // texts built from p.caDir also assume.
  void ca(const std::string& name, const std::string& content) const { WriteFile(paths.caDir + name, content); }
};

class DirectoryTrustTest : public ::testing::Test {
 protected:
  // Issued once for the whole suite; nameless_ has an empty common name but the same DNS name, for
  // the case where the host's name must be used.
  static void SetUpTestSuite() {
    work_ = std::make_unique<testing_support::TempDir>();
    ca_ = std::make_unique<world::Certs>(work_->path(), "Trust CA");
    other_ = std::make_unique<world::Certs>(work_->path(), "Other CA");
    own_ = ca_->Issue("fs1.test", {"DNS:fs1.test"});
    nameless_ = ca_->Issue("", {"DNS:fs1.test"});
  }
  // The CAs are destroyed before work_, the directory their files live in; the issued identities
  // are plain values and stay.
  static void TearDownTestSuite() {
    ca_.reset();
    other_.reset();
    work_.reset();
  }

  static inline std::unique_ptr<testing_support::TempDir> work_;
  static inline std::unique_ptr<world::Certs> ca_, other_;
  static inline world::Identity own_, nameless_;
};

TEST_F(DirectoryTrustTest, EveryCertificateOfEveryEntryAndTheOwnCommonName) {
  Layout l(own_.certPem);
  l.ca("a-ca.pem", ca_->caPem());
  l.ca("b-bundle.pem", "some words\n" + other_->caPem() + own_.certPem);
  l.ca("c-notes.txt", "not a certificate\n");
  l.ca("d-key.pem", own_.keyPem);
  auto trust = LoadDirectoryTrust(l.paths);
  ASSERT_TRUE(trust) << trust.error().text;
  // Worked count: a-ca.pem gives 1, b-bundle.pem gives 2 (the words before them are skipped), and
  // the .txt file and the key give 0, so 3.
  EXPECT_EQ(trust->anchors.size(), 3u);
  EXPECT_EQ(trust->serverName, "fs1.test");
}

TEST_F(DirectoryTrustTest, OwnCertificateWithoutCommonNameLeavesTheNameToTheHost) {
  Layout l(nameless_.certPem);
  l.ca("ca.pem", ca_->caPem());
  auto trust = LoadDirectoryTrust(l.paths);
  ASSERT_TRUE(trust) << trust.error().text;
  EXPECT_EQ(trust->serverName, "");
}

TEST_F(DirectoryTrustTest, FirstFailureMetIsTheResult) {
  struct Case {
    std::string name;
    std::function<void(const Layout&)> arrange;
    std::function<std::string(const Paths&)> error;
  };
  // Each case starts from a valid layout and breaks one thing; for the own certificate a leading
  // key block fails as a malformed certificate instead of being skipped.
  const std::vector<Case> cases = {
      {"missing CA directory", [](const Layout& l) { std::filesystem::remove_all(l.paths.caDir); },
       [](const Paths& p) { return "open " + p.caDir + ": no such file or directory"; }},
      {"a subdirectory among the entries",
       [](const Layout& l) {
         l.ca("a.pem", ca_->caPem());
         std::filesystem::create_directories(l.paths.caDir + "b-sub");
       },
       [](const Paths& p) { return "read " + p.caDir + "b-sub: is a directory"; }},
      {"an entry that cannot be read, met before the subdirectory",
       [](const Layout& l) {
         // A dangling link fails at open, and because it is met before b-sub, its error, not the
         // subdirectory's, is the result.
         ASSERT_EQ(::symlink("/nonexistent/ca.pem", (l.paths.caDir + "a-link").c_str()), 0);
         std::filesystem::create_directories(l.paths.caDir + "b-sub");
       },
       [](const Paths& p) { return "open " + p.caDir + "a-link: no such file or directory"; }},
      {"own certificate missing", [](const Layout& l) { std::filesystem::remove(l.paths.serverCert); },
       [](const Paths& p) { return "open " + p.serverCert + ": no such file or directory"; }},
      {"own certificate file whose first block is a key",
       [](const Layout& l) { WriteFile(l.paths.serverCert, own_.keyPem + own_.certPem); },
       [](const Paths&) { return std::string("x509: malformed certificate"); }},
      {"own certificate file without PEM block", [](const Layout& l) { WriteFile(l.paths.serverCert, "hello\n"); },
       [](const Paths& p) { return "x509: no PEM block in " + p.serverCert; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l(own_.certPem);
    c.arrange(l);
    auto trust = LoadDirectoryTrust(l.paths);
    ASSERT_FALSE(trust);
    EXPECT_EQ(trust.error().text, c.error(l.paths));
  }
}

}  // namespace
}  // namespace agent::discovery
