/*
 * Builds and checks the digit keys that end bodies, cuts them off deciphered text, and joins and
 * draws key material. Making and checking share one check-digit formula, so a key made here passes
 * the check for the same counter. RtcSplitTrailer only finds the digits; separator and key are
 * left for its caller to check. No state is kept between calls.
 */
#include "platform/rtc/RtcControlKey.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "platform/rtl/SysUtils.h"

namespace twp::platform::rtc {

namespace {

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Each further digit takes 9 off the base and adds at most 9, so the result never passes 98 and
// fits two digits: five digits give 53 to 98, ten give 8 to 98.
int CheckDigits(std::size_t random_count, int digit_sum) noexcept {
  return (10 - static_cast<int>(random_count)) * 9 + 8 + digit_sum;
}

}  // namespace

int RtcNextControlCounter(int counter) noexcept { return counter >= 99 || counter < 0 ? 1 : counter + 1; }

std::string RtcMakeControlKey(int counter, std::string_view random_digits) {
  if (counter < 1 || counter > 99 || random_digits.size() < 5 || random_digits.size() > 9) {
    throw rtl::EArgumentException("Invalid control key parts");
  }
  int sum = 0;
  for (char c : random_digits) {
    if (!IsDigit(c)) throw rtl::EArgumentException("Invalid control key parts");
    sum += c - '0';
  }
  // Counter 7 with digits 12345: 5 * 9 + 8 + 15 = 68, so the key is 680712345.
  const int check = CheckDigits(random_digits.size(), sum);
  std::string key;
  key.reserve(4 + random_digits.size());
  key += static_cast<char>('0' + check / 10);
  key += static_cast<char>('0' + check % 10);
  key += static_cast<char>('0' + counter / 10);
  key += static_cast<char>('0' + counter % 10);
  key.append(random_digits);
  return key;
}

std::string RtcMakeControlKey(int counter) {
  const std::string noise = RtcRandomBytes(10);
  // The first byte picks a count of 5 to 9, the next ones give the digits, so index 9 is the last
  // one read.
  const std::size_t count = 5 + static_cast<unsigned char>(noise[0]) % 5;
  std::string digits;
  for (std::size_t i = 0; i < count; ++i) {
    digits += static_cast<char>('0' + static_cast<unsigned char>(noise[1 + i]) % 10);
  }
  return RtcMakeControlKey(counter, digits);
}

bool RtcCheckControlKey(std::string_view key, int counter) noexcept {
  if (key.size() < kRtcMinControlKeyDigits || key.size() > kRtcMaxControlKeyDigits) return false;
  for (char c : key) {
    if (!IsDigit(c)) return false;
  }
  if ((key[2] - '0') * 10 + (key[3] - '0') != counter) return false;
  int sum = 0;
  for (std::size_t i = 4; i < key.size(); ++i) sum += key[i] - '0';
  return (key[0] - '0') * 10 + (key[1] - '0') == CheckDigits(key.size() - 4, sum);
}

bool RtcSplitTrailer(std::string_view plain, TRtcTrailer& out) noexcept {
  std::size_t i = plain.size();
  std::size_t digits = 0;
  while (i > 0 && IsDigit(plain[i - 1])) {
    if (++digits > kRtcMaxControlKeyDigits) return false;
    --i;
  }
  // Nothing but digits: no separator byte is left to read at i - 1.
  if (i == 0) return false;
  out.content = plain.substr(0, i - 1);
  out.separator = static_cast<std::uint8_t>(plain[i - 1]);
  out.key = plain.substr(i);
  return true;
}

bool RtcStripEchoedKey(std::string_view plain, std::string_view key, std::string_view& content,
                       bool& compressed) noexcept {
  // A body equal to the key is refused too, so content keeps at least one byte and back() is
  // valid.
  if (key.empty() || plain.size() <= key.size()) return false;
  if (plain.substr(plain.size() - key.size()) != key) return false;
  content = plain.substr(0, plain.size() - key.size());
  compressed = content.back() == '\0';
  // Only a 00 is cut off; any other byte before the key stays in content.
  if (compressed) content.remove_suffix(1);
  return true;
}

std::string RtcCallCipherKey(std::string_view server_key, std::string_view client_hello) {
  std::string k;
  k.reserve(server_key.size() + client_hello.size());
  k.append(server_key).append(client_hello);
  return k;
}

std::string RtcAnswerCipherKey(std::string_view client_key, std::string_view server_hello) {
  std::string k;
  k.reserve(client_key.size() + server_hello.size());
  k.append(client_key).append(server_hello);
  return k;
}

std::string RtcRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // getrandom may give fewer bytes than asked, so each pass goes on behind those already there.
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace twp::platform::rtc
