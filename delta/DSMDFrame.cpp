#include "delta/DSMDFrame.h"

#include <algorithm>
#include <cstring>

namespace twp {

void MDFrameInit(TMDContext& context) {
  context = TMDContext{};
  context.State = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
}

void MDFrameUpdate(TMDContext& context, const std::uint8_t* data, std::size_t count, TMDTransform transform) {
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
    transform(context.State, context.Buffer.data(), 1);
  }
  const std::size_t blocks = count / 64;
  if (blocks > 0) transform(context.State, data, blocks);
  data += blocks * 64;
  count -= blocks * 64;
  if (count > 0) std::memcpy(context.Buffer.data(), data, count);
}

TCardinal128 MDFrameFinal(TMDContext& context, TMDTransform transform) {
  std::uint8_t length[8];
  for (int i = 0; i < 4; ++i) {
    length[i] = static_cast<std::uint8_t>(context.Count[0] >> (8 * i));
    length[4 + i] = static_cast<std::uint8_t>(context.Count[1] >> (8 * i));
  }
  const std::size_t index = (context.Count[0] >> 3) & 63;
  const std::size_t pad = index < 56 ? 56 - index : 120 - index;
  static constexpr std::uint8_t kPadding[64] = {0x80};
  MDFrameUpdate(context, kPadding, pad, transform);
  MDFrameUpdate(context, length, 8, transform);
  TCardinal128 digest;
  digest.v = context.State;
  context = TMDContext{};
  return digest;
}

}  // namespace twp
