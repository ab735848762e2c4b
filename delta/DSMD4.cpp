#include "delta/DSMD4.h"

#include "delta/DSDigestCalc.h"
#include "delta/DSGenUtil.h"

namespace twp {

namespace {

inline std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// One step: a = (a + f + x + k) <<< s, then the registers turn.
#define TWP_MD4_STEP(f, a, b, c, d, x, k, s) a = Rotl(a + (f) + (x) + (k), s)

constexpr std::uint32_t kRound2 = 0x5A827999;
constexpr std::uint32_t kRound3 = 0x6ED9EBA1;

void TransformBlock(std::array<std::uint32_t, 4>& state, const std::uint8_t block[64]) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = Load32(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 16; i += 4) {  // words in order
    TWP_MD4_STEP((b & c) | (~b & d), a, b, c, d, x[i], 0, 3);
    TWP_MD4_STEP((a & b) | (~a & c), d, a, b, c, x[i + 1], 0, 7);
    TWP_MD4_STEP((d & a) | (~d & b), c, d, a, b, x[i + 2], 0, 11);
    TWP_MD4_STEP((c & d) | (~c & a), b, c, d, a, x[i + 3], 0, 19);
  }
  for (int i = 0; i < 4; ++i) {  // words 0, 4, 8, 12, then 1, 5, 9, 13, ...
    TWP_MD4_STEP((b & c) | (b & d) | (c & d), a, b, c, d, x[i], kRound2, 3);
    TWP_MD4_STEP((a & b) | (a & c) | (b & c), d, a, b, c, x[i + 4], kRound2, 5);
    TWP_MD4_STEP((d & a) | (d & b) | (a & b), c, d, a, b, x[i + 8], kRound2, 9);
    TWP_MD4_STEP((c & d) | (c & a) | (d & a), b, c, d, a, x[i + 12], kRound2, 13);
  }
  constexpr int kOrder3[4] = {0, 2, 1, 3};  // words 0, 8, 4, 12, then 2, 10, 6, 14, ...
  for (int j = 0; j < 4; ++j) {
    const int i = kOrder3[j];
    TWP_MD4_STEP(b ^ c ^ d, a, b, c, d, x[i], kRound3, 3);
    TWP_MD4_STEP(a ^ b ^ c, d, a, b, c, x[i + 8], kRound3, 9);
    TWP_MD4_STEP(d ^ a ^ b, c, d, a, b, x[i + 4], kRound3, 11);
    TWP_MD4_STEP(c ^ d ^ a, b, c, d, a, x[i + 12], kRound3, 15);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef TWP_MD4_STEP

void Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* data, std::size_t blocks) {
  for (std::size_t i = 0; i < blocks; ++i) TransformBlock(state, data + 64 * i);
}

struct Md4Algo {
  using Context = TMD4Context;
  static void Init(Context& c) { MD4Init(c); }
  static void Update(Context& c, const std::uint8_t* p, std::size_t n) { MD4Update(c, p, n); }
  static TCardinal128 Final(Context& c) { return MD4Final(c); }
  static TCardinal128 Hash(IInputStream* s) { return MD4Hash(s); }
};

}  // namespace

void MD4Init(TMD4Context& context) { MDFrameInit(context); }

void MD4Update(TMD4Context& context, const std::uint8_t* data, std::size_t count) {
  MDFrameUpdate(context, data, count, Transform);
}

TCardinal128 MD4Final(TMD4Context& context) { return MDFrameFinal(context, Transform); }

TCardinal128 MD4Hash(IInputStream* stream) {
  if (stream == nullptr) throw EDSValidation("DSMD4.MD4Hash: parameter \"Stream\" is nil");
  return digest_detail::HashInputStream<Md4Algo>(*stream);
}

ICheckSum128Ptr MD4Calc() {
  static const ICheckSum128Ptr shared = std::make_shared<digest_detail::TDigestCalc<Md4Algo>>();
  return shared;
}

}  // namespace twp
