#include "platform/rtc/RtcCrypt.h"

#include "platform/win/Unicode.h"

namespace twp::platform::rtc {

namespace {

// Folding keeps the running value within 17 bits for any practical key; the
// value counts as signed, so a (never practical) negative one stays as it is.
inline std::uint32_t Fold(std::uint32_t v) noexcept {
  return static_cast<std::int32_t>(v) > 65535 ? (v & 0xFFFFu) + (v >> 16) : v;
}

inline std::uint8_t CodeOf(std::uint32_t v) noexcept {
  return static_cast<std::uint8_t>((v >> 8) ^ v);
}

// Windows-1252 characters of the range 0x80..0x9F, by byte (0 = none).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

std::uint8_t CharToSingleByte(char16_t c) noexcept {
  if (c < 256) return static_cast<std::uint8_t>(c);
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == c) return static_cast<std::uint8_t>(0x80 + i);
  }
  return '?';
}

}  // namespace

std::string RtcTextToSingleBytes(std::string_view utf8) {
  bool ascii = true;
  for (char ch : utf8) {
    if (static_cast<unsigned char>(ch) >= 0x80) { ascii = false; break; }
  }
  if (ascii) return std::string(utf8);
  const std::u16string wide = win::Utf8ToUtf16(utf8);
  std::string out;
  out.reserve(wide.size());
  for (char16_t c : wide) out += static_cast<char>(CharToSingleByte(c));
  return out;
}

std::string RtcLatin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

TRtcCrypt::TRtcCrypt() { Init(); }

TRtcCrypt::TRtcCrypt(std::string_view key_bytes) { SetKeyEx(key_bytes); }

void TRtcCrypt::SetKey(std::string_view utf8_text) {
  FCryptKey = RtcTextToSingleBytes(utf8_text);
  CInit = false;
  Init();
}

void TRtcCrypt::SetKeyEx(std::string_view key_bytes) {
  FCryptKey.assign(key_bytes.data(), key_bytes.size());
  CInit = false;
  Init();
}

void TRtcCrypt::SetKeyEx(std::span<const std::uint8_t> key_bytes) {
  SetKeyEx(std::string_view(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size()));
}

std::string TRtcCrypt::GetKey() const { return RtcLatin1ToUtf8(FCryptKey); }

void TRtcCrypt::Init() {
  if (CInit) return;
  FCryptCode = FCryptKey;
  CValue = 0;
  CLen = static_cast<std::int32_t>(FCryptCode.size());
  if (CLen == 0) return;
  std::uint32_t sum = 0;
  for (char ch : FCryptCode) sum += static_cast<unsigned char>(ch);
  CValue = Fold(sum);
  CErr = static_cast<std::int32_t>(CValue + static_cast<std::uint32_t>(CLen));
  CCode = CodeOf(CValue);
  if (CCode == 0) {
    CValue += static_cast<std::uint32_t>(CErr);
    CCode = CodeOf(CValue);
  }
  CPos = 0;
  CInit = true;
}

// Keys up to this length keep the running value below 2^22 before each fold
// (after a fold it is at most 0x1003F, plus the correction, which is at most
// 0x1FFFE + the key length; times 16 plus 0x1EF stays below 2^22). So it never
// reads as negative, and folding a value of at most 0xFFFF changes nothing:
// the fold can run unconditionally, without a data-dependent branch.
constexpr std::int32_t kBranchFreeKeyLimit = 65536;

// Both directions share one loop; `kDecrypt` only decides which of the two
// bytes (in or out) is the plain one that drives the state. The key index
// runs in a local and wraps by comparison, which keeps the per-byte chain
// down to the multiply, two adds, the fold and the code.
template <bool kDecrypt, bool kBranchFree>
static inline void RunCipher(std::uint8_t* data, std::size_t len, const std::uint8_t* key,
                             std::int32_t klen, std::int32_t& cpos, std::uint32_t& cvalue,
                             std::uint8_t& ccode, std::int32_t cerr) noexcept {
  std::uint32_t v = cvalue;
  std::uint8_t code = ccode;
  const auto err = static_cast<std::uint32_t>(cerr);
  const auto n = static_cast<std::size_t>(klen);
  std::size_t kp = cpos < klen ? static_cast<std::size_t>(cpos) : 0;  // next key index
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t in = data[i];
    std::uint32_t p;
    if constexpr (kDecrypt) {
      // The code is the low byte of v ^ (v >> 8); xoring the input into v
      // first lets both halves start at once.
      std::uint32_t vx = v ^ in;
#if defined(__GNUC__)
      // Keeps the compiler from re-chaining the two xors one after the other.
      __asm__("" : "+r"(vx));
#endif
      p = (vx ^ (v >> 8)) & 0xFFu;
      data[i] = static_cast<std::uint8_t>(p);
    } else {
      p = in;
      data[i] = static_cast<std::uint8_t>(in ^ code);
    }
    if constexpr (kDecrypt) {
      // v * (1 + lo) + hi + key, arranged so the adds overlap the multiply.
      const std::uint32_t base = v + (p & 0xF0u) + key[kp];
      v = base + v * (p & 0x0Fu);
    } else {
      // Here the plain byte is known ahead: only the multiply is on the chain.
      v = v * ((p & 0x0Fu) + 1u) + ((p & 0xF0u) + key[kp]);
    }
    kp = kp + 1 == n ? 0 : kp + 1;
    if constexpr (kBranchFree) {
      v = (v & 0xFFFFu) + (v >> 16);
    } else {
      v = Fold(v);
    }
    code = CodeOf(v);
    if (code == 0) [[unlikely]] {
      v += err;
      code = CodeOf(v);
    }
  }
  if (len > 0) cpos = kp == 0 ? klen : static_cast<std::int32_t>(kp);
  cvalue = v;
  ccode = code;
}

template <bool kDecrypt>
static void Run(std::uint8_t* data, std::size_t len, const std::string& key, std::int32_t klen,
                std::int32_t& cpos, std::uint32_t& cvalue, std::uint8_t& ccode, std::int32_t cerr) noexcept {
  const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
  if (klen <= kBranchFreeKeyLimit) {
    RunCipher<kDecrypt, true>(data, len, k, klen, cpos, cvalue, ccode, cerr);
  } else {
    RunCipher<kDecrypt, false>(data, len, k, klen, cpos, cvalue, ccode, cerr);
  }
}

void TRtcCrypt::CryptEx(std::uint8_t* data, std::size_t len) noexcept {
  CInit = false;
  if (CLen <= 0) return;
  Run<false>(data, len, FCryptCode, CLen, CPos, CValue, CCode, CErr);
}

void TRtcCrypt::DeCryptEx(std::uint8_t* data, std::size_t len) noexcept {
  CInit = false;
  if (CLen <= 0) return;
  Run<true>(data, len, FCryptCode, CLen, CPos, CValue, CCode, CErr);
}

void TRtcCrypt::CryptEx(std::string& data) noexcept {
  CryptEx(reinterpret_cast<std::uint8_t*>(data.data()), data.size());
}
void TRtcCrypt::DeCryptEx(std::string& data) noexcept {
  DeCryptEx(reinterpret_cast<std::uint8_t*>(data.data()), data.size());
}
void TRtcCrypt::CryptEx(std::vector<std::uint8_t>& data) noexcept {
  CryptEx(data.data(), data.size());
}
void TRtcCrypt::DeCryptEx(std::vector<std::uint8_t>& data) noexcept {
  DeCryptEx(data.data(), data.size());
}

void TRtcCrypt::Crypt(std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char16_t c : text) bytes += static_cast<char>(CharToSingleByte(c));
  CryptEx(bytes);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<unsigned char>(bytes[i]);
}

void TRtcCrypt::DeCrypt(std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char16_t c : text) bytes += static_cast<char>(CharToSingleByte(c));
  DeCryptEx(bytes);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<unsigned char>(bytes[i]);
}

}  // namespace twp::platform::rtc
