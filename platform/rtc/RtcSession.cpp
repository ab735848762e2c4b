/*
 * Builds a client session from its id, address and keep-alive time, hands out the locked view of
 * its values, and draws new ids.
 */
#include "platform/rtc/RtcSession.h"

#include <openssl/rand.h>

#include "platform/rtl/SysUtils.h"

namespace twp::platform::rtc {

TRtcSession::TRtcSession(std::string id, std::string peer_addr, std::string forwarded_for,
                         std::chrono::milliseconds keep_alive)
    : id_(std::move(id)),
      peer_addr_(std::move(peer_addr)),
      forwarded_for_(std::move(forwarded_for)),
      keep_alive_(keep_alive) {}

TRtcSession::~TRtcSession() = default;

TRtcSessionValues TRtcSession::LockValues() { return TRtcSessionValues(std::unique_lock(values_mutex_), &values_); }

std::string TRtcSession::NewID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw rtl::Exception("No random bytes for a session id");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id(32, '0');
  // Each byte gives two digits, high half first: 0xA7 becomes 'A' then '7', so 16 bytes fill all
  // 32 places.
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return id;
}

}  // namespace twp::platform::rtc
