// Fuzzes the reading of a client's hash file: the header, the blocks, the
// signature they unpack to and the delta stream computed against it. The first
// input byte picks how the rest is presented, so that the fuzzer reaches the
// inner layers: as a whole hash file, or as a signature wrapped in a valid
// header and one raw or packed block.
#include <cstddef>
#include <cstdint>

#include "delta/DeltaBlocks.h"
#include "delta/DeltaTestUtil.h"
#include "delta/LittleEndian.h"

namespace {

using twp::delta_test::Bytes;

const Bytes& Modified() {
  static const Bytes modified = [] {
    Bytes b = twp::delta_test::RandomBytes(40000, 1);
    for (std::size_t i = 0; i < 4096; ++i) b[i] = 0;  // blocks a crafted signature can name
    return b;
  }();
  return modified;
}

Bytes Wrap(std::uint8_t mode, const std::uint8_t* data, std::size_t size) {
  Bytes file = {0xEB, 0xEB, 0x1F, 0x00, static_cast<std::uint8_t>(mode % 3), static_cast<std::uint8_t>((mode / 3) & 1)};
  std::uint8_t head[8];
  twp::PutLE32(head, static_cast<std::uint32_t>(size));
  if (mode & 8) {
    Bytes packed(twp::kDeltaBufferSize);
    const auto n = twp::PackBlock((mode / 3) & 1 ? twp::EBD_ZLib : twp::EBD_madZip, 6, data, size, packed.data(),
                                  packed.size());
    if (n < 0) return file;
    twp::PutLE32(head + 4, static_cast<std::uint32_t>(n));
    file.insert(file.end(), head, head + 8);
    file.insert(file.end(), packed.begin(), packed.begin() + n);
  } else {
    twp::PutLE32(head + 4, static_cast<std::uint32_t>(size + 1));
    file.insert(file.end(), head, head + 8);
    file.insert(file.end(), data, data + size);
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 300000) return 0;
  const std::uint8_t mode = data[0];
  const Bytes hash_file = (mode & 0x80) ? Bytes(data + 1, data + size) : Wrap(mode, data + 1, size - 1);
  // A small bound keeps every run's tables small; the bound itself is under test too.
  const auto r = twp::delta_test::MakePatch(Modified(), hash_file, (mode & 0x10) != 0, twp::ECL_Fastest, 0,
                                            nullptr, 50000);
  if (r.result == twp::EBD_Success) {
    // The patch made from any accepted signature is itself sound.
    const auto rebuilt = twp::delta_test::ApplyPatch(Bytes{}, r.output);
    (void)rebuilt;
  }
  return 0;
}
