/*
 * Cuts messages into 64-byte blocks, closes them with padding and a bit length, and hands the
 * blocks to a compress function the caller supplies. One path streams a single message: init,
 * updates in order, then final, with the context carrying state, bit count and leftover bytes
 * between calls. The other takes several complete messages of equal length and runs them in step,
 * transposing one block per lane before each fold. Both paths must start from the same words and
 * pad alike, or a digest would depend on the path chosen.
 */
#include "delta/DSMDFrame.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace twp {

void MDFrameInit(TMDContext& context) {
  context = TMDContext{};
  context.State = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
}

void MDFrameUpdate(TMDContext& context, const std::uint8_t* data, std::size_t count, TMDTransform transform) {
  // The bit count doubles as the buffer position: the bytes held are the byte total modulo 64, so
  // no separate index is stored.
  std::size_t index = (context.Count[0] >> 3) & 63;
  // The two halves are joined so that a carry reaches the high word: 0xFFFFFFF8 plus one byte (8
  // bits) gives low 0, high 1.
  const std::uint64_t bits = (static_cast<std::uint64_t>(context.Count[1]) << 32 | context.Count[0]) +
                             (static_cast<std::uint64_t>(count) << 3);
  context.Count = {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
  // A part-filled block must be completed before newer bytes are compressed. With 6 bytes held and
  // 100 coming in, 58 fill the buffer, one block is folded, and the last 42 are kept.
  if (index > 0) {
    const std::size_t take = std::min<std::size_t>(64 - index, count);
    std::memcpy(context.Buffer.data() + index, data, take);
    index += take;
    data += take;
    count -= take;
    if (index < 64) return;
    transform(context.State, context.Buffer.data(), 1);
  }
  // The buffer holds nothing pending here, so whole blocks are folded straight from the caller's
  // memory without a copy.
  const std::size_t blocks = count / 64;
  if (blocks > 0) transform(context.State, data, blocks);
  data += blocks * 64;
  count -= blocks * 64;
  if (count > 0) std::memcpy(context.Buffer.data(), data, count);
}

TCardinal128 MDFrameFinal(TMDContext& context, TMDTransform transform) {
  // The length is taken first because the padding below goes through MDFrameUpdate, which adds to
  // Count as well.
  std::uint8_t length[8];
  for (int i = 0; i < 4; ++i) {
    length[i] = static_cast<std::uint8_t>(context.Count[0] >> (8 * i));
    length[4 + i] = static_cast<std::uint8_t>(context.Count[1] >> (8 * i));
  }
  const std::size_t index = (context.Count[0] >> 3) & 63;
  // Pads until 56 bytes are held, so that the 8 length bytes complete the last block. The mark
  // needs at least one byte: 55 held gives 1, while 56 held gives 64, the whole of kPadding.
  const std::size_t pad = index < 56 ? 56 - index : 120 - index;
  static constexpr std::uint8_t kPadding[64] = {0x80};
  MDFrameUpdate(context, kPadding, pad, transform);
  MDFrameUpdate(context, length, 8, transform);
  TCardinal128 digest;
  digest.v = context.State;
  context = TMDContext{};
  return digest;
}

namespace {

// Stores the 64-byte block at `offset` of each lane's message as words across
// lanes: two 8x8 transposes of 32-bit words.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void TransposeBlock(const std::uint8_t* const* lanes, std::size_t offset,
                                                     TMDLaneBlock& block) {
  for (int half = 0; half < 2; ++half) {
    __m256i r[8];
    for (int k = 0; k < kMDLanes; ++k) {
      r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[k] + offset + 32 * half));
    }
    // The unpacks work inside each 128-bit half, so u0 ends with word 0 of lanes 0-3 below and
    // their word 4 above; u4 holds the same for lanes 4-7.
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    auto* out = reinterpret_cast<__m256i*>(block.Words[8 * half]);
    // 0x20 joins the low halves (u0 with u4 gives word 0 of all eight lanes) and 0x31 the high
    // halves (word 4).
    _mm256_store_si256(out + 0, _mm256_permute2x128_si256(u0, u4, 0x20));
    _mm256_store_si256(out + 1, _mm256_permute2x128_si256(u1, u5, 0x20));
    _mm256_store_si256(out + 2, _mm256_permute2x128_si256(u2, u6, 0x20));
    _mm256_store_si256(out + 3, _mm256_permute2x128_si256(u3, u7, 0x20));
    _mm256_store_si256(out + 4, _mm256_permute2x128_si256(u0, u4, 0x31));
    _mm256_store_si256(out + 5, _mm256_permute2x128_si256(u1, u5, 0x31));
    _mm256_store_si256(out + 6, _mm256_permute2x128_si256(u2, u6, 0x31));
    _mm256_store_si256(out + 7, _mm256_permute2x128_si256(u3, u7, 0x31));
  }
}
#endif

}  // namespace

bool MDLanesSupported() {
#if defined(__x86_64__)
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
#else
  return false;
#endif
}

bool MDLanesWideSupported() {
#if defined(__x86_64__)
  static const bool supported = [] {
    __builtin_cpu_init();
    // AVX2 is asked for too, since the sixteen-lane path still transposes with TransposeBlock.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
  }();
  return supported;
#else
  return false;
#endif
}

namespace {

// The digests of `count` messages in kGroups lane blocks of eight side by side;
// `fold` takes the kGroups states and blocks.
template <int kGroups, typename Fold>
void FrameLanes(const std::uint8_t* const* messages, int count, std::size_t length, TCardinal128* out, Fold fold) {
#if defined(__x86_64__)
  constexpr int kLanes = kGroups * kMDLanes;
  // Unused lanes repeat the first message; their digests are dropped.
  const std::uint8_t* lanes[kLanes];
  // With 3 messages, lanes 3-7 read message 0, which gives the vector loads valid memory; count
  // must be at least 1.
  for (int k = 0; k < kLanes; ++k) lanes[k] = messages[k < count ? k : 0];
  TMDLaneState state[kGroups];
  constexpr std::uint32_t kStart[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  for (TMDLaneState& group : state) {
    for (int w = 0; w < 4; ++w) std::fill(std::begin(group.Words[w]), std::end(group.Words[w]), kStart[w]);
  }
  TMDLaneBlock block[kGroups];
  const std::size_t whole = length / 64 * 64;
  for (std::size_t offset = 0; offset < whole; offset += 64) {
    for (int g = 0; g < kGroups; ++g) TransposeBlock(lanes + g * kMDLanes, offset, block[g]);
    fold(state, block);
  }
  // The closing blocks: the rest, the 0x80 mark, zeros and the bit length,
  // alike in every lane but for the message bytes.
  const std::size_t rest = length - whole;
  // Up to 55 remaining bytes leave room for the mark and the 8 length bytes; 56 need a second
  // block, the same limit as in MDFrameFinal.
  const std::size_t tail_size = rest < 56 ? 64 : 128;
  alignas(32) std::uint8_t tails[kLanes][128];
  const std::uint64_t bits = static_cast<std::uint64_t>(length) << 3;
  const std::uint8_t* tail_lanes[kLanes];
  for (int k = 0; k < kLanes; ++k) {
    std::memset(tails[k], 0, tail_size);
    if (rest > 0) std::memcpy(tails[k], lanes[k] + whole, rest);
    tails[k][rest] = 0x80;
    for (int i = 0; i < 8; ++i) tails[k][tail_size - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    tail_lanes[k] = tails[k];
  }
  for (std::size_t offset = 0; offset < tail_size; offset += 64) {
    for (int g = 0; g < kGroups; ++g) TransposeBlock(tail_lanes + g * kMDLanes, offset, block[g]);
    fold(state, block);
  }
  // Lane 11, for example, is column 3 of state[1]. Writing stops at count, so `out` needs no room
  // for the repeated lanes.
  for (int k = 0; k < count; ++k) {
    const TMDLaneState& group = state[k / kMDLanes];
    const int i = k % kMDLanes;
    out[k].v = {group.Words[0][i], group.Words[1][i], group.Words[2][i], group.Words[3][i]};
  }
#else
  (void)messages, (void)count, (void)length, (void)out, (void)fold;
#endif
}

}  // namespace

void MDFrameLanes(const std::uint8_t* const* messages, int count, std::size_t length, TCardinal128* out,
                  TMDLaneTransform transform) {
  FrameLanes<1>(messages, count, length, out,
                [transform](TMDLaneState* state, const TMDLaneBlock* block) { transform(state[0], block[0]); });
}

void MDFrameWideLanes(const std::uint8_t* const* messages, int count, std::size_t length, TCardinal128* out,
                      TMDWideLaneTransform transform) {
  FrameLanes<2>(messages, count, length, out, transform);
}

}  // namespace twp
