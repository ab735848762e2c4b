// MD5, SHA-1 and SHA-256 digests of a stretch of a stream or of a byte array,
// as uppercase hexadecimal text: the one way the service computes the digests
// it exchanges with clients and with the management service.
//
// A stream is digested in fixed-size slices straight from the stream, so files
// of any size take the same small amount of memory; between slices the digest
// asks its caller's stop test, so a digest of a huge file can be ended at once
// (by a stopping service, a stopping hasher). The classes are never
// instantiated; every function is thread-safe (a stream, of course, belongs to
// one thread at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace twp::platform::rtl {
class TStream;
}

namespace twp {

// Asked between the slices of a stream digest whether to give up; true ends
// the digest with rtl::EAbort. Runs on the digesting thread; must be quick.
// Empty: the digest runs to its end.
using TDigestStop = std::function<bool()>;

class TMD5Hash {
 public:
  TMD5Hash() = delete;
  // Digest of `size` bytes from the stream's position (all the rest when
  // `size` is negative; fewer when the stream ends first). Unless
  // `leave_position`, the position is put back afterwards, also when reading
  // raises (the exception still reaches the caller). `stop` may end it
  // early (rtl::EAbort). 32 characters.
  static std::string Hash(platform::rtl::TStream& stream, std::int64_t size, bool leave_position,
                          const TDigestStop& stop = {});
  // Digest of all bytes of `bytes`.
  static std::string Hash(std::span<const std::uint8_t> bytes);
};

class TSHA1Hash {
 public:
  TSHA1Hash() = delete;
  // As TMD5Hash::Hash, with SHA-1; 40 characters.
  static std::string Hash(platform::rtl::TStream& stream, std::int64_t size, bool leave_position,
                          const TDigestStop& stop = {});
  static std::string Hash(std::span<const std::uint8_t> bytes);
};

class TSHA256Hash {
 public:
  TSHA256Hash() = delete;
  // As TMD5Hash::Hash, with SHA-256; 64 characters.
  static std::string Hash(platform::rtl::TStream& stream, std::int64_t size, bool leave_position,
                          const TDigestStop& stop = {});
  static std::string Hash(std::span<const std::uint8_t> bytes);
};

}  // namespace twp
