#include "delta/DSMD5.h"

// The low-level MD5 calls are marked deprecated in OpenSSL 3 in favour of EVP;
// EVP keeps its own opaque frame, and only the compress function is wanted here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "delta/DSDigestCalc.h"
#include "delta/DSGenUtil.h"

#include "delta/DSMDLaneOps.h"

namespace twp {

namespace {

// The compress function is OpenSSL's (hand-tuned assembly on common
// processors): its MD5_CTX carries the same four state words, and fed whole
// blocks with no buffered bytes it only runs the compress function over them,
// so the frame around it (buffering, padding, length) stays ours.
void Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* data, std::size_t blocks) {
  MD5_CTX context{};
  context.A = state[0];
  context.B = state[1];
  context.C = state[2];
  context.D = state[3];
  MD5_Update(&context, data, blocks * 64);
  state = {context.A, context.B, context.C, context.D};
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

// The compress function over eight lanes (the block sums of a signature are
// independent messages of one length, hashed eight at a time).
#if defined(__x86_64__)
using namespace md_lanes;

TWP_MD_LANES inline __m256i Select(__m256i b, __m256i c, __m256i d) {
  return _mm256_or_si256(_mm256_and_si256(b, d), _mm256_andnot_si256(d, c));
}
TWP_MD_LANES inline __m256i Spread(__m256i b, __m256i c, __m256i d) {
  return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
}

// The 64 steps of MD5 in order: step `STEP` with the bit functions F, G, H, I of
// its four rounds, the message word, the sine index and the rotation.
#define TWP_MD5_ROUNDS(STEP, F, G, H, I) \
  for (int i = 0; i < 16; i += 4) {                     \
    STEP(F, a, b, c, d, i, i, 7);                       \
    STEP(F, d, a, b, c, i + 1, i + 1, 12);              \
    STEP(F, c, d, a, b, i + 2, i + 2, 17);              \
    STEP(F, b, c, d, a, i + 3, i + 3, 22);              \
  }                                                     \
  for (int i = 16; i < 32; i += 4) {                    \
    STEP(G, a, b, c, d, (5 * i + 1) & 15, i, 5);        \
    STEP(G, d, a, b, c, (5 * i + 6) & 15, i + 1, 9);    \
    STEP(G, c, d, a, b, (5 * i + 11) & 15, i + 2, 14);  \
    STEP(G, b, c, d, a, (5 * i + 16) & 15, i + 3, 20);  \
  }                                                     \
  for (int i = 32; i < 48; i += 4) {                    \
    STEP(H, a, b, c, d, (3 * i + 5) & 15, i, 4);        \
    STEP(H, d, a, b, c, (3 * i + 8) & 15, i + 1, 11);   \
    STEP(H, c, d, a, b, (3 * i + 11) & 15, i + 2, 16);  \
    STEP(H, b, c, d, a, (3 * i + 14) & 15, i + 3, 23);  \
  }                                                     \
  for (int i = 48; i < 64; i += 4) {                    \
    STEP(I, a, b, c, d, (7 * i) & 15, i, 6);            \
    STEP(I, d, a, b, c, (7 * i + 7) & 15, i + 1, 10);   \
    STEP(I, c, d, a, b, (7 * i + 14) & 15, i + 2, 15);  \
    STEP(I, b, c, d, a, (7 * i + 21) & 15, i + 3, 21);  \
  }

#define TWP_MD5_LANE_STEP(f, a, b, c, d, w, i, s) \
  a = Add(b, Rotl(Add(Add(a, f(b, c, d)), Add(r.x[w], Constant(kSines[i]))), s))

TWP_MD_LANES void TransformLanes(TMDLaneState& state, const TMDLaneBlock& block) {
  TLaneRegisters r;
  Load(state, block, r);
  __m256i &a = r.a, &b = r.b, &c = r.c, &d = r.d;
  TWP_MD5_ROUNDS(TWP_MD5_LANE_STEP, Choose, Select, Parity, Spread);
  AddInto(state, r);
}
#undef TWP_MD5_LANE_STEP

// Sixteen lanes at once, each bit function and rotation in one instruction.
// GCC 12's 512-bit intrinsics start some results from a deliberately undefined
// register, which its flow analysis reports as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)  // a GCC-only warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define TWP_MD5_LANE_STEP(table, a, b, c, d, w, i, s) \
  a = WideAdd(b, TWP_MD_WIDE_ROTL(                                                                     \
                     WideAdd(WideAdd(a, TWP_MD_WIDE_BITS(table, b, c, d)), WideAdd(r.x[w], WideConstant(kSines[i]))), s))

TWP_MD_LANES_WIDE void TransformWideLanes(TMDLaneState* state, const TMDLaneBlock* block) {
  constexpr int kChoose = 0xCA, kSelect = 0xE4, kParity = 0x96, kSpread = 0x39;
  TWideRegisters r;
  WideLoad(state, block, r);
  __m512i &a = r.a, &b = r.b, &c = r.c, &d = r.d;
  TWP_MD5_ROUNDS(TWP_MD5_LANE_STEP, kChoose, kSelect, kParity, kSpread);
  WideAddInto(state, r);
}
#pragma GCC diagnostic pop
#undef TWP_MD5_LANE_STEP
#undef TWP_MD5_ROUNDS
#else
void TransformLanes(TMDLaneState&, const TMDLaneBlock&) {}
void TransformWideLanes(TMDLaneState*, const TMDLaneBlock*) {}
#endif

struct Md5Algo {
  using Context = TMD5Context;
  static void Init(Context& c) { MD5Init(c); }
  static void Update(Context& c, const std::uint8_t* p, std::size_t n) { MD5Update(c, p, n); }
  static TCardinal128 Final(Context& c) { return MD5Final(c); }
  static TCardinal128 Hash(IInputStream* s) { return MD5Hash(s); }
  static constexpr TMDLaneTransform kLaneTransform = TransformLanes;
  static constexpr TMDWideLaneTransform kWideLaneTransform = TransformWideLanes;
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

bool MD5CheckSumManyWith(TMDKernel kernel, const std::uint8_t* const* buffers, std::int32_t count,
                         std::int32_t length, TCardinal128* out) {
  return length >= 0 &&
         digest_detail::TDigestCalc<Md5Algo>::CheckSumManyWith(kernel, buffers, count, length, out);
}

}  // namespace twp
