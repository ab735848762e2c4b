// MD4 (RFC 1320) as a checksum of the delta engine (hash-file method EBD_MD4).
//
// The digest is the RFC's 16 output bytes held in a TCardinal128 (word 0 holds
// bytes 0-3 little-endian), so written out they appear in the RFC's order; the
// text form is 32 lowercase hexadecimal digits. The shared one-shot calculator
// keeps no state and serves every thread; a chunk calculator (NewChunkCalc128)
// belongs to one user at a time, and reading its digest does not end it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "delta/DSCheckSum.h"
#include "delta/DSMDFrame.h"

namespace twp {

// The running state of one MD4 digest (the RFC's context).
using TMD4Context = TMDContext;

void MD4Init(TMD4Context& context);
void MD4Update(TMD4Context& context, const std::uint8_t* data, std::size_t count);
// Pads, answers the digest and clears the context.
TCardinal128 MD4Final(TMD4Context& context);

// The digest of what the stream still yields; raises EDSValidation on null.
TCardinal128 MD4Hash(IInputStream* stream);
inline TCardinal128 MD4Hash(const IInputStreamPtr& stream) { return MD4Hash(stream.get()); }

// The process-wide one-shot MD4 calculator.
ICheckSum128Ptr MD4Calc();

// Several MD4 digests at once (as MD4Calc()->CheckSumMany) through the given
// kernel; false, with nothing done, when this processor lacks it. Lets tests
// check every kernel the processor has, not only the widest.
bool MD4CheckSumManyWith(TMDKernel kernel, const std::uint8_t* const* buffers, std::int32_t count,
                         std::int32_t length, TCardinal128* out);

}  // namespace twp
