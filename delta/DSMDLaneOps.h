// The vector pieces that the eight- and sixteen-lane MD4 and MD5 compress
// functions share (private to those two units): 32-bit lane arithmetic, the
// two round functions both digests use, and moving lane blocks and states in
// and out of registers. x86-64 only; every function needs AVX2, which callers
// check with MDLanesSupported(), and the sixteen-lane ones AVX-512F
// (MDLanesWideSupported()). Stateless.
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include "delta/DSMDFrame.h"

#define TWP_MD_LANES __attribute__((target("avx2")))
// Sixteen lanes in 512-bit registers, where a rotation and any three-input
// bit function are one instruction each.
#define TWP_MD_LANES_WIDE __attribute__((target("avx2,avx512f")))

namespace twp::md_lanes {

TWP_MD_LANES inline __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
TWP_MD_LANES inline __m256i Constant(std::uint32_t k) { return _mm256_set1_epi32(static_cast<int>(k)); }
TWP_MD_LANES inline __m256i Rotl(__m256i x, int s) {
  return _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s));
}
// (b & c) | (~b & d): the first round of both digests.
TWP_MD_LANES inline __m256i Choose(__m256i b, __m256i c, __m256i d) {
  return _mm256_or_si256(_mm256_and_si256(b, c), _mm256_andnot_si256(b, d));
}
// b ^ c ^ d: the third round of both digests.
TWP_MD_LANES inline __m256i Parity(__m256i b, __m256i c, __m256i d) {
  return _mm256_xor_si256(_mm256_xor_si256(b, c), d);
}

// The block's sixteen words and the state's four, one register each.
struct TLaneRegisters {
  __m256i x[16];
  __m256i a, b, c, d;
};

TWP_MD_LANES inline void Load(const TMDLaneState& state, const TMDLaneBlock& block, TLaneRegisters& r) {
  for (int i = 0; i < 16; ++i) r.x[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(block.Words[i]));
  const auto* st = reinterpret_cast<const __m256i*>(state.Words);
  r.a = _mm256_load_si256(st);
  r.b = _mm256_load_si256(st + 1);
  r.c = _mm256_load_si256(st + 2);
  r.d = _mm256_load_si256(st + 3);
}

// Adds the working registers into the state, as the end of every block does.
TWP_MD_LANES inline void AddInto(TMDLaneState& state, const TLaneRegisters& r) {
  auto* st = reinterpret_cast<__m256i*>(state.Words);
  _mm256_store_si256(st, Add(_mm256_load_si256(st), r.a));
  _mm256_store_si256(st + 1, Add(_mm256_load_si256(st + 1), r.b));
  _mm256_store_si256(st + 2, Add(_mm256_load_si256(st + 2), r.c));
  _mm256_store_si256(st + 3, Add(_mm256_load_si256(st + 3), r.d));
}

// ---- sixteen lanes: two lane blocks and states, lanes 0-7 and 8-15 ----

// The bit function of three registers given by its truth table `table`
// (bit 4b + 2c + d is the result for input bits b, c, d).
#define TWP_MD_WIDE_BITS(table, b, c, d) _mm512_ternarylogic_epi32(b, c, d, table)
#define TWP_MD_WIDE_ROTL(x, s) _mm512_rol_epi32(x, s)

TWP_MD_LANES_WIDE inline __m512i WideAdd(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
TWP_MD_LANES_WIDE inline __m512i WideConstant(std::uint32_t k) { return _mm512_set1_epi32(static_cast<int>(k)); }
// Row `row` of both halves side by side.
TWP_MD_LANES_WIDE inline __m512i WideJoin(const std::uint32_t* low, const std::uint32_t* high) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_load_si256(reinterpret_cast<const __m256i*>(low))),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(high)), 1);
}

struct TWideRegisters {
  __m512i x[16];
  __m512i a, b, c, d;
};

TWP_MD_LANES_WIDE inline void WideLoad(const TMDLaneState* state, const TMDLaneBlock* block, TWideRegisters& r) {
  for (int i = 0; i < 16; ++i) r.x[i] = WideJoin(block[0].Words[i], block[1].Words[i]);
  r.a = WideJoin(state[0].Words[0], state[1].Words[0]);
  r.b = WideJoin(state[0].Words[1], state[1].Words[1]);
  r.c = WideJoin(state[0].Words[2], state[1].Words[2]);
  r.d = WideJoin(state[0].Words[3], state[1].Words[3]);
}

TWP_MD_LANES_WIDE inline void WideAddInto(TMDLaneState* state, const TWideRegisters& r) {
  const __m512i sums[4] = {WideAdd(WideJoin(state[0].Words[0], state[1].Words[0]), r.a),
                           WideAdd(WideJoin(state[0].Words[1], state[1].Words[1]), r.b),
                           WideAdd(WideJoin(state[0].Words[2], state[1].Words[2]), r.c),
                           WideAdd(WideJoin(state[0].Words[3], state[1].Words[3]), r.d)};
  for (int w = 0; w < 4; ++w) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(state[0].Words[w]), _mm512_castsi512_si256(sums[w]));
    _mm256_store_si256(reinterpret_cast<__m256i*>(state[1].Words[w]), _mm512_extracti64x4_epi64(sums[w], 1));
  }
}

}  // namespace twp::md_lanes

#endif
