// The block frame MD4 and MD5 share (private to those two units): the running
// context, the buffering of input into 64-byte blocks, and the closing padding
// with the bit length. Each digest brings its own compress function.
//
// A context belongs to one user at a time; the functions keep no other state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "delta/DSCheckSum.h"

namespace twp {

// The running state of one MD4 or MD5 digest (the RFCs' context).
struct TMDContext {
  std::array<std::uint32_t, 4> State{};
  std::array<std::uint32_t, 2> Count{};  // bits fed, low word first
  std::array<std::uint8_t, 64> Buffer{};
};

// A digest's compress function: folds `blocks` consecutive 64-byte blocks into
// `state`, in order.
using TMDTransform = void (*)(std::array<std::uint32_t, 4>& state, const std::uint8_t* data, std::size_t blocks);

// Clears the context and loads the starting state both digests use.
void MDFrameInit(TMDContext& context);
// Feeds `count` bytes; each full block goes through `transform`.
void MDFrameUpdate(TMDContext& context, const std::uint8_t* data, std::size_t count, TMDTransform transform);
// Pads, answers the digest and clears the context.
TCardinal128 MDFrameFinal(TMDContext& context, TMDTransform transform);

// Up to eight messages digested side by side, one per lane of the processor's
// 256-bit vector registers: word w of lane k sits at [w][k].
constexpr int kMDLanes = 8;
struct alignas(32) TMDLaneBlock {
  std::uint32_t Words[16][kMDLanes];
};
struct alignas(32) TMDLaneState {
  std::uint32_t Words[4][kMDLanes];
};
// A digest's compress function over eight lanes: folds one 64-byte block of
// each lane into that lane's state.
using TMDLaneTransform = void (*)(TMDLaneState& state, const TMDLaneBlock& block);

// Whether this processor runs the lane functions (AVX2).
bool MDLanesSupported();
// Whether it also runs the sixteen-lane functions (AVX-512F).
bool MDLanesWideSupported();
// The digests of `count` (1..8) messages of `length` bytes each, padded and
// framed as MDFrameFinal does; requires MDLanesSupported().
void MDFrameLanes(const std::uint8_t* const* messages, int count, std::size_t length, TCardinal128* out,
                  TMDLaneTransform transform);

// The kernels that digest several messages at once: eight lanes of 256-bit
// registers (AVX2), sixteen lanes of 512-bit registers (AVX-512F).
enum class TMDKernel { kLanes256, kLanes512 };
// Whether this processor runs `kernel`.
inline bool MDKernelSupported(TMDKernel kernel) {
  return kernel == TMDKernel::kLanes512 ? MDLanesWideSupported() : MDLanesSupported();
}

// A compress function over sixteen lanes, held as two lane blocks and states
// (lanes 0-7, then 8-15).
using TMDWideLaneTransform = void (*)(TMDLaneState* state, const TMDLaneBlock* block);
// As MDFrameLanes for `count` (1..16) messages; requires MDLanesWideSupported().
void MDFrameWideLanes(const std::uint8_t* const* messages, int count, std::size_t length, TCardinal128* out,
                      TMDWideLaneTransform transform);

}  // namespace twp
