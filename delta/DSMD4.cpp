#include "delta/DSMD4.h"

#include <cstring>

#include "delta/DSDigestCalc.h"
#include "delta/DSGenUtil.h"

namespace twp {

namespace {

inline std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Message word order and shifts of the three rounds.
constexpr int kOrder[3][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                               {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
                               {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}};
constexpr int kShifts[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
constexpr std::uint32_t kRoundConstants[3] = {0, 0x5A827999, 0x6ED9EBA1};

void Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t block[64]) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = Load32(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 16; ++i) {
      std::uint32_t f;
      switch (round) {
        case 0: f = (b & c) | (~b & d); break;
        case 1: f = (b & c) | (b & d) | (c & d); break;
        default: f = b ^ c ^ d; break;
      }
      const std::uint32_t t = Rotl(a + f + x[kOrder[round][i]] + kRoundConstants[round], kShifts[round][i & 3]);
      a = d;
      d = c;
      c = b;
      b = t;
    }
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

struct Md4Algo {
  using Context = TMD4Context;
  static void Init(Context& c) { MD4Init(c); }
  static void Update(Context& c, const std::uint8_t* p, std::size_t n) { MD4Update(c, p, n); }
  static TCardinal128 Final(Context& c) { return MD4Final(c); }
  static TCardinal128 Hash(IInputStream* s) { return MD4Hash(s); }
};

}  // namespace

void MD4Init(TMD4Context& context) {
  context = TMD4Context{};
  context.State = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
}

void MD4Update(TMD4Context& context, const std::uint8_t* data, std::size_t count) {
  std::size_t index = (context.Count[0] >> 3) & 63;
  const std::uint64_t bits = (static_cast<std::uint64_t>(context.Count[1]) << 32 | context.Count[0]) +
                             (static_cast<std::uint64_t>(count) << 3);
  context.Count = {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
  if (index > 0) {
    const std::size_t take = std::min<std::size_t>(64 - index, count);
    std::memcpy(context.Buffer.data() + index, data, take);
    index += take;
    data += take;
    count -= take;
    if (index < 64) return;
    Transform(context.State, context.Buffer.data());
  }
  for (; count >= 64; data += 64, count -= 64) Transform(context.State, data);
  if (count > 0) std::memcpy(context.Buffer.data(), data, count);
}

TCardinal128 MD4Final(TMD4Context& context) {
  std::uint8_t length[8];
  for (int i = 0; i < 4; ++i) {
    length[i] = static_cast<std::uint8_t>(context.Count[0] >> (8 * i));
    length[4 + i] = static_cast<std::uint8_t>(context.Count[1] >> (8 * i));
  }
  const std::size_t index = (context.Count[0] >> 3) & 63;
  const std::size_t pad = index < 56 ? 56 - index : 120 - index;
  static constexpr std::uint8_t kPadding[64] = {0x80};
  MD4Update(context, kPadding, pad);
  MD4Update(context, length, 8);
  TCardinal128 digest;
  digest.v = context.State;
  context = TMD4Context{};
  return digest;
}

TCardinal128 MD4Hash(IInputStream* stream) {
  if (stream == nullptr) throw EDSValidation("DSMD4.MD4Hash: parameter \"Stream\" is nil");
  return digest_detail::HashInputStream<Md4Algo>(*stream);
}

ICheckSum128Ptr MD4Calc() {
  static const ICheckSum128Ptr shared = std::make_shared<digest_detail::TDigestCalc<Md4Algo>>();
  return shared;
}

}  // namespace twp
