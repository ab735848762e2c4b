// Fuzzes the reading of a client's patch file and the rebuild it drives. The
// first input byte picks how the rest is presented: as a whole patch file, or
// as a delta stream behind a valid header, stored raw or packed in one block.
#include <cstddef>
#include <cstdint>

#include "delta/DeltaBlocks.h"
#include "delta/DeltaTestUtil.h"
#include "delta/LittleEndian.h"

namespace {

using twp::delta_test::Bytes;

const Bytes& Original() {
  static const Bytes original = twp::delta_test::RandomBytes(70000, 2);
  return original;
}

Bytes Wrap(std::uint8_t mode, const std::uint8_t* data, std::size_t size) {
  Bytes file = {0xEB, 0xEB, 0x1F, 0x00, static_cast<std::uint8_t>(mode % 3), static_cast<std::uint8_t>((mode / 3) & 1)};
  std::uint8_t word[8];
  // The announced size: taken from the input's second byte, up to 255 KiB.
  twp::PutLE64(word, static_cast<std::uint64_t>(size > 0 ? data[0] : 0) << 10);
  file.insert(file.end(), word, word + 8);
  if (mode & 8) {
    file.push_back(1);
    Bytes packed(twp::kDeltaBufferSize);
    const auto n = twp::PackBlock((mode / 3) & 1 ? twp::EBD_ZLib : twp::EBD_madZip, 6, data, size, packed.data(),
                                  packed.size());
    if (n < 0) return file;
    twp::PutLE32(word, static_cast<std::uint32_t>(size));
    twp::PutLE32(word + 4, static_cast<std::uint32_t>(n));
    file.insert(file.end(), word, word + 8);
    file.insert(file.end(), packed.begin(), packed.begin() + n);
  } else {
    file.push_back(0);
    file.insert(file.end(), data, data + size);
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 262144) return 0;
  const std::uint8_t mode = data[0];
  const Bytes patch = (mode & 0x80) ? Bytes(data + 1, data + size) : Wrap(mode, data + 1, size - 1);
  const auto r = twp::delta_test::ApplyPatch(Original(), patch, (mode & 0x40) ? 0 : static_cast<std::int64_t>(patch.size()));
  (void)r;
  return 0;
}
