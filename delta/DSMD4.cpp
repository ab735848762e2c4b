#include "delta/DSMD4.h"

// The low-level MD4 calls are marked deprecated in OpenSSL 3 in favour of EVP,
// which offers MD4 only through its legacy provider and keeps its own opaque
// frame; only the compress function is wanted here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md4.h>

#include "delta/DSDigestCalc.h"
#include "delta/DSGenUtil.h"

#include "delta/DSMDLaneOps.h"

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
using namespace md_lanes;

TWP_MD_LANES inline __m256i Majority(__m256i b, __m256i c, __m256i d) {
  return _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(b, c), _mm256_and_si256(b, d)), _mm256_and_si256(c, d));
}

// The 48 steps of MD4 in order: step `STEP` with the bit functions F, G, H of
// its three rounds, the message word, the round constant and the rotation.
#define TWP_MD4_ROUNDS(STEP, F, G, H) \
  for (int i = 0; i < 16; i += 4) {            \
    STEP(F, a, b, c, d, i, 0, 3);              \
    STEP(F, d, a, b, c, i + 1, 0, 7);          \
    STEP(F, c, d, a, b, i + 2, 0, 11);         \
    STEP(F, b, c, d, a, i + 3, 0, 19);         \
  }                                            \
  for (int i = 0; i < 4; ++i) {                \
    STEP(G, a, b, c, d, i, kRound2, 3);        \
    STEP(G, d, a, b, c, i + 4, kRound2, 5);    \
    STEP(G, c, d, a, b, i + 8, kRound2, 9);    \
    STEP(G, b, c, d, a, i + 12, kRound2, 13);  \
  }                                            \
  for (int j = 0; j < 4; ++j) {                \
    constexpr int kOrder3[4] = {0, 2, 1, 3};   \
    const int i = kOrder3[j];                  \
    STEP(H, a, b, c, d, i, kRound3, 3);        \
    STEP(H, d, a, b, c, i + 8, kRound3, 9);    \
    STEP(H, c, d, a, b, i + 4, kRound3, 11);   \
    STEP(H, b, c, d, a, i + 12, kRound3, 15);  \
  }

#define TWP_MD4_LANE_STEP(f, a, b, c, d, w, k, s) a = Rotl(Add(Add(a, f(b, c, d)), Add(r.x[w], Constant(k))), s)

TWP_MD_LANES void TransformLanes(TMDLaneState& state, const TMDLaneBlock& block) {
  TLaneRegisters r;
  Load(state, block, r);
  __m256i &a = r.a, &b = r.b, &c = r.c, &d = r.d;
  TWP_MD4_ROUNDS(TWP_MD4_LANE_STEP, Choose, Majority, Parity);
  AddInto(state, r);
}
#undef TWP_MD4_LANE_STEP

// Sixteen lanes at once, each bit function and rotation in one instruction.
// GCC 12's 512-bit intrinsics start some results from a deliberately undefined
// register, which its flow analysis reports as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)  // a GCC-only warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define TWP_MD4_LANE_STEP(table, a, b, c, d, w, k, s) \
  a = TWP_MD_WIDE_ROTL(WideAdd(WideAdd(a, TWP_MD_WIDE_BITS(table, b, c, d)), WideAdd(r.x[w], WideConstant(k))), s)

TWP_MD_LANES_WIDE void TransformWideLanes(TMDLaneState* state, const TMDLaneBlock* block) {
  constexpr int kChoose = 0xCA, kMajority = 0xE8, kParity = 0x96;
  TWideRegisters r;
  WideLoad(state, block, r);
  __m512i &a = r.a, &b = r.b, &c = r.c, &d = r.d;
  TWP_MD4_ROUNDS(TWP_MD4_LANE_STEP, kChoose, kMajority, kParity);
  WideAddInto(state, r);
}
#pragma GCC diagnostic pop
#undef TWP_MD4_LANE_STEP
#undef TWP_MD4_ROUNDS
#else
void TransformLanes(TMDLaneState&, const TMDLaneBlock&) {}
void TransformWideLanes(TMDLaneState*, const TMDLaneBlock*) {}
#endif

struct Md4Algo {
  using Context = TMD4Context;
  static void Init(Context& c) { MD4Init(c); }
  static void Update(Context& c, const std::uint8_t* p, std::size_t n) { MD4Update(c, p, n); }
  static TCardinal128 Final(Context& c) { return MD4Final(c); }
  static TCardinal128 Hash(IInputStream* s) { return MD4Hash(s); }
  static constexpr TMDLaneTransform kLaneTransform = TransformLanes;
  static constexpr TMDWideLaneTransform kWideLaneTransform = TransformWideLanes;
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

bool MD4CheckSumManyWith(TMDKernel kernel, const std::uint8_t* const* buffers, std::int32_t count,
                         std::int32_t length, TCardinal128* out) {
  return length >= 0 &&
         digest_detail::TDigestCalc<Md4Algo>::CheckSumManyWith(kernel, buffers, count, length, out);
}

}  // namespace twp
