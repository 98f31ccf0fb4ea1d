/*
 * Checks PEM loading for TLS: key pairs whose key is in PKCS #8 or traditional RSA/EC form, the
 * exact failure texts for unusable inputs, and how the trust and decoding helpers pick blocks out
 * of mixed text. A CA and one RSA identity are issued once per suite into a temporary directory,
 * and all tests share them.
 */
#include "agent/pem.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "world/certs.h"

namespace agent::pem {
namespace {

class PemTest : public ::testing::Test {
 protected:
  // Created with new and deleted in reverse order in TearDownTestSuite, because the certificates
  // live in the temp directory.
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    certs_ = new world::Certs(dir_->path());
    rsa_ = new world::Identity(certs_->Issue("fs1.test", {"DNS:fs1.test"}));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete certs_;
    delete dir_;
  }
  static testing_support::TempDir* dir_;
  static world::Certs* certs_;
  static world::Identity* rsa_;
};
testing_support::TempDir* PemTest::dir_;
world::Certs* PemTest::certs_;
world::Identity* PemTest::rsa_;

TEST_F(PemTest, KeyPairsInEveryKeyFormLoad) {
  struct Case {
    const char* name;
    world::KeyType type;
    world::KeyForm form;
  };
  const Case cases[] = {
      {"RSA PKCS #8", world::KeyType::kRsa, world::KeyForm::kPkcs8},
      {"RSA PKCS #1", world::KeyType::kRsa, world::KeyForm::kTraditional},
      {"EC PKCS #8", world::KeyType::kEc, world::KeyForm::kPkcs8},
      {"EC SEC 1", world::KeyType::kEc, world::KeyForm::kTraditional},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case issues its own identity with the requested key type and form. The chain is the
    // leaf followed by the CA, hence two certificates.
    world::Identity id = certs_->Issue("x", {}, c.type, c.form);
    auto pair = LoadKeyPair(id.certPem + certs_->caPem(), id.keyPem);
    ASSERT_TRUE(pair) << pair.error().text;
    EXPECT_EQ(pair->chain.size(), 2u);
    EXPECT_EQ(SubjectCommonName(pair->chain.front().get()), "x");
  }
}

// Failures are compared by exact text: a key from another identity, input with no PEM data, and a
// certificate where the key should be.
TEST_F(PemTest, KeyPairFailures) {
  world::Identity other = certs_->Issue("other", {});
  struct Case {
    const char* name;
    std::string cert, key, error;
  };
  const Case cases[] = {
      {"mismatched key", rsa_->certPem, other.keyPem, "tls: private key does not match public key"},
      {"no PEM in certificate", "junk", rsa_->keyPem, "tls: failed to find any PEM data in certificate input"},
      {"no PEM in key", rsa_->certPem, "", "tls: failed to find any PEM data in key input"},
      {"certificate as key", rsa_->certPem, rsa_->certPem,
       "tls: found a certificate rather than a key in the PEM for the private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = LoadKeyPair(c.cert, c.key);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().text, c.error);
  }
}

// Header lines inserted after the CA's first line, and junk text between blocks, must not stop
// parsing. The text holds a key, the CA and a leaf, so DecodeAll sees three blocks and DecodeFirst
// returns the key.
TEST_F(PemTest, TrustCertificatesSkipsOtherBlocksAndHeaderLines) {
  std::string withHeaders = certs_->caPem();
  withHeaders.insert(withHeaders.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  std::string text = "intro text\n" + rsa_->keyPem + withHeaders + "garbage\n" + rsa_->certPem;
  // The call with true returns one certificate and the call with false returns two; the key block
  // is in neither.
  EXPECT_EQ(TrustCertificates(text, true).size(), 1u);
  EXPECT_EQ(TrustCertificates(text, false).size(), 2u);
  EXPECT_EQ(DecodeAll(text).size(), 3u);
  EXPECT_EQ(DecodeFirst(text)->type, "PRIVATE KEY");
}

}  // namespace
}  // namespace agent::pem
