/*
 * Computes CRC-32 and two wider checksums built from it, in which bytes are dealt in turn to two
 * or four lanes and each lane is the CRC-32 of the bytes it received. One-shot and chunk
 * calculators both hand their data to a TCRCUtil, which stores no running checksum: that value,
 * and for the wider ones the lane of the next byte, stays with the caller or the chunk calculator.
 * Between calls values are in finished form; they are inverted on the way into the raw loops and
 * again on the way out. Long 128-bit input goes through a kernel chosen from what the processor
 * supports, and each kernel must give the portable loop's result.
 */
#include "delta/DSCRC.h"

#include <algorithm>
#include <array>
#include <vector>

#include "delta/DSGenUtil.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace twp {

namespace rtl = platform::rtl;

namespace {

// ---- tables ----------------------------------------------------------------

using Table = std::array<std::uint32_t, 256>;

// Slicing tables: kTables[0] is the classic byte table; kTables[k] advances a
// byte through k further zero bytes, so eight bytes fold in one step.
constexpr std::array<Table, 8> MakeTables() {
  std::array<Table, 8> t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t v = n;
    // Shifts the byte out bit by bit and xors the reflected CRC-32 polynomial in whenever a one
    // leaves at the low end. For n = 128 seven shifts bring the set bit down to 1 and the eighth
    // pushes it out, so t[0][128] is 0xEDB88320.
    for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    t[0][n] = v;
  }
  for (int k = 1; k < 8; ++k) {
    // Feeding a zero byte to a register r gives (r >> 8) ^ t[0][r & 0xFF]. Applying that to the
    // previous table's entry adds one more zero byte, so the tables have to be filled in rising
    // order of k.
    for (std::uint32_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}

// Being constexpr, the tables exist before any code runs, so a checksum taken during static
// initialisation finds them filled and threads need no lock to read them.
constexpr std::array<Table, 8> kTables = MakeTables();

// The one-byte step that the faster paths have to agree with. The low register byte xored with the
// message byte selects an entry, which makes up for the eight bits shifted out.
inline std::uint32_t StepByte(std::uint32_t c, std::uint8_t b) {
  return kTables[0][(c ^ b) & 0xFF] ^ (c >> 8);
}

// Folds eight message bytes (already xored with the register) into a register.
inline std::uint32_t Slice8(std::uint64_t x) {
  // The earliest byte sits in the lowest bits and has seven more bytes after it, so it uses
  // kTables[7]; the last one, in the top bits, uses kTables[0]. The tables are linear under xor,
  // which is why eight separate lookups can be combined into one register.
  return kTables[7][x & 0xFF] ^ kTables[6][(x >> 8) & 0xFF] ^ kTables[5][(x >> 16) & 0xFF] ^
         kTables[4][(x >> 24) & 0xFF] ^ kTables[3][(x >> 32) & 0xFF] ^
         kTables[2][(x >> 40) & 0xFF] ^ kTables[1][(x >> 48) & 0xFF] ^ kTables[0][x >> 56];
}

// Puts p[0] in the low bits on any host, the order Slice8 relies on. Assembling the value from
// single bytes also means p needs no alignment.
inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];  // compiles to one load on little-endian
  return v;
}

// ---- raw kernels (registers hold the inverted running values) ---------------

std::uint32_t Crc32Raw(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
  // c widens to 64 bits with a zero upper half, so the xor touches just the first four of the
  // eight bytes. Nine bytes take one Slice8 and one StepByte; with n = 0 neither loop runs and c
  // comes back as it was.
  while (n >= 8) {
    c = Slice8(Load64(p) ^ c);
    p += 8;
    n -= 8;
  }
  while (n--) c = StepByte(c, *p++);
  return c;
}

// 32-byte groups of four lanes, lane k taking bytes k, k+4, ..., k+28.
void Crc128GroupsPortable(std::uint32_t c[4], const std::uint8_t* p, std::size_t groups) {
  // Local copies keep the registers out of memory: p is a byte pointer and may alias c, so working
  // on c directly would force a store after each step.
  std::uint32_t c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
  // One turn feeds one byte to each lane, hence eight turns for a 32-byte group. No lane index is
  // kept, so p must point at a byte of lane 0; Crc128RawWith sees to that.
  for (std::size_t g = 0; g < groups * 8; ++g, p += 4) {
    c0 = StepByte(c0, p[0]);
    c1 = StepByte(c1, p[1]);
    c2 = StepByte(c2, p[2]);
    c3 = StepByte(c3, p[3]);
  }
  c[0] = c0, c[1] = c1, c[2] = c2, c[3] = c3;
}

#if defined(__x86_64__)
// One byte shuffle gathers each lane's four bytes of a 16-byte half; two halves
// give each lane eight consecutive bytes of its own stream for one slicing step.
__attribute__((target("ssse3,sse4.1"))) void Crc128GroupsSsse3(std::uint32_t c[4],
                                                                const std::uint8_t* p,
                                                                std::size_t groups) {
  // Reorders the bytes of a 16-byte half to 0, 4, 8, 12, then 1, 5, 9, 13 and so on, so that
  // 32-bit word k holds lane k's four bytes in stream order.
  const __m128i gather = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  // The registers are kept in 64 bits with a zero upper half, so that xoring one into eight lane
  // bytes changes the first four only, as in Crc32Raw.
  std::uint64_t c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
  for (std::size_t g = 0; g < groups; ++g, p += 32) {
    const __m128i h0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), gather);
    const __m128i h1 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), gather);
    // Joins the words of the two halves: the low 64 bits of lanes01 become bytes 0, 4, ..., 28 of
    // lane 0 and the high 64 bits those of lane 1. h0 has to be the first operand because its
    // bytes come earlier in the stream.
    const __m128i lanes01 = _mm_unpacklo_epi32(h0, h1);
    const __m128i lanes23 = _mm_unpackhi_epi32(h0, h1);
    c0 = Slice8(static_cast<std::uint64_t>(_mm_cvtsi128_si64(lanes01)) ^ c0);
    c1 = Slice8(static_cast<std::uint64_t>(_mm_extract_epi64(lanes01, 1)) ^ c1);
    c2 = Slice8(static_cast<std::uint64_t>(_mm_cvtsi128_si64(lanes23)) ^ c2);
    c3 = Slice8(static_cast<std::uint64_t>(_mm_extract_epi64(lanes23, 1)) ^ c3);
  }
  c[0] = static_cast<std::uint32_t>(c0), c[1] = static_cast<std::uint32_t>(c1);
  c[2] = static_cast<std::uint32_t>(c2), c[3] = static_cast<std::uint32_t>(c3);
}
#endif

#if defined(__x86_64__)
// Lets single functions use these instructions while the rest of the file is built for the
// baseline processor. Such a function may be entered only after the matching processor checks have
// passed. The small helpers carry the same attribute so that they can be inlined into their
// callers.
#define TWP_PCLMUL_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))

// Gathers 64 input bytes into four 16-byte vectors, one per lane, each holding
// 16 consecutive bytes of its lane's stream.
TWP_PCLMUL_TARGET inline void GatherLanes(const std::uint8_t* p, __m128i lanes[4]) {
  const __m128i gather = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m128i t0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), gather);
  const __m128i t1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), gather);
  const __m128i t2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), gather);
  const __m128i t3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), gather);
  // Two rounds of unpacking transpose the sixteen 32-bit words. u0 pairs the first two words of
  // lanes 0 and 1, u2 the next two, and joining their low halves gives lane 0 its bytes 0, 4, ...,
  // 60.
  const __m128i u0 = _mm_unpacklo_epi32(t0, t1), u1 = _mm_unpackhi_epi32(t0, t1);
  const __m128i u2 = _mm_unpacklo_epi32(t2, t3), u3 = _mm_unpackhi_epi32(t2, t3);
  lanes[0] = _mm_unpacklo_epi64(u0, u2);
  lanes[1] = _mm_unpackhi_epi64(u0, u2);
  lanes[2] = _mm_unpacklo_epi64(u1, u3);
  lanes[3] = _mm_unpackhi_epi64(u1, u3);
}

// Folding by carry-less multiplication in the bit-reflected domain: each lane
// keeps a 128-bit remainder that moves 128 bits on per step; the constants are
// x^(128+32) and x^(128-32) mod P, x^64 mod P, P and its Barrett quotient,
// bit-reflected.
TWP_PCLMUL_TARGET inline __m128i Fold128(__m128i x, __m128i k3k4) {
  // Selector 0x00 multiplies the two low halves and 0x11 the two high halves. The low half holds
  // the earlier bytes and has further to move, so it is paired with the constant for x^(128+32).
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k3k4, 0x00), _mm_clmulepi64_si128(x, k3k4, 0x11));
}

// Brings a lane's 128-bit remainder down to the inverted 32-bit register from which Slice8 and
// StepByte can carry on. It takes the folding constants because its first step uses the upper one
// again.
TWP_PCLMUL_TARGET inline std::uint32_t Reduce128(__m128i x, __m128i k3k4) {
  // Clears the odd 32-bit words, so that each multiplication below that uses it works on a 32-bit
  // operand and not on the bits lying beside it.
  const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163CD6124);
  const __m128i poly = _mm_set_epi64x(0x1F7011641, 0x1DB710641);
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k3k4, 0x10));  // 128 to 64 bits
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), k5, 0x00), _mm_srli_si128(x, 4));
  // The upper half of poly yields the quotient and the lower half multiplies it by P again. Xoring
  // that product into x cancels the lowest word and leaves the register in the next one, which is
  // why word 1 is extracted.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), poly, 0x10);  // Barrett
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// Whole 64-byte groups; answers the bytes consumed.
TWP_PCLMUL_TARGET std::size_t Crc128FoldPclmul(std::uint32_t c[4], const std::uint8_t* p, std::size_t n) {
  const std::size_t groups = n / 64;
  // A single group has nothing to be folded into, so c is left alone and the 0 tells Crc128Pclmul
  // to give all the bytes to the SSSE3 loop. With n = 200 three groups are folded and 192 is
  // answered.
  if (groups < 2) return 0;
  const __m128i k3k4 = _mm_set_epi64x(0xCCAA009E, 0x1751997D0);
  __m128i acc[4], next[4];
  GatherLanes(p, acc);
  // The running register belongs to the first four bytes of its lane's stream, which are the low
  // word of acc[k]. It goes in once, before the first fold; from then on the remainder carries it.
  for (int k = 0; k < 4; ++k) acc[k] = _mm_xor_si128(acc[k], _mm_cvtsi32_si128(static_cast<int>(c[k])));
  for (std::size_t g = 1; g < groups; ++g) {
    GatherLanes(p + 64 * g, next);
    for (int k = 0; k < 4; ++k) acc[k] = _mm_xor_si128(Fold128(acc[k], k3k4), next[k]);
  }
  for (int k = 0; k < 4; ++k) c[k] = Reduce128(acc[k], k3k4);
  return groups * 64;
}
#endif

using BulkKernel = std::size_t (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

// Shows the contract of a BulkKernel: the input starts at lane 0, c is updated in place, and the
// answer is the number of bytes consumed, a multiple of 32. The caller finishes the remaining
// bytes, at most 31, and they start at lane 0 again.
std::size_t Crc128Portable(std::uint32_t c[4], const std::uint8_t* p, std::size_t n) {
  Crc128GroupsPortable(c, p, n / 32);
  return n / 32 * 32;
}

#if defined(__x86_64__)
std::size_t Crc128Ssse3(std::uint32_t c[4], const std::uint8_t* p, std::size_t n) {
  Crc128GroupsSsse3(c, p, n / 32);
  return n / 32 * 32;
}

TWP_PCLMUL_TARGET std::size_t Crc128Pclmul(std::uint32_t c[4], const std::uint8_t* p, std::size_t n) {
  // The fold has to run first, since the SSSE3 loop continues from the registers it leaves. With n
  // = 100 the fold declines and SSSE3 takes 96 bytes; with n = 200 the fold takes 192 and the last
  // 8, too few for a 32-byte group, stay with the caller.
  const std::size_t done = Crc128FoldPclmul(c, p, n);
  return done + Crc128Ssse3(c, p + done, n - done);
}

// GCC 12's 512-bit intrinsics start some results from a deliberately
// undefined register, which its flow analysis reports as uninitialised.
#pragma GCC diagnostic push
#if !defined(__clang__)  // a GCC-only warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Includes the extensions of TWP_PCLMUL_TARGET as well, so that Reduce128 can be inlined into
// functions marked with this one.
#define TWP_VPCLMUL_TARGET __attribute__((target("vpclmulqdq,avx512f,avx512bw,pclmul,ssse3,sse4.1")))

// The same folding with all four lane remainders in one 512-bit register, one
// per 128-bit part: 64 input bytes are sorted into the four lanes by a byte
// shuffle within each 16-byte part and a word permutation across them, and
// one pair of wide carry-less multiplications folds every lane at once.
TWP_VPCLMUL_TARGET inline __m512i GatherLanesWide(const std::uint8_t* p) {
  const __m512i gather = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  // After the byte shuffle lane k's words are at positions k, k + 4, k + 8 and k + 12. Listing
  // those four together puts them, in stream order, into 128-bit part k.
  const __m512i words = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_permutexvar_epi32(words, _mm512_shuffle_epi8(_mm512_loadu_si512(p), gather));
}

TWP_VPCLMUL_TARGET std::size_t Crc128FoldVpclmul(std::uint32_t c[4], const std::uint8_t* p, std::size_t n) {
  const std::size_t groups = n / 64;
  if (groups < 2) return 0;
  const __m512i k3k4 = _mm512_broadcast_i32x4(_mm_set_epi64x(0xCCAA009E, 0x1751997D0));
  // Places each lane's register in the lowest word of its own 128-bit part, over the first four
  // bytes of that lane; the zeros leave the other twelve bytes unchanged.
  const __m512i start = _mm512_setr_epi32(static_cast<int>(c[0]), 0, 0, 0, static_cast<int>(c[1]), 0, 0, 0,
                                          static_cast<int>(c[2]), 0, 0, 0, static_cast<int>(c[3]), 0, 0, 0);
  __m512i acc = _mm512_xor_si512(GatherLanesWide(p), start);
  for (std::size_t g = 1; g < groups; ++g) {
    // Truth table 0x96 is a three-way xor, so both products and the next group are combined in one
    // instruction.
    acc = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k3k4, 0x00),
                                    _mm512_clmulepi64_epi128(acc, k3k4, 0x11), GatherLanesWide(p + 64 * g), 0x96);
  }
  // The broadcast gave all four parts the same pair of constants, so the lowest part is all that
  // Reduce128 needs.
  const __m128i k3k4_128 = _mm512_castsi512_si128(k3k4);
  c[0] = Reduce128(_mm512_extracti32x4_epi32(acc, 0), k3k4_128);
  c[1] = Reduce128(_mm512_extracti32x4_epi32(acc, 1), k3k4_128);
  c[2] = Reduce128(_mm512_extracti32x4_epi32(acc, 2), k3k4_128);
  c[3] = Reduce128(_mm512_extracti32x4_epi32(acc, 3), k3k4_128);
  return groups * 64;
}

TWP_VPCLMUL_TARGET std::size_t Crc128Vpclmul(std::uint32_t c[4], const std::uint8_t* p, std::size_t n) {
  const std::size_t done = Crc128FoldVpclmul(c, p, n);
  return done + Crc128Ssse3(c, p + done, n - done);
}

#pragma GCC diagnostic pop

// Checks each extension named in TWP_VPCLMUL_TARGET. The two lists must stay in step: an extension
// used there but not tested here could stop the program with an illegal instruction.
bool HasVpclmul() {
  // Feature queries need this call first when they may run before static constructors, as they
  // would if a checksum were taken by a static initialiser.
  __builtin_cpu_init();
  return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("pclmul") &&
         __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
}
#endif

// Tries the widest kernel first. The PCLMUL choice also depends on the SSSE3 test because
// Crc128Pclmul passes its leftover bytes to Crc128Ssse3.
BulkKernel ChooseBulkKernel() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool ssse3 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  if (HasVpclmul()) return Crc128Vpclmul;
  if (ssse3 && __builtin_cpu_supports("pclmul")) return Crc128Pclmul;
  if (ssse3) return Crc128Ssse3;
#endif
  return Crc128Portable;
}

// Continues inverted lane registers with the bytes; `index` is the lane of the next byte.
void Crc128RawWith(BulkKernel kernel, std::uint32_t c[4], std::int32_t& index, const std::uint8_t* p,
                   std::size_t n) {
  std::int32_t idx = index & 3;
  // Kernels assume lane 0, so up to three bytes are stepped singly to get there. With index = 2
  // and n = 70, two bytes go to lanes 2 and 3, a kernel takes 64 of the remaining 68, and the last
  // four pass through lanes 0 to 3, leaving index at 0.
  while (n > 0 && idx != 0) {
    c[idx] = StepByte(c[idx], *p++);
    --n;
    idx = (idx + 1) & 3;
  }
  if (n >= 32) {
    const std::size_t done = kernel(c, p, n);
    p += done;
    n -= done;
  }
  // A kernel consumes whole groups of 32, so idx is still 0 after one has run. If the input ended
  // in the loop above, n is 0 here and idx keeps the lane reached.
  while (n-- > 0) {
    c[idx] = StepByte(c[idx], *p++);
    idx = (idx + 1) & 3;
  }
  index = idx;
}

void Crc128Raw(std::uint32_t c[4], std::int32_t& index, const std::uint8_t* p, std::size_t n) {
  // The choice is made on the first call and kept. Initialisation of a function-local static is
  // thread-safe, so concurrent first calls need no further care.
  static const BulkKernel kernel = ChooseBulkKernel();
  Crc128RawWith(kernel, c, index, p, n);
}

std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  // Writes the low byte first whatever the host's byte order, so a text has the same checksum
  // everywhere. A surrogate pair is simply two units of two bytes.
  for (char16_t ch : text) {
    bytes.push_back(static_cast<std::uint8_t>(ch & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(ch >> 8));
  }
  return bytes;
}

// The buffer routines count bytes in a signed 32-bit value, so a text must stay within 2147483647
// bytes, which for UTF-16 means 1073741823 units.
inline std::int32_t Len32(std::size_t n) { return static_cast<std::int32_t>(n); }

// Raises EDSValidation naming the routine that was called. Being noreturn, it can stand as a guard
// in functions that return a value, as NotSupported can be their whole body.
[[noreturn]] void NilStream(const char* routine) {
  throw EDSValidation(std::string("DSCRC.TCRCUtil.") + routine + ": parameter \"s\" is nil");
}

[[noreturn]] void NotSupported(const char* routine) {
  throw EDSValidation(std::string("DSCRC.TCRCUtil.") + routine + ": not supported");
}

// ---- TCRCUtil --------------------------------------------------------------

class TCRCUtil final : public ICRCUtil {
 public:
  // Fills table_ with the same values as kTables[0]. The 64-bit and widened routines step through
  // this copy, while plain CRC-32 and the 128-bit checksum use kTables.
  TCRCUtil() {
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t v = n;
      for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
      table_[n] = v;
    }
  }

  // CRC-32
  std::uint32_t CalcCRC32(const void* buffer, std::int32_t count, std::uint32_t crc) override {
    // A count of zero or less answers the seed without looking at buffer, so buffer may be null
    // then.
    if (count <= 0) return crc;
    // crc is the finished value of the bytes before these, or 0 at the start. Inverting it
    // restores the register where it stopped, so passing the CRC of "ab" as the seed for "c" gives
    // the CRC of "abc".
    return ~Crc32Raw(~crc, static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(count));
  }
  std::uint32_t CalcCRC32(const IInputStreamPtr& s) override {
    if (!s) NilStream("CalcCRC32");
    std::uint32_t crc = 0;
    // Each block is seeded with the result of the one before, so the answer does not depend on how
    // the stream divides its data into reads.
    ReadAll(*s, [&](const std::uint8_t* p, std::int32_t n) { crc = CalcCRC32(p, n, crc); });
    return crc;
  }
  std::uint32_t CalcCRC32(rtl::TStream* s) override {
    // Tested before the stream is wrapped, because the overload called next checks the wrapper and
    // not s itself.
    if (s == nullptr) NilStream("CalcCRC32");
    return CalcCRC32(CreateInputStream(s, false));
  }
  std::uint32_t CalcCRC32(std::string_view text) override {
    return CalcCRC32(text.data(), Len32(text.size()), 0);
  }
  std::uint32_t CalcCRC32(std::u16string_view text) override {
    // The checksum covers the UTF-16LE bytes: u"A" is fed as 0x41, 0x00 and so matches
    // CalcCRC32_Wide of the 8-bit text "A".
    const auto bytes = Utf16Bytes(text);
    return CalcCRC32(bytes.data(), Len32(bytes.size()), 0);
  }
  std::uint32_t CalcCRC32_W(std::u16string_view text) override { return CalcCRC32(text); }

  // CRC-32 of 8-bit text widened to UTF-16LE.
  std::uint32_t CalcCRC32_Wide(const void* buffer, std::int32_t count, std::uint32_t crc) override {
    return WideCrc(buffer, count, crc, false);
  }
  std::uint32_t CalcCRC32_Wide(const IInputStreamPtr& s) override {
    if (!s) NilStream("CalcCRC32_Wide");
    std::uint32_t crc = 0;
    ReadAll(*s, [&](const std::uint8_t* p, std::int32_t n) { crc = WideCrc(p, n, crc, false); });
    return crc;
  }
  std::uint32_t CalcCRC32_Wide(rtl::TStream* s) override {
    if (s == nullptr) NilStream("CalcCRC32_Wide");
    return CalcCRC32_Wide(CreateInputStream(s, false));
  }
  std::uint32_t CalcCRC32_Wide(std::string_view text) override {
    return WideCrc(text.data(), Len32(text.size()), 0, false);
  }
  // Widening applies to 8-bit input only; for text that is already UTF-16 the widened variants
  // raise EDSValidation.
  std::uint32_t CalcCRC32_Wide(std::u16string_view) override { NotSupported("CalcCRC32_Wide"); }
  std::uint32_t CalcCRC32_Wide_W(std::u16string_view) override { NotSupported("CalcCRC32_Wide_W"); }

  std::uint32_t CalcCRC32_WideLowerCase(const void* buffer, std::int32_t count,
                                        std::uint32_t crc) override {
    return WideCrc(buffer, count, crc, true);
  }
  std::uint32_t CalcCRC32_WideLowerCase(const IInputStreamPtr& s) override {
    if (!s) NilStream("CalcCRC32_WideLowerCase");
    std::uint32_t crc = 0;
    ReadAll(*s, [&](const std::uint8_t* p, std::int32_t n) { crc = WideCrc(p, n, crc, true); });
    return crc;
  }
  std::uint32_t CalcCRC32_WideLowerCase(rtl::TStream* s) override {
    if (s == nullptr) NilStream("CalcCRC32_WideLowerCase");
    return CalcCRC32_WideLowerCase(CreateInputStream(s, false));
  }
  std::uint32_t CalcCRC32_WideLowerCase(std::string_view text) override {
    return WideCrc(text.data(), Len32(text.size()), 0, true);
  }
  std::uint32_t CalcCRC32_WideLowerCase(std::u16string_view) override {
    NotSupported("CalcCRC32_WideLowerCase");
  }
  std::uint32_t CalcCRC32_WideLowerCase_W(std::u16string_view) override {
    NotSupported("CalcCRC32_WideLowerCase_W");
  }

  // CRC-64: two lanes.
  TCardinal64 CalcCRC64(const void* buffer, std::int32_t count, TCardinal64 crc,
                        std::int32_t& index) override {
    // Lane 0 takes every second byte from the first and lane 1 the ones between. Starting at index
    // 0, "abcd" leaves the CRC-32 of "ac" in v[0] and that of "bd" in v[1].
    std::uint32_t c[2] = {~crc.v[0], ~crc.v[1]};
    std::int32_t idx = index & 1;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    for (std::int32_t i = 0; i < count; ++i) {
      c[idx] = table_[(c[idx] ^ p[i]) & 0xFF] ^ (c[idx] >> 8);
      idx ^= 1;
    }
    // The caller must pass this back with the next block. After three bytes from index 0 it is 1,
    // and restarting at 0 instead would feed the fourth byte to the wrong lane.
    index = idx;
    return TCardinal64{{~c[0], ~c[1]}};
  }
  TCardinal64 CalcCRC64(const void* buffer, std::int32_t count) override {
    std::int32_t index = 0;
    return CalcCRC64(buffer, count, TCardinal64{}, index);
  }
  TCardinal64 CalcCRC64(const IInputStreamPtr& s) override {
    if (!s) NilStream("CalcCRC64");
    TCardinal64 crc;
    std::int32_t index = 0;
    ReadAll(*s, [&](const std::uint8_t* p, std::int32_t n) { crc = CalcCRC64(p, n, crc, index); });
    return crc;
  }
  TCardinal64 CalcCRC64(rtl::TStream* s) override {
    if (s == nullptr) NilStream("CalcCRC64");
    return CalcCRC64(CreateInputStream(s, false));
  }
  TCardinal64 CalcCRC64(std::string_view text) override {
    return CalcCRC64(text.data(), Len32(text.size()));
  }
  TCardinal64 CalcCRC64(std::u16string_view text) override {
    const auto bytes = Utf16Bytes(text);
    return CalcCRC64(bytes.data(), Len32(bytes.size()));
  }
  TCardinal64 CalcCRC64_W(std::u16string_view text) override { return CalcCRC64(text); }
  std::string Cardinal64ToStr(const TCardinal64& value) override { return twp::Cardinal64ToStr(value); }
  TCardinal64 StrToCardinal64(std::string_view text) override { return twp::StrToCardinal64(text); }

  // CRC-128: four lanes.
  TCardinal128 CalcCRC128(const void* buffer, std::int32_t count, TCardinal128 crc,
                          std::int32_t& index) override {
    // Leaves index exactly as it came, whereas a positive count always brings it into the range 0
    // to 3.
    if (count <= 0) return crc;
    Crc128Update(crc, index, static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(count));
    return crc;
  }
  TCardinal128 CalcCRC128(const void* buffer, std::int32_t count) override {
    std::int32_t index = 0;
    return CalcCRC128(buffer, count, TCardinal128{}, index);
  }
  TCardinal128 CalcCRC128(const IInputStreamPtr& s) override {
    if (!s) NilStream("CalcCRC128");
    TCardinal128 crc;
    std::int32_t index = 0;
    // Both crc and index survive from block to block, so a read that ends in the middle of a
    // four-byte round is continued in the right lane.
    ReadAll(*s, [&](const std::uint8_t* p, std::int32_t n) { crc = CalcCRC128(p, n, crc, index); });
    return crc;
  }
  TCardinal128 CalcCRC128(rtl::TStream* s) override {
    if (s == nullptr) NilStream("CalcCRC128");
    return CalcCRC128(CreateInputStream(s, false));
  }
  TCardinal128 CalcCRC128(std::string_view text) override {
    return CalcCRC128(text.data(), Len32(text.size()));
  }
  TCardinal128 CalcCRC128(std::u16string_view text) override {
    const auto bytes = Utf16Bytes(text);
    return CalcCRC128(bytes.data(), Len32(bytes.size()));
  }
  TCardinal128 CalcCRC128_W(std::u16string_view text) override { return CalcCRC128(text); }
  std::string Cardinal128ToStr(const TCardinal128& value) override {
    return twp::Cardinal128ToStr(value);
  }
  TCardinal128 StrToCardinal128(std::string_view text) override { return twp::StrToCardinal128(text); }

  std::int32_t GetBufferSize() override { return buf_size_; }
  void SetBufferSize(std::int32_t size) override {
    // Rounds up to a multiple of 16 in 64 bits, as the addition could overflow 32. 5000 becomes
    // 5008; 100 becomes 112 and is then raised to the minimum of 4096, as is a negative size;
    // 0x7FFFFFFF rounds to 0x80000000 and is capped at 0x7FFFFFF0.
    std::int64_t rounded = (static_cast<std::int64_t>(size) + 15) / 16 * 16;
    if (size < 0) rounded = 0;
    buf_size_ = rounded < 4096 ? 4096 : static_cast<std::int32_t>(std::min<std::int64_t>(rounded, 0x7FFFFFF0));
  }

  bool SameHash(std::uint32_t a, std::uint32_t b) override { return a == b; }
  bool SameHash(const TCardinal64& a, const TCardinal64& b) override { return a == b; }
  bool SameHash(const TCardinal128& a, const TCardinal128& b) override { return a == b; }

 private:
  // Reads the stream to its end through one buffer of buf_size_ bytes.
  template <typename Feed>
  void ReadAll(IInputStream& s, Feed&& feed) {
    // The buffer is sized once, but each read passes buf_size_ again, so buf_size_ must not change
    // until the loop ends. As the buffer is local, feed must not keep the pointer it receives.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(buf_size_));
    for (;;) {
      const std::int32_t n = s.ReadBytes(buffer.data(), buf_size_, TReadBuffMode::rmAvailable);
      // Zero and negative answers both end the loop, and a short read does not: reading goes on
      // until nothing more comes.
      if (n <= 0) return;
      feed(buffer.data(), n);
    }
  }

  // Shared by the widened variants. It gives the CRC-32 of the text as UTF-16LE without building
  // that text, and with a count of zero or less the two inversions cancel and crc is returned.
  std::uint32_t WideCrc(const void* buffer, std::int32_t count, std::uint32_t crc, bool lower) {
    std::uint32_t c = ~crc;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    for (std::int32_t i = 0; i < count; ++i) {
      std::uint8_t b = p[i];
      // Folds ASCII A to Z only: 0x41 becomes 0x61, while a byte such as 0xC4 is left alone. The
      // folding must come before the byte enters the register.
      if (lower && b >= 0x41 && b <= 0x5A) b = static_cast<std::uint8_t>(b + 32);
      c = table_[(c ^ b) & 0xFF] ^ (c >> 8);
      // This is the step for the zero high byte of the widened character; xoring with zero changes
      // nothing, so the operand is left out.
      c = table_[c & 0xFF] ^ (c >> 8);
    }
    return ~c;
  }

  std::array<std::uint32_t, 256> table_;
  // Sets the block size of the stream overloads and has no influence on their results.
  std::int32_t buf_size_ = 32768;
};

// ---- chunk calculators -----------------------------------------------------

enum class Crc32Kind { kPlain, kWide, kWideLowerCase };

// Maps a kind to the matching buffer routine, so that chunked and one-shot calculation of the same
// kind cannot drift apart. A new kind needs a case here and in each switch of TCRC32Family.
std::uint32_t Continue32(ICRCUtil& util, Crc32Kind kind, const void* buffer, std::int32_t count,
                         std::uint32_t crc) {
  switch (kind) {
    case Crc32Kind::kPlain: return util.CalcCRC32(buffer, count, crc);
    case Crc32Kind::kWide: return util.CalcCRC32_Wide(buffer, count, crc);
    case Crc32Kind::kWideLowerCase: return util.CalcCRC32_WideLowerCase(buffer, count, crc);
  }
  return crc;
}

// Accumulates a CRC-32 over successive Update calls. crc_ is in finished form after each one, so
// the checksum can be read midway and updating can then go on; an object is for one message, as
// nothing resets it.
class TChunkCRC32 final : public IChunkCheckSum32 {
 public:
  TChunkCRC32(ICRCUtilPtr util, Crc32Kind kind) : util_(std::move(util)), kind_(kind) {}
  std::int32_t CheckSumBits() override { return 32; }
  void Update(const void* buffer, std::int32_t count) override {
    if (count <= 0) return;
    crc_ = Continue32(*util_, kind_, buffer, count, crc_);
    // Kept in 64 bits, so many blocks may add up to more than a 32-bit count holds. Ignored blocks
    // do not reach this line.
    total_size_ += count;
  }
  std::string CheckSumStr() override { return CardinalToStr(crc_); }
  std::int64_t TotalSize() override { return total_size_; }
  std::uint32_t CheckSum() override { return crc_; }

 private:
  std::uint32_t crc_ = 0;
  ICRCUtilPtr util_;
  Crc32Kind kind_;
  std::int64_t total_size_ = 0;
};

class TChunkCRC64 final : public IChunkCheckSum64 {
 public:
  explicit TChunkCRC64(ICRCUtilPtr util) : util_(std::move(util)) {}
  std::int32_t CheckSumBits() override { return 64; }
  void Update(const void* buffer, std::int32_t count) override {
    if (count <= 0) return;
    crc_ = util_->CalcCRC64(buffer, count, crc_, index_);
    total_size_ += count;
  }
  std::string CheckSumStr() override { return Cardinal64ToStr(crc_); }
  std::int64_t TotalSize() override { return total_size_; }
  TCardinal64 CheckSum() override { return crc_; }

 private:
  // Lane of the next byte, equal to total_size_ modulo 2. It must be kept together with crc_,
  // since neither can continue the checksum alone.
  std::int32_t index_ = 0;
  TCardinal64 crc_;
  ICRCUtilPtr util_;
  std::int64_t total_size_ = 0;
};

class TChunkCRC128 final : public IChunkCheckSum128 {
 public:
  explicit TChunkCRC128(ICRCUtilPtr util) : util_(std::move(util)) {}
  std::int32_t CheckSumBits() override { return 128; }
  void Update(const void* buffer, std::int32_t count) override {
    if (count <= 0) return;
    // crc_ goes in by value and is replaced by the result, while index_ is advanced in place
    // through its reference. Blocks of 3 and 5 bytes therefore give the same checksum as one of 8.
    crc_ = util_->CalcCRC128(buffer, count, crc_, index_);
    total_size_ += count;
  }
  std::string CheckSumStr() override { return Cardinal128ToStr(crc_); }
  std::int64_t TotalSize() override { return total_size_; }
  TCardinal128 CheckSum() override { return crc_; }

 private:
  // Lane of the next byte, equal to total_size_ modulo 4.
  std::int32_t index_ = 0;
  TCardinal128 crc_;
  ICRCUtilPtr util_;
  std::int64_t total_size_ = 0;
};

// ---- one-shot calculators --------------------------------------------------

class TCRC32Family final : public ICheckSum32 {
 public:
  // One class serves the three CRC-32 kinds; kind_ is fixed here and selects the utility's routine
  // on each call. util is dereferenced without a check, so it must not be null.
  TCRC32Family(ICRCUtilPtr util, Crc32Kind kind) : util_(std::move(util)), kind_(kind) {}
  std::int32_t CheckSumBits() override { return 32; }
  std::string CheckSumStr(const void* b, std::int32_t n) override { return CardinalToStr(CheckSum(b, n)); }
  std::string CheckSumStr(const IInputStreamPtr& s) override { return CardinalToStr(CheckSum(s)); }
  std::string CheckSumStr(rtl::TStream* s) override { return CardinalToStr(CheckSum(s)); }
  std::string CheckSumStr(std::string_view t) override { return CardinalToStr(CheckSum(t)); }
  std::string CheckSumStr(std::u16string_view t) override { return CardinalToStr(CheckSum(t)); }
  std::string CheckSumStr_W(std::u16string_view t) override { return CardinalToStr(CheckSum_W(t)); }
  std::shared_ptr<IChunkCheckSum> NewChunkCalc() override { return NewChunkCalc32(); }

  std::uint32_t CheckSum(const void* b, std::int32_t n) override {
    // A seed of 0 starts a new checksum, and an empty buffer therefore answers 0.
    return Continue32(*util_, kind_, b, n, 0);
  }
  std::uint32_t CheckSum(const IInputStreamPtr& s) override {
    switch (kind_) {
      case Crc32Kind::kPlain: return util_->CalcCRC32(s);
      case Crc32Kind::kWide: return util_->CalcCRC32_Wide(s);
      default: return util_->CalcCRC32_WideLowerCase(s);
    }
  }
  std::uint32_t CheckSum(rtl::TStream* s) override {
    switch (kind_) {
      case Crc32Kind::kPlain: return util_->CalcCRC32(s);
      case Crc32Kind::kWide: return util_->CalcCRC32_Wide(s);
      default: return util_->CalcCRC32_WideLowerCase(s);
    }
  }
  std::uint32_t CheckSum(std::string_view t) override {
    switch (kind_) {
      case Crc32Kind::kPlain: return util_->CalcCRC32(t);
      case Crc32Kind::kWide: return util_->CalcCRC32_Wide(t);
      default: return util_->CalcCRC32_WideLowerCase(t);
    }
  }
  // Works for the plain kind only. For the two widened kinds the utility raises EDSValidation, and
  // so do the string forms built on this method and on CheckSum_W.
  std::uint32_t CheckSum(std::u16string_view t) override {
    switch (kind_) {
      case Crc32Kind::kPlain: return util_->CalcCRC32(t);
      case Crc32Kind::kWide: return util_->CalcCRC32_Wide(t);
      default: return util_->CalcCRC32_WideLowerCase(t);
    }
  }
  std::uint32_t CheckSum_W(std::u16string_view t) override {
    switch (kind_) {
      case Crc32Kind::kPlain: return util_->CalcCRC32_W(t);
      case Crc32Kind::kWide: return util_->CalcCRC32_Wide_W(t);
      default: return util_->CalcCRC32_WideLowerCase_W(t);
    }
  }
  std::shared_ptr<IChunkCheckSum32> NewChunkCalc32() override {
    // Each chunk calculator gets a utility of its own and starts from zero, so it is independent
    // of this object and may outlive it; only the kind is handed on.
    return std::make_shared<TChunkCRC32>(NewCRCUtil(), kind_);
  }

 private:
  ICRCUtilPtr util_;
  Crc32Kind kind_;
};

// Stateless apart from the shared utility: one-shot calls keep their lane index on the stack, and
// progress over several blocks lives in the TChunkCRC64 it creates.
class TCRC64 final : public ICheckSum64 {
 public:
  explicit TCRC64(ICRCUtilPtr util) : util_(std::move(util)) {}
  std::int32_t CheckSumBits() override { return 64; }
  std::string CheckSumStr(const void* b, std::int32_t n) override { return Cardinal64ToStr(CheckSum(b, n)); }
  std::string CheckSumStr(const IInputStreamPtr& s) override { return Cardinal64ToStr(CheckSum(s)); }
  std::string CheckSumStr(rtl::TStream* s) override { return Cardinal64ToStr(CheckSum(s)); }
  std::string CheckSumStr(std::string_view t) override { return Cardinal64ToStr(CheckSum(t)); }
  std::string CheckSumStr(std::u16string_view t) override { return Cardinal64ToStr(CheckSum(t)); }
  std::string CheckSumStr_W(std::u16string_view t) override { return Cardinal64ToStr(CheckSum_W(t)); }
  std::shared_ptr<IChunkCheckSum> NewChunkCalc() override { return NewChunkCalc64(); }
  TCardinal64 CheckSum(const void* b, std::int32_t n) override { return util_->CalcCRC64(b, n); }
  TCardinal64 CheckSum(const IInputStreamPtr& s) override { return util_->CalcCRC64(s); }
  TCardinal64 CheckSum(rtl::TStream* s) override { return util_->CalcCRC64(s); }
  TCardinal64 CheckSum(std::string_view t) override { return util_->CalcCRC64(t); }
  TCardinal64 CheckSum(std::u16string_view t) override { return util_->CalcCRC64(t); }
  TCardinal64 CheckSum_W(std::u16string_view t) override { return util_->CalcCRC64_W(t); }
  std::shared_ptr<IChunkCheckSum64> NewChunkCalc64() override {
    return std::make_shared<TChunkCRC64>(NewCRCUtil());
  }

 private:
  ICRCUtilPtr util_;
};

class TCRC128 final : public ICheckSum128 {
 public:
  explicit TCRC128(ICRCUtilPtr util) : util_(std::move(util)) {}
  std::int32_t CheckSumBits() override { return 128; }
  std::string CheckSumStr(const void* b, std::int32_t n) override { return Cardinal128ToStr(CheckSum(b, n)); }
  std::string CheckSumStr(const IInputStreamPtr& s) override { return Cardinal128ToStr(CheckSum(s)); }
  std::string CheckSumStr(rtl::TStream* s) override { return Cardinal128ToStr(CheckSum(s)); }
  std::string CheckSumStr(std::string_view t) override { return Cardinal128ToStr(CheckSum(t)); }
  std::string CheckSumStr(std::u16string_view t) override { return Cardinal128ToStr(CheckSum(t)); }
  std::string CheckSumStr_W(std::u16string_view t) override { return Cardinal128ToStr(CheckSum_W(t)); }
  std::shared_ptr<IChunkCheckSum> NewChunkCalc() override { return NewChunkCalc128(); }
  TCardinal128 CheckSum(const void* b, std::int32_t n) override { return util_->CalcCRC128(b, n); }
  TCardinal128 CheckSum(const IInputStreamPtr& s) override { return util_->CalcCRC128(s); }
  TCardinal128 CheckSum(rtl::TStream* s) override { return util_->CalcCRC128(s); }
  TCardinal128 CheckSum(std::string_view t) override { return util_->CalcCRC128(t); }
  TCardinal128 CheckSum(std::u16string_view t) override { return util_->CalcCRC128(t); }
  TCardinal128 CheckSum_W(std::u16string_view t) override { return util_->CalcCRC128_W(t); }
  std::shared_ptr<IChunkCheckSum128> NewChunkCalc128() override {
    return std::make_shared<TChunkCRC128>(NewCRCUtil());
  }
  bool CheaperThanCopy() override {
#if defined(__x86_64__)
    // Uses the same test that makes ChooseBulkKernel take the 512-bit kernel, so true means
    // Crc128Raw runs that kernel. The answer is worked out once and cached.
    static const bool wide = HasVpclmul();
    return wide;
#else
    return false;
#endif
  }

 private:
  ICRCUtilPtr util_;
};

// The shared calculators over one shared TCRCUtil, made once (thread-safe
// initialisation of a function-local object) and kept to the end of the process.
struct SharedCalculators {
  // Must stay the first member: members are initialised in order of declaration, and the
  // calculators below each take a copy of this pointer.
  ICRCUtilPtr util = NewCRCUtil();
  std::shared_ptr<ICheckSum32> crc32 = NewCRC32(util);
  std::shared_ptr<ICheckSum32> crc32_wide = NewCRC32_Wide(util);
  std::shared_ptr<ICheckSum32> crc32_wide_lower = NewCRC32_WideLowerCase(util);
  std::shared_ptr<ICheckSum64> crc64 = NewCRC64(util);
  ICheckSum128Ptr crc128 = NewCRC128(util);
};

const SharedCalculators& Shared() {
  // Built on first use and not at program start, so the calculators can also be asked for from
  // another file's static initialiser.
  static const SharedCalculators shared;
  return shared;
}

}  // namespace

// Same seed convention as TCRCUtil::CalcCRC32, but with a size_t count, so one call can cover more
// than 2 GiB. A count of 0 returns crc.
std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t count) {
  return ~Crc32Raw(~crc, data, count);
}

void Crc128Update(TCardinal128& crc, std::int32_t& index, const std::uint8_t* data, std::size_t count) {
  // The lanes are inverted into a local array and written back inverted after the run, so crc
  // holds a finished value again and can be passed straight into the next call with the same
  // index.
  std::uint32_t c[4] = {~crc.v[0], ~crc.v[1], ~crc.v[2], ~crc.v[3]};
  Crc128Raw(c, index, data, count);
  crc.v = {~c[0], ~c[1], ~c[2], ~c[3]};
}

// Runs one named kernel instead of the automatic choice, so that their results can be compared. It
// answers false, with crc and index untouched, if the processor lacks what the kernel needs.
bool Crc128UpdateWith(TCrc128Kernel kernel, TCardinal128& crc, std::int32_t& index, const std::uint8_t* data,
                      std::size_t count) {
  BulkKernel bulk = Crc128Portable;
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool ssse3 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  if (kernel == TCrc128Kernel::kSsse3) {
    if (!ssse3) return false;
    bulk = Crc128Ssse3;
  }
  if (kernel == TCrc128Kernel::kPclmul) {
    if (!ssse3 || !__builtin_cpu_supports("pclmul")) return false;
    bulk = Crc128Pclmul;
  }
  if (kernel == TCrc128Kernel::kVpclmul) {
    if (!HasVpclmul()) return false;
    bulk = Crc128Vpclmul;
  }
#else
  // Without x86-64 the portable loop is the only kernel built, so a request for another one is
  // refused and not quietly replaced.
  if (kernel != TCrc128Kernel::kPortable) return false;
#endif
  std::uint32_t c[4] = {~crc.v[0], ~crc.v[1], ~crc.v[2], ~crc.v[3]};
  Crc128RawWith(bulk, c, index, data, count);
  crc.v = {~c[0], ~c[1], ~c[2], ~c[3]};
  return true;
}

// Each call makes a separate utility with its own buffer size, so changing that size does not
// affect the shared calculators.
ICRCUtilPtr NewCRCUtil() { return std::make_shared<TCRCUtil>(); }

std::shared_ptr<ICheckSum32> NewCRC32(ICRCUtilPtr util) {
  return std::make_shared<TCRC32Family>(std::move(util), Crc32Kind::kPlain);
}
std::shared_ptr<ICheckSum32> NewCRC32_Wide(ICRCUtilPtr util) {
  return std::make_shared<TCRC32Family>(std::move(util), Crc32Kind::kWide);
}
std::shared_ptr<ICheckSum32> NewCRC32_WideLowerCase(ICRCUtilPtr util) {
  return std::make_shared<TCRC32Family>(std::move(util), Crc32Kind::kWideLowerCase);
}
std::shared_ptr<ICheckSum64> NewCRC64(ICRCUtilPtr util) { return std::make_shared<TCRC64>(std::move(util)); }
ICheckSum128Ptr NewCRC128(ICRCUtilPtr util) { return std::make_shared<TCRC128>(std::move(util)); }

// These accessors hand out shared ownership of the same objects on each call, in contrast to the
// New functions above, which create one each time.
std::shared_ptr<ICheckSum32> CRC32Calc() { return Shared().crc32; }
std::shared_ptr<ICheckSum32> CRC32WideCalc() { return Shared().crc32_wide; }
std::shared_ptr<ICheckSum32> CRC32WideLowerCaseCalc() { return Shared().crc32_wide_lower; }
std::shared_ptr<ICheckSum64> CRC64Calc() { return Shared().crc64; }
ICheckSum128Ptr CRC128Calc() { return Shared().crc128; }

}  // namespace twp
