/*
 * Checks a detached signature over a file's bytes with OpenSSL. The key text is parsed first, then
 * the file is read in pieces of up to 64 KiB. For RSA and EC keys each piece goes straight into a
 * SHA-256 digest, while Ed25519 and Ed448 keys need the content gathered in memory for one verify
 * call. Key and read failures return before the signature is judged; any other failure, OpenSSL
 * set-up included, is reported as a mismatch.
 */
#include "platform/crypto/Signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace twp::platform::crypto {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Ed25519 and Ed448 content must be held whole; installers are far below this.
constexpr std::size_t kMaxOneShotSize = 1ull << 30;

KeyPtr ReadPublicKey(const std::string& text) {
  if (text.find("-----BEGIN") != std::string::npos) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return nullptr;
    return KeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  }
  std::string b64;
  for (char c : text) {
    if (c != ' ' && c != '\r' && c != '\n' && c != '\t') b64 += c;
  }
  // Base64 comes in groups of four characters, each decoding to three bytes, which also sizes the
  // buffer below.
  if (b64.empty() || b64.size() % 4 != 0) return nullptr;
  std::vector<unsigned char> der(b64.size() / 4 * 3);
  const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return nullptr;
  // A last group "QQ==" still counts as 3 bytes in n; the two checks below bring it down to the 1
  // real byte.
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (b64.size() >= 1 && b64[b64.size() - 1] == '=') --len;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') --len;
  const unsigned char* p = der.data();
  KeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(len)));
  // d2i_PUBKEY moves p past the key it parsed, so p must end exactly at the end of the decoded
  // bytes.
  if (key && p != der.data() + len) return nullptr;  // trailing bytes
  return key;
}

bool IsOneShot(const EVP_PKEY* key) {
  const int id = EVP_PKEY_get_base_id(key);
  return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448;
}

}  // namespace

bool VerifyFileSignature(const std::string& public_key, const std::string& path, const std::string& signature,
                         std::string& problem) {
  const KeyPtr key = ReadPublicKey(public_key);
  if (!key) {
    problem = "the public key cannot be read";
    return false;
  }
  // With O_NOFOLLOW, open fails when the last path component is a symbolic link.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    problem = std::string("the file cannot be read: ") + std::strerror(errno);
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  const bool one_shot = IsOneShot(key.get());
  // The one-shot key types take no separate digest, hence the null. If the context is missing or
  // set-up fails, ok is false and the read loop is skipped.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, one_shot ? nullptr : EVP_sha256(), nullptr,
                                        key.get()) == 1;
  std::vector<unsigned char> whole;
  std::vector<unsigned char> buffer(1 << 16);
  bool read_failed = false;
  while (ok) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_failed = true;
    if (n <= 0) break;
    if (one_shot) {
      // Tested before the insert, so whole never grows beyond the limit; content of exactly 1 GiB
      // still passes.
      if (whole.size() + static_cast<std::size_t>(n) > kMaxOneShotSize) {
        read_failed = true;
        break;
      }
      whole.insert(whole.end(), buffer.data(), buffer.data() + n);
    } else {
      ok = EVP_DigestVerifyUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
    }
  }
  close(fd);
  if (read_failed) {
    problem = "the file cannot be read";
    return false;
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  if (ok) {
    // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors, so
    // only 1 counts as valid.
    ok = one_shot ? EVP_DigestVerify(ctx.get(), sig, signature.size(), whole.data(), whole.size()) == 1
                  : EVP_DigestVerifyFinal(ctx.get(), sig, signature.size()) == 1;
  }
  if (!ok) problem = "the signature does not match";
  return ok;
}

}  // namespace twp::platform::crypto
