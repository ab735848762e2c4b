#include "delta/DSMD4.h"

// The low-level MD4 calls are marked deprecated in OpenSSL 3 in favour of EVP,
// which offers MD4 only through its legacy provider and keeps its own opaque
// frame; only the compress function is wanted here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md4.h>

#include "delta/DSDigestCalc.h"
#include "delta/DSGenUtil.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace twp {

namespace {

constexpr std::uint32_t kRound2 = 0x5A827999;
constexpr std::uint32_t kRound3 = 0x6ED9EBA1;

// The compress function is OpenSSL's (hand-tuned on common processors): its
// MD4_CTX carries the same four state words, and fed whole blocks with no
// buffered bytes it only runs the compress function over them, so the frame
// around it (buffering, padding, length) stays ours.
void Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* data, std::size_t blocks) {
  MD4_CTX context{};
  context.A = state[0];
  context.B = state[1];
  context.C = state[2];
  context.D = state[3];
  MD4_Update(&context, data, blocks * 64);
  state = {context.A, context.B, context.C, context.D};
}

// The compress function over eight lanes (the block sums of a signature are
// independent messages of one length, hashed eight at a time).
#if defined(__x86_64__)
#define TWP_AVX2 __attribute__((target("avx2")))
TWP_AVX2 inline __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
TWP_AVX2 inline __m256i Rotl8(__m256i x, int s) {
  return _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s));
}
TWP_AVX2 inline __m256i F(__m256i b, __m256i c, __m256i d) {
  return _mm256_or_si256(_mm256_and_si256(b, c), _mm256_andnot_si256(b, d));
}
TWP_AVX2 inline __m256i G(__m256i b, __m256i c, __m256i d) {
  return _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(b, c), _mm256_and_si256(b, d)), _mm256_and_si256(c, d));
}
TWP_AVX2 inline __m256i H(__m256i b, __m256i c, __m256i d) { return _mm256_xor_si256(_mm256_xor_si256(b, c), d); }

#define TWP_MD4_LANE_STEP(f, a, b, c, d, w, k, s) \
  a = Rotl8(Add(Add(a, f(b, c, d)), Add(x[w], _mm256_set1_epi32(static_cast<int>(k)))), s)

TWP_AVX2 void TransformLanes(TMDLaneState& state, const TMDLaneBlock& block) {
  __m256i x[16];
  for (int i = 0; i < 16; ++i) x[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(block.Words[i]));
  auto* st = reinterpret_cast<__m256i*>(state.Words);
  __m256i a = _mm256_load_si256(st), b = _mm256_load_si256(st + 1), c = _mm256_load_si256(st + 2),
          d = _mm256_load_si256(st + 3);
  for (int i = 0; i < 16; i += 4) {
    TWP_MD4_LANE_STEP(F, a, b, c, d, i, 0, 3);
    TWP_MD4_LANE_STEP(F, d, a, b, c, i + 1, 0, 7);
    TWP_MD4_LANE_STEP(F, c, d, a, b, i + 2, 0, 11);
    TWP_MD4_LANE_STEP(F, b, c, d, a, i + 3, 0, 19);
  }
  for (int i = 0; i < 4; ++i) {
    TWP_MD4_LANE_STEP(G, a, b, c, d, i, kRound2, 3);
    TWP_MD4_LANE_STEP(G, d, a, b, c, i + 4, kRound2, 5);
    TWP_MD4_LANE_STEP(G, c, d, a, b, i + 8, kRound2, 9);
    TWP_MD4_LANE_STEP(G, b, c, d, a, i + 12, kRound2, 13);
  }
  constexpr int kOrder3[4] = {0, 2, 1, 3};
  for (int j = 0; j < 4; ++j) {
    const int i = kOrder3[j];
    TWP_MD4_LANE_STEP(H, a, b, c, d, i, kRound3, 3);
    TWP_MD4_LANE_STEP(H, d, a, b, c, i + 8, kRound3, 9);
    TWP_MD4_LANE_STEP(H, c, d, a, b, i + 4, kRound3, 11);
    TWP_MD4_LANE_STEP(H, b, c, d, a, i + 12, kRound3, 15);
  }
  _mm256_store_si256(st, Add(_mm256_load_si256(st), a));
  _mm256_store_si256(st + 1, Add(_mm256_load_si256(st + 1), b));
  _mm256_store_si256(st + 2, Add(_mm256_load_si256(st + 2), c));
  _mm256_store_si256(st + 3, Add(_mm256_load_si256(st + 3), d));
}
#undef TWP_MD4_LANE_STEP
#undef TWP_AVX2
#else
void TransformLanes(TMDLaneState&, const TMDLaneBlock&) {}
#endif

struct Md4Algo {
  using Context = TMD4Context;
  static void Init(Context& c) { MD4Init(c); }
  static void Update(Context& c, const std::uint8_t* p, std::size_t n) { MD4Update(c, p, n); }
  static TCardinal128 Final(Context& c) { return MD4Final(c); }
  static TCardinal128 Hash(IInputStream* s) { return MD4Hash(s); }
  static constexpr TMDLaneTransform kLaneTransform = TransformLanes;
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
