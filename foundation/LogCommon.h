// The text encoding of a log file, shared by the log writer and its callers.
// Thread-safety: plain values.
#pragma once

#include <cstdint>

namespace twp {

enum TLogUnicodeType : std::uint8_t {
  ELUT_None = 0,     // no encoding chosen (no header written)
  ELUT_UTF8 = 1,     // UTF-8
  ELUT_Unicode = 2,  // UTF-16 little-endian
};

}  // namespace twp
