// Test helper: a private key made with OpenSSL that signs content as a
// publisher would (RSA and EC over SHA-256, Ed25519 and Ed448 over the
// content itself), and its public half as PEM or as one line of Base64.
// Header-only; one thread at a time per key.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <string>

namespace twp::testing {

class TSigningKey {
 public:
  // `type`: "ED25519", "ED448", "RSA" (2048 bits) or "EC" (P-256).
  explicit TSigningKey(const std::string& type = "ED25519") {
    if (type == "RSA") key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    else if (type == "EC") key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    else key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, type.c_str());
    if (key_ == nullptr) throw std::runtime_error("no " + type + " key");
  }
  ~TSigningKey() { EVP_PKEY_free(key_); }
  TSigningKey(const TSigningKey&) = delete;
  TSigningKey& operator=(const TSigningKey&) = delete;

  std::string PublicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  }
  // The PEM body on one line: the Base64 of the DER form.
  std::string PublicBase64() const {
    const std::string pem = PublicPem();
    std::string out;
    for (std::size_t pos = pem.find('\n') + 1; pos < pem.find("-----END"); ++pos) {
      if (pem[pos] != '\n') out += pem[pos];
    }
    return out;
  }
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const int id = EVP_PKEY_get_base_id(key_);
    const EVP_MD* md = id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key_);
    EVP_DigestSign(ctx, nullptr, &len, bytes, data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, bytes, data.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace twp::testing
