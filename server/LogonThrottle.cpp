#include "server/LogonThrottle.h"

#include <algorithm>

namespace twp {

TLogonThrottle::TLogonThrottle() : now_([] { return Clock::now(); }) {}

void TLogonThrottle::SetClockForTesting(std::function<Clock::time_point()> now) {
  std::lock_guard<std::mutex> hold(mutex_);
  now_ = std::move(now);
}

TLogonThrottle::Clock::time_point TLogonThrottle::Now() const { return now_(); }

void TLogonThrottle::Forget(TEntry& entry, Clock::time_point now) const {
  while (!entry.failures.empty() && now - entry.failures.front() >= kWindow) entry.failures.pop_front();
}

bool TLogonThrottle::Allowed(const std::string& address) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = entries_.find(address);
  return it == entries_.end() || Now() >= it->second.blocked_until;
}

bool TLogonThrottle::Failed(const std::string& address) {
  std::lock_guard<std::mutex> hold(mutex_);
  const Clock::time_point now = Now();
  if (entries_.find(address) == entries_.end()) MakeRoom(now);
  TEntry& entry = entries_[address];
  Forget(entry, now);
  entry.failures.push_back(now);
  entry.last_failure = now;
  if (static_cast<int>(entry.failures.size()) < kMaxFailures || now < entry.blocked_until) return false;
  entry.failures.clear();
  entry.blocked_until = now + kBlockTime;
  return true;
}

void TLogonThrottle::Succeeded(const std::string& address) {
  std::lock_guard<std::mutex> hold(mutex_);
  entries_.erase(address);
}

void TLogonThrottle::MakeRoom(Clock::time_point now) {
  if (entries_.size() < kMaxAddresses) return;
  // First whatever no longer matters: no recent failure and no block.
  for (auto it = entries_.begin(); it != entries_.end();) {
    Forget(it->second, now);
    if (it->second.failures.empty() && now >= it->second.blocked_until) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() < kMaxAddresses) return;
  const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.last_failure < b.second.last_failure;
  });
  entries_.erase(oldest);
}

}  // namespace twp
