#include "delta/DSMD5.h"

#include "delta/DSDigestCalc.h"
#include "delta/DSGenUtil.h"

namespace twp {

namespace {

inline std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// One step: a = b + ((a + f + x + t) <<< s), then the registers turn.
#define TWP_MD5_STEP(f, a, b, c, d, x, t, s) \
  a += (f) + (x) + (t);                      \
  a = b + Rotl(a, s)

void Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t block[64]) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = Load32(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 16; i += 4) {
    TWP_MD5_STEP((b & c) | (~b & d), a, b, c, d, x[i], kSines[i], 7);
    TWP_MD5_STEP((a & b) | (~a & c), d, a, b, c, x[i + 1], kSines[i + 1], 12);
    TWP_MD5_STEP((d & a) | (~d & b), c, d, a, b, x[i + 2], kSines[i + 2], 17);
    TWP_MD5_STEP((c & d) | (~c & a), b, c, d, a, x[i + 3], kSines[i + 3], 22);
  }
  for (int i = 16; i < 32; i += 4) {
    TWP_MD5_STEP((b & d) | (c & ~d), a, b, c, d, x[(5 * i + 1) & 15], kSines[i], 5);
    TWP_MD5_STEP((a & c) | (b & ~c), d, a, b, c, x[(5 * i + 6) & 15], kSines[i + 1], 9);
    TWP_MD5_STEP((d & b) | (a & ~b), c, d, a, b, x[(5 * i + 11) & 15], kSines[i + 2], 14);
    TWP_MD5_STEP((c & a) | (d & ~a), b, c, d, a, x[(5 * i + 16) & 15], kSines[i + 3], 20);
  }
  for (int i = 32; i < 48; i += 4) {
    TWP_MD5_STEP(b ^ c ^ d, a, b, c, d, x[(3 * i + 5) & 15], kSines[i], 4);
    TWP_MD5_STEP(a ^ b ^ c, d, a, b, c, x[(3 * i + 8) & 15], kSines[i + 1], 11);
    TWP_MD5_STEP(d ^ a ^ b, c, d, a, b, x[(3 * i + 11) & 15], kSines[i + 2], 16);
    TWP_MD5_STEP(c ^ d ^ a, b, c, d, a, x[(3 * i + 14) & 15], kSines[i + 3], 23);
  }
  for (int i = 48; i < 64; i += 4) {
    TWP_MD5_STEP(c ^ (b | ~d), a, b, c, d, x[(7 * i) & 15], kSines[i], 6);
    TWP_MD5_STEP(b ^ (a | ~c), d, a, b, c, x[(7 * i + 7) & 15], kSines[i + 1], 10);
    TWP_MD5_STEP(a ^ (d | ~b), c, d, a, b, x[(7 * i + 14) & 15], kSines[i + 2], 15);
    TWP_MD5_STEP(d ^ (c | ~a), b, c, d, a, x[(7 * i + 21) & 15], kSines[i + 3], 21);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef TWP_MD5_STEP

struct Md5Algo {
  using Context = TMD5Context;
  static void Init(Context& c) { MD5Init(c); }
  static void Update(Context& c, const std::uint8_t* p, std::size_t n) { MD5Update(c, p, n); }
  static TCardinal128 Final(Context& c) { return MD5Final(c); }
  static TCardinal128 Hash(IInputStream* s) { return MD5Hash(s); }
};

}  // namespace

void MD5Init(TMD5Context& context) { MDFrameInit(context); }

void MD5Update(TMD5Context& context, const std::uint8_t* data, std::size_t count) {
  MDFrameUpdate(context, data, count, Transform);
}

TCardinal128 MD5Final(TMD5Context& context) { return MDFrameFinal(context, Transform); }

TCardinal128 MD5Hash(IInputStream* stream) {
  if (stream == nullptr) throw EDSValidation("DSMD5.MD5Hash: parameter \"Stream\" is nil");
  return digest_detail::HashInputStream<Md5Algo>(*stream);
}

ICheckSum128Ptr MD5Calc() {
  static const ICheckSum128Ptr shared = std::make_shared<digest_detail::TDigestCalc<Md5Algo>>();
  return shared;
}

}  // namespace twp
