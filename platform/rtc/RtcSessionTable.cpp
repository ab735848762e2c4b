#include "platform/rtc/RtcSessionTable.h"

namespace twp::platform::rtc {

std::shared_ptr<TRtcSession> TRtcSessionTable::Open(std::string peer_addr, std::string forwarded_for,
                                                    std::chrono::milliseconds keep_alive) {
  for (;;) {
    auto session = std::make_shared<TRtcSession>(TRtcSession::NewID(), std::move(peer_addr),
                                                 std::move(forwarded_for), keep_alive);
    std::lock_guard lock(mutex_);
    // 128 random bits never repeat in practice; the check keeps the table sound anyway.
    if (sessions_.count(session->ID()) != 0) {
      peer_addr = session->PeerAddr();
      forwarded_for = session->ForwardedFor();
      continue;
    }
    session->in_use_ = true;
    sessions_.emplace(session->ID(), session);
    return session;
  }
}

TRtcSessionLookup TRtcSessionTable::Lock(std::string_view id, std::string_view peer_addr,
                                         std::string_view forwarded_for, std::shared_ptr<TRtcSession>& out) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return TRtcSessionLookup::NotFound;
  TRtcSession& session = *it->second;
  // Bound to the address (and forwarding header) that opened it: a session id
  // seen by someone else is of no use from another machine.
  if (session.PeerAddr() != peer_addr || session.ForwardedFor() != forwarded_for) {
    return TRtcSessionLookup::NotFound;
  }
  if (session.in_use_) return TRtcSessionLookup::Locked;
  if (session.isClosing() || session.expires_ <= Clock::now()) return TRtcSessionLookup::NotFound;
  session.in_use_ = true;
  out = it->second;
  return TRtcSessionLookup::Found;
}

bool TRtcSessionTable::Release(const std::shared_ptr<TRtcSession>& session) {
  std::lock_guard lock(mutex_);
  session->in_use_ = false;
  if (session->removed_) return false;
  if (session->isClosing()) {
    session->removed_ = true;
    sessions_.erase(session->ID());
    return true;
  }
  session->expires_ = Clock::now() + session->KeepAlive();
  return false;
}

std::vector<std::shared_ptr<TRtcSession>> TRtcSessionTable::RemoveExpired(Clock::time_point now) {
  std::vector<std::shared_ptr<TRtcSession>> removed;
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    TRtcSession& session = *it->second;
    if (!session.in_use_ && (session.isClosing() || session.expires_ <= now)) {
      session.removed_ = true;
      removed.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

std::vector<std::shared_ptr<TRtcSession>> TRtcSessionTable::RemoveAll() {
  std::vector<std::shared_ptr<TRtcSession>> removed;
  std::lock_guard lock(mutex_);
  removed.reserve(sessions_.size());
  for (auto& [id, session] : sessions_) {
    session->removed_ = true;
    removed.push_back(std::move(session));
  }
  sessions_.clear();
  return removed;
}

std::shared_ptr<TRtcSession> TRtcSessionTable::Find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second;
}

std::size_t TRtcSessionTable::Count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::size_t TRtcSessionTable::InUseCount() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, session] : sessions_) n += session->in_use_ ? 1 : 0;
  return n;
}

}  // namespace twp::platform::rtc
