#include "server/LogonThrottle.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace twp {

namespace {

// An address's failures and its block both date from its last failure at the
// latest, so past this it no longer matters.
constexpr TLogonThrottle::Clock::duration kForgetAfter = std::max(TLogonThrottle::kWindow, TLogonThrottle::kBlockTime);

// How many addresses that no longer matter one failure drops at most: more
// than it adds, so they never pile up, and few, so no failure waits long.
constexpr int kDropsPerFailure = 2;

}  // namespace

TLogonThrottle::TLogonThrottle() : now_([] { return Clock::now(); }) {
  // Growing the index would rehash every address under the lock.
  index_.reserve(kMaxAddresses);
}

void TLogonThrottle::SetClockForTesting(std::function<Clock::time_point()> now) {
  std::lock_guard<std::mutex> hold(mutex_);
  now_ = std::move(now);
}

std::size_t TLogonThrottle::SizeForTesting() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return index_.size();
}

TLogonThrottle::Clock::time_point TLogonThrottle::Now() const { return now_(); }

bool TLogonThrottle::Allowed(const std::string& address) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = index_.find(address);
  return it == index_.end() || Now() >= it->second->blocked_until;
}

bool TLogonThrottle::Failed(const std::string& address) {
  TAddresses dropped;  // freed after the lock is let go
  std::lock_guard<std::mutex> hold(mutex_);
  const Clock::time_point now = Now();
  auto found = index_.find(address);
  if (found == index_.end()) {
    MakeRoom(now, dropped);
    addresses_.emplace_back(address);
    found = index_.emplace(addresses_.back().text, std::prev(addresses_.end())).first;
  } else {
    // Its failure now is the latest of all.
    addresses_.splice(addresses_.end(), addresses_, found->second);
  }
  TAddress& entry = *found->second;

  // Forget the failures that left the window; with kMaxFailures kept, the
  // oldest goes too.
  int aged = 0;
  while (aged < entry.count && now - entry.failures[aged] >= kWindow) ++aged;
  if (entry.count - aged == kMaxFailures) ++aged;
  std::copy(entry.failures.begin() + aged, entry.failures.begin() + entry.count, entry.failures.begin());
  entry.count -= aged;
  entry.failures[entry.count++] = now;
  entry.last_failure = now;

  if (entry.count < kMaxFailures || now < entry.blocked_until) return false;
  entry.count = 0;
  entry.blocked_until = now + kBlockTime;
  return true;
}

void TLogonThrottle::Succeeded(const std::string& address) {
  TAddresses dropped;  // freed after the lock is let go
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = index_.find(address);
  if (it == index_.end()) return;
  dropped.splice(dropped.end(), addresses_, it->second);
  index_.erase(it);
}

void TLogonThrottle::MakeRoom(Clock::time_point now, TAddresses& dropped) {
  const auto drop_oldest = [&] {
    index_.erase(addresses_.front().text);
    dropped.splice(dropped.end(), addresses_, addresses_.begin());
  };
  for (int i = 0; i < kDropsPerFailure && !addresses_.empty(); ++i) {
    if (now - addresses_.front().last_failure < kForgetAfter) break;
    drop_oldest();
  }
  if (index_.size() >= kMaxAddresses) drop_oldest();
}

}  // namespace twp
