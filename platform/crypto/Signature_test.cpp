// Detached signatures made with OpenSSL here and checked: each key type, both
// key texts, and the signatures and keys that must fail.
#include "platform/crypto/Signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto/SigningKey_test.h"
#include "platform/rtl/TestFolder_test.h"

namespace twp::platform::crypto {
namespace {

using testing::TSigningKey;

// Gives each test a fresh folder holding one file, "setup", whose exact bytes stay in content_ for
// signing.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These 200009 bytes exceed the verifier's 64 KiB buffer, so its read loop has to run several
    // times.
    content_ = std::string(200000, 'i') + "installer";
    std::ofstream(dir_ + "/setup", std::ios::binary) << content_;
  }
  testing::TTestFolder folder_{"twp_sig_"};
  // Must stay declared after folder_, because members are initialised in declaration order and
  // this one reads the folder's path.
  const std::string dir_ = folder_.Path();
  std::string content_;
};

// The second key has the same type, so its refusal depends on the key itself and not on the
// algorithm.
TEST_F(SignatureTest, EveryKeyTypeVerifiesItsOwnSignatureOnly) {
  for (const char* type : {"ED25519", "RSA", "EC"}) {
    const TSigningKey key(type);
    const TSigningKey other(type);
    const std::string sig = key.Sign(content_);
    std::string problem;
    EXPECT_TRUE(VerifyFileSignature(key.PublicPem(), dir_ + "/setup", sig, problem)) << type << problem;
    EXPECT_TRUE(VerifyFileSignature(key.PublicBase64(), dir_ + "/setup", sig, problem)) << type << problem;
    EXPECT_FALSE(VerifyFileSignature(other.PublicPem(), dir_ + "/setup", sig, problem)) << type;
    EXPECT_EQ(problem, "the signature does not match");
    EXPECT_FALSE(VerifyFileSignature(key.PublicPem(), dir_ + "/setup", key.Sign(content_ + "x"), problem))
        << type << ": signed other content";
  }
}

TEST_F(SignatureTest, UnreadableKeysAndFilesFail) {
  const TSigningKey key;
  const std::string sig = key.Sign(content_);
  std::string problem;
  EXPECT_FALSE(VerifyFileSignature("", dir_ + "/setup", sig, problem));
  EXPECT_EQ(problem, "the public key cannot be read");
  // Four extra characters keep the length a multiple of four, so the length check alone cannot
  // refuse this text.
  EXPECT_FALSE(VerifyFileSignature(key.PublicBase64() + "AAAA", dir_ + "/setup", sig, problem))
      << "trailing bytes after the key";
  EXPECT_FALSE(VerifyFileSignature(key.PublicPem(), dir_ + "/missing", sig, problem));
  // The link points at the correctly signed file, so only the refusal to follow links can make
  // this check fail.
  std::filesystem::create_symlink(dir_ + "/setup", dir_ + "/link");
  EXPECT_FALSE(VerifyFileSignature(key.PublicPem(), dir_ + "/link", sig, problem)) << "links are not followed";
  EXPECT_FALSE(VerifyFileSignature(key.PublicPem(), dir_ + "/setup", "", problem)) << "empty signature";
}

}  // namespace
}  // namespace twp::platform::crypto
