/*
 * Computes MD5, SHA-1 and SHA-256 digests as upper-case hex text, from a stream or from bytes in
 * memory. The public Hash methods differ only in the OpenSSL algorithm they hand to the two shared
 * helpers, which feed a Digest object and finish it. The stream version reads in slices, can be
 * stopped between them, and by default puts the stream back where it was.
 */
#include "foundation/HashingAlg.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace twp {

namespace {

using platform::rtl::Exception;
using platform::rtl::TSeekOrigin;
using platform::rtl::TStream;

// The slice fed to the digest per read: small enough to stay in cache and to
// keep memory flat, large enough that the read calls do not dominate.
constexpr std::int64_t kSliceBytes = 256 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Owns one digest run: start in the constructor, Update as often as needed, then FinishHex once.
// OpenSSL does not allow more data after the final step.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) {
      throw Exception("Digest could not be started");
    }
  }
  void Update(const void* data, std::size_t size) {
    // Empty input is skipped, so the null pointer that an empty span may carry does not reach
    // OpenSSL.
    if (size > 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1) {
      throw Exception("Digest could not be updated");
    }
  }
  std::string FinishHex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) {
      throw Exception("Digest could not be finished");
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      // The high half of the byte comes first: 0xAF gives "A", then "F".
      text.push_back(kHex[out[i] >> 4]);
      text.push_back(kHex[out[i] & 0x0F]);
    }
    return text;
  }

 private:
  MdCtx ctx_;
};

// Digests size bytes from the current position, or everything up to the end when size is negative.
// With leave_position the stream stays after the last byte read.
std::string HashStream(const EVP_MD* md, TStream& stream, std::int64_t size, bool leave_position,
                       const TDigestStop& stop) {
  const std::int64_t start = stream.Position();
  // Puts the position back on every way out unless the caller keeps it.
  struct Restore {
    TStream& stream;
    std::int64_t pos;
    bool active;
    ~Restore() {
      if (!active) return;
      try {
        stream.Seek(pos, TSeekOrigin::soBeginning);
      } catch (...) {
        // The first failure is the one the caller hears about.
      }
    }
  } restore{stream, start, !leave_position};

  std::int64_t remaining = size >= 0 ? size : stream.Size() - start;
  Digest digest(md);
  // Sized to the work but never empty, even when nothing remains. A 600 KiB range uses a 256 KiB
  // slice and, if each read is filled, takes reads of 256, 256 and 88 KiB.
  std::vector<std::uint8_t> slice(
      static_cast<std::size_t>(std::clamp<std::int64_t>(remaining, 1, kSliceBytes)));
  while (remaining > 0) {
    // Asked before each slice, so a stop takes effect within one read. The exception passes
    // through the guard above, which restores the position.
    if (stop && stop()) throw platform::rtl::EAbort("The digest was stopped before its end");
    const std::int64_t want = std::min<std::int64_t>(remaining, static_cast<std::int64_t>(slice.size()));
    const std::int64_t got = stream.Read(slice.data(), want);
    if (got <= 0) break;  // the stream ended early: digest what it gave
    digest.Update(slice.data(), static_cast<std::size_t>(got));
    // Counts what was really read, so a short read only leads to another turn of the loop.
    remaining -= got;
  }
  std::string text = digest.FinishHex();
  if (!leave_position) {
    // The guard is switched off first and the seek done here, because the guard swallows a failed
    // seek while this one reports it to the caller.
    restore.active = false;
    stream.Seek(start, TSeekOrigin::soBeginning);
  }
  return text;
}

std::string HashBytes(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  Digest digest(md);
  digest.Update(bytes.data(), bytes.size());
  return digest.FinishHex();
}

}  // namespace

std::string TMD5Hash::Hash(TStream& stream, std::int64_t size, bool leave_position,
                        const TDigestStop& stop) {
  return HashStream(EVP_md5(), stream, size, leave_position, stop);
}
std::string TMD5Hash::Hash(std::span<const std::uint8_t> bytes) { return HashBytes(EVP_md5(), bytes); }

std::string TSHA1Hash::Hash(TStream& stream, std::int64_t size, bool leave_position,
                        const TDigestStop& stop) {
  return HashStream(EVP_sha1(), stream, size, leave_position, stop);
}
std::string TSHA1Hash::Hash(std::span<const std::uint8_t> bytes) { return HashBytes(EVP_sha1(), bytes); }

std::string TSHA256Hash::Hash(TStream& stream, std::int64_t size, bool leave_position,
                        const TDigestStop& stop) {
  return HashStream(EVP_sha256(), stream, size, leave_position, stop);
}
std::string TSHA256Hash::Hash(std::span<const std::uint8_t> bytes) {
  return HashBytes(EVP_sha256(), bytes);
}

}  // namespace twp
