// TLogonThrottle: makes guessing passwords not pay. It counts the failed
// logons of each client address; once an address has failed `kMaxFailures`
// times within `kWindow`, its further logons are refused at once, without
// checking any password, until `kBlockTime` has passed. A successful logon
// clears the address's count.
//
// The table is bounded at `kMaxAddresses`, and its upkeep costs the same
// whatever it holds: the addresses are kept in the order of their last
// failure. An address whose last failure is older than both `kWindow` and
// `kBlockTime` no longer matters (its failures have aged out and any block has
// passed); such addresses are dropped from the old end as failures come. When
// the table is full, the address that failed least recently goes first, so
// one whose failures have aged out always goes before one that is still
// blocked or has recent failures.
//
// Thread-safety: every method may be called from any thread at once; each
// holds the lock only for a few look-ups and links.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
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

  // How many addresses the table holds (tests).
  std::size_t SizeForTesting() const;
  // Replaces the clock (tests). REQUIRES: the clock never goes back.
  void SetClockForTesting(std::function<Clock::time_point()> now);

 private:
  struct TAddress {
    explicit TAddress(const std::string& text) : text(text) {}
    const std::string text;
    // The failures within kWindow, oldest first; `failures[0, count)` hold them.
    std::array<Clock::time_point, kMaxFailures> failures{};
    int count = 0;
    Clock::time_point blocked_until{};
    Clock::time_point last_failure{};
  };
  using TAddresses = std::list<TAddress>;

  // REQUIRES: mutex_ held.
  Clock::time_point Now() const;
  // Moves the addresses that no longer matter at the old end (a few at a
  // time) and, when the table is full, the least recently failed one, to
  // `dropped`, so that they are freed once the lock is let go.
  // REQUIRES: mutex_ held.
  void MakeRoom(Clock::time_point now, TAddresses& dropped);

  std::function<Clock::time_point()> now_;  // guarded by mutex_; set before use
  mutable std::mutex mutex_;
  // Every address counted, by the time of its last failure, oldest first.
  TAddresses addresses_;  // guarded by mutex_
  // Each entry of addresses_ by its text (the keys view into addresses_).
  std::unordered_map<std::string_view, TAddresses::iterator> index_;  // guarded by mutex_
};

}  // namespace twp
