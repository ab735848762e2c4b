// Detached signatures made with OpenSSL here and checked: each key type, both
// key texts, and the signatures and keys that must fail.
#include "platform/crypto/Signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace twp::platform::crypto {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key MakeKey(const char* type) {
  if (std::string(type) == "RSA") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (std::string(type) == "EC") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

std::string Sign(EVP_PKEY* key, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const int id = EVP_PKEY_get_base_id(key);
  const EVP_MD* md = id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
  std::size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

std::string PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

// The PEM body on one line: the Base64 of the DER form.
std::string PublicBase64(EVP_PKEY* key) {
  std::string body;
  for (const char c : PublicPem(key)) body += c;
  std::string out;
  std::size_t pos = body.find('\n') + 1;
  const std::size_t end = body.find("-----END");
  for (; pos < end; ++pos) {
    if (body[pos] != '\n') out += body[pos];
  }
  return out;
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/twp_sig_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    content_ = std::string(200000, 'i') + "installer";
    std::ofstream(dir_ + "/setup", std::ios::binary) << content_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::string content_;
};

TEST_F(SignatureTest, EveryKeyTypeVerifiesItsOwnSignatureOnly) {
  for (const char* type : {"ED25519", "RSA", "EC"}) {
    const Key key = MakeKey(type);
    const Key other = MakeKey(type);
    ASSERT_TRUE(key && other) << type;
    const std::string sig = Sign(key.get(), content_);
    std::string problem;
    EXPECT_TRUE(VerifyFileSignature(PublicPem(key.get()), dir_ + "/setup", sig, problem)) << type << problem;
    EXPECT_TRUE(VerifyFileSignature(PublicBase64(key.get()), dir_ + "/setup", sig, problem)) << type << problem;
    EXPECT_FALSE(VerifyFileSignature(PublicPem(other.get()), dir_ + "/setup", sig, problem)) << type;
    EXPECT_EQ(problem, "the signature does not match");
    EXPECT_FALSE(VerifyFileSignature(PublicPem(key.get()), dir_ + "/setup", Sign(key.get(), content_ + "x"), problem))
        << type << ": signed other content";
  }
}

TEST_F(SignatureTest, UnreadableKeysAndFilesFail) {
  const Key key = MakeKey("ED25519");
  const std::string sig = Sign(key.get(), content_);
  std::string problem;
  EXPECT_FALSE(VerifyFileSignature("", dir_ + "/setup", sig, problem));
  EXPECT_EQ(problem, "the public key cannot be read");
  EXPECT_FALSE(VerifyFileSignature(PublicBase64(key.get()) + "AAAA", dir_ + "/setup", sig, problem))
      << "trailing bytes after the key";
  EXPECT_FALSE(VerifyFileSignature(PublicPem(key.get()), dir_ + "/missing", sig, problem));
  std::filesystem::create_symlink(dir_ + "/setup", dir_ + "/link");
  EXPECT_FALSE(VerifyFileSignature(PublicPem(key.get()), dir_ + "/link", sig, problem)) << "links are not followed";
  EXPECT_FALSE(VerifyFileSignature(PublicPem(key.get()), dir_ + "/setup", "", problem)) << "empty signature";
}

}  // namespace
}  // namespace twp::platform::crypto
