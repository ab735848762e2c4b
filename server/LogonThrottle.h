// TLogonThrottle: makes guessing passwords not pay. It counts the failed
// logons of each client address; once an address has failed `kMaxFailures`
// times within `kWindow`, its further logons are refused at once, without
// checking any password, until `kBlockTime` has passed. A successful logon
// clears the address's count.
//
// The table is bounded: entries whose failures have all aged out are dropped,
// and past `kMaxAddresses` the least recently failed address goes first.
//
// Thread-safety: every method may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace twp {

class TLogonThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kBlockTime{60};
  static constexpr std::size_t kMaxAddresses = 100000;

  TLogonThrottle();

  // Whether a logon from `address` may be checked now.
  bool Allowed(const std::string& address);
  // Counts a failed logon; answers true when this failure starts a block.
  bool Failed(const std::string& address);
  // Clears the address's count after a successful logon.
  void Succeeded(const std::string& address);

  // Replaces the clock (tests).
  void SetClockForTesting(std::function<Clock::time_point()> now);

 private:
  struct TEntry {
    std::deque<Clock::time_point> failures;  // within kWindow, oldest first
    Clock::time_point blocked_until{};
    Clock::time_point last_failure{};
  };

  Clock::time_point Now() const;
  void Forget(TEntry& entry, Clock::time_point now) const;
  // REQUIRES: mutex_ held.
  void MakeRoom(Clock::time_point now);

  std::function<Clock::time_point()> now_;  // set before use
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TEntry> entries_;  // guarded by mutex_
};

}  // namespace twp
