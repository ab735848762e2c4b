// Control keys that end every handshake body and every encrypted call, the
// scan that finds them at the end of a deciphered body, and the keys of the
// two long-lived ciphers a completed handshake gives.
//
// A control key is 9 to 13 ASCII digits "A B C D d5..dL": CD is the sender's
// counter (1..99, then 1 again), d5..dL are 5 to 9 random digits and AB is
// (14 - L) * 9 + 8 + the sum of the random digits. Receivers accept 9 to 14
// digits. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace twp::platform::rtc {

// Longest control key a receiver accepts, and the scan limit.
inline constexpr std::size_t kRtcMaxControlKeyDigits = 14;
inline constexpr std::size_t kRtcMinControlKeyDigits = 9;

// The counter after `counter`: 1..98 count up, 99 wraps to 1.
int RtcNextControlCounter(int counter) noexcept;

// A control key for `counter` (1..99) with the given random digits (5 to 9
// ASCII digits). REQUIRES both; used by tests and by the random form below.
std::string RtcMakeControlKey(int counter, std::string_view random_digits);
// A control key for `counter` with 5 to 9 fresh random digits.
std::string RtcMakeControlKey(int counter);

// True when `key` is 9 to 14 digits, its counter digits equal `counter` and
// its check digits match.
bool RtcCheckControlKey(std::string_view key, int counter) noexcept;

// The end of a deciphered body split at its control key.
struct TRtcTrailer {
  std::string_view content;  // what precedes the separator
  std::uint8_t separator = 0;  // the byte before the digits (0x0D or 0x00 when valid)
  std::string_view key;      // the digits
};

// Scans `plain` back from its end over at most 14 ASCII digits to the first
// other byte. Answers false when there is no such byte within reach (more
// than 14 digits, or digits only). Does not check the key or separator.
bool RtcSplitTrailer(std::string_view plain, TRtcTrailer& out) noexcept;

// For an answer: true when `plain` ends with `key`; `content` gets what
// precedes it and `compressed` whether the byte before it is 00.
bool RtcStripEchoedKey(std::string_view plain, std::string_view key,
                       std::string_view& content, bool& compressed) noexcept;

// Separators before the control key.
inline constexpr std::uint8_t kRtcPlainSeparator = 0x0D;
inline constexpr std::uint8_t kRtcCompressedSeparator = 0x00;

// Keys of the two long-lived ciphers of a session after the handshake:
// calls (client writes, server reads) are keyed ServerKey || ClientHello,
// answers (server writes, client reads) ClientKey || ServerHello.
std::string RtcCallCipherKey(std::string_view server_key, std::string_view client_hello);
std::string RtcAnswerCipherKey(std::string_view client_key, std::string_view server_hello);

// `n` random bytes (any value), for hellos and keys.
std::string RtcRandomBytes(std::size_t n);

}  // namespace twp::platform::rtc
