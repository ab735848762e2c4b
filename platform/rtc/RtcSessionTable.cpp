/*
 * Keeps sessions in a map by id, with a count and a list of sessions not logged on for each client
 * address, and one such list overall. Open adds a session that is already in use; Release sets its
 * expiry, after which Lock or Share can hand it out until a removal drops it. Map, lists and
 * counts must agree whenever the mutex is free, so taking out a single session pairs an erase from
 * the map with Forget. The private helpers take no lock themselves.
 */
#include "platform/rtc/RtcSessionTable.h"

namespace twp::platform::rtc {

void TRtcSessionTable::SetLimits(const TRtcSessionLimits& limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

// Appends to both lists and keeps the two iterators, so Unlist can erase without a search. A
// session already listed keeps its place, so a repeated log-off neither duplicates it nor makes it
// newer.
void TRtcSessionTable::List(TRtcSession& session) {
  if (session.listed_) return;
  session.unlogged_pos_ = unlogged_.insert(unlogged_.end(), &session);
  auto& unlogged = addresses_[session.PeerAddr()].unlogged;
  session.address_unlogged_pos_ = unlogged.insert(unlogged.end(), &session);
  session.listed_ = true;
}

void TRtcSessionTable::Unlist(TRtcSession& session) {
  if (!session.listed_) return;
  unlogged_.erase(session.unlogged_pos_);
  addresses_[session.PeerAddr()].unlogged.erase(session.address_unlogged_pos_);
  session.listed_ = false;
}

void TRtcSessionTable::Forget(TRtcSession& session) {
  // Unlist comes first: when the count reaches 0 the address entry is erased, and with it the list
  // that address_unlogged_pos_ points into.
  Unlist(session);
  session.removed_ = true;
  const auto it = addresses_.find(session.PeerAddr());
  if (it != addresses_.end() && --it->second.count == 0) addresses_.erase(it);
}

// Closes the oldest session of the list that no request uses.
bool TRtcSessionTable::MakeRoom(std::list<TRtcSession*>& oldest_first, TRtcSessionOpenReport& report) {
  for (TRtcSession* candidate : oldest_first) {
    if (candidate->in_use_) continue;
    const auto it = sessions_.find(candidate->ID());
    // Takes ownership out of the map before the erase, so the session outlives its entry and can
    // go into the report.
    std::shared_ptr<TRtcSession> session = std::move(it->second);
    sessions_.erase(it);
    session->Close();
    Forget(*session);  // invalidates the list position of the candidate, not the list
    report.closed.push_back(std::move(session));
    // Stops here because the loop's position is gone. With a bound of 1 per address, Forget may
    // also have erased the address entry that owns this list.
    return true;
  }
  return false;
}

std::shared_ptr<TRtcSession> TRtcSessionTable::Open(std::string peer_addr, std::string forwarded_for,
                                                    std::chrono::milliseconds keep_alive,
                                                    TRtcSessionOpenReport* report) {
  TRtcSessionOpenReport ignored;
  TRtcSessionOpenReport& made_room = report != nullptr ? *report : ignored;
  for (;;) {
    // Made before the mutex is taken, so a failing random source throws with the table unchanged.
    auto session = std::make_shared<TRtcSession>(TRtcSession::NewID(), std::move(peer_addr),
                                                 std::move(forwarded_for), keep_alive);
    std::lock_guard lock(mutex_);
    // 128 random bits never repeat in practice; the check keeps the table sound anyway.
    if (sessions_.count(session->ID()) != 0) {
      // The arguments were moved into the rejected session, so they are copied back for the next
      // try.
      peer_addr = session->PeerAddr();
      forwarded_for = session->ForwardedFor();
      continue;
    }
    if (limits_.MaxPerAddress != 0) {
      const auto it = addresses_.find(session->PeerAddr());
      if (it != addresses_.end() && it->second.count >= limits_.MaxPerAddress) {
        made_room.address_bound = true;
        if (!MakeRoom(it->second.unlogged, made_room)) return nullptr;
      }
    }
    // Runs after the address check, which may already have lowered the total: with 5 of 5 sessions
    // open and one just closed, 4 is below the bound and no second session has to go.
    if (limits_.MaxSessions != 0 && sessions_.size() >= limits_.MaxSessions) {
      made_room.total_bound = true;
      if (!MakeRoom(unlogged_, made_room)) return nullptr;
    }
    // No expiry is set yet; being in use keeps the sweep away until Release sets one.
    session->in_use_ = true;
    ++addresses_[session->PeerAddr()].count;
    List(*session);
    sessions_.emplace(session->ID(), session);
    return session;
  }
}

// The answer points into the map, so it holds only while mutex_ is held; callers copy the
// shared_ptr before they unlock.
const std::shared_ptr<TRtcSession>* TRtcSessionTable::FindForClient(std::string_view id, std::string_view peer_addr,
                                                                  std::string_view forwarded_for) const {
  const auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return nullptr;
  // Bound to the address (and forwarding header) that opened it: a session id
  // seen by someone else is of no use from another machine.
  const TRtcSession& session = *it->second;
  if (session.PeerAddr() != peer_addr || session.ForwardedFor() != forwarded_for) return nullptr;
  return &it->second;
}

TRtcSessionLookup TRtcSessionTable::Lock(std::string_view id, std::string_view peer_addr,
                                         std::string_view forwarded_for, std::shared_ptr<TRtcSession>& out) {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<TRtcSession>* found = FindForClient(id, peer_addr, forwarded_for);
  if (found == nullptr) return TRtcSessionLookup::NotFound;
  TRtcSession& session = **found;
  // Checked before closing and expiry, so a session in use answers Locked even after Close().
  if (session.in_use_) return TRtcSessionLookup::Locked;
  if (session.isClosing() || session.expires_ <= Clock::now()) return TRtcSessionLookup::NotFound;
  session.in_use_ = true;
  out = *found;
  return TRtcSessionLookup::Found;
}

bool TRtcSessionTable::Release(const std::shared_ptr<TRtcSession>& session) {
  std::lock_guard lock(mutex_);
  session->in_use_ = false;
  // Of the removals, only RemoveAll takes sessions still in use. It has already answered them, so
  // false here avoids a second report.
  if (session->removed_) return false;
  if (session->isClosing()) {
    sessions_.erase(session->ID());
    Forget(*session);
    return true;
  }
  Renew(*session);
  return false;
}

TRtcSessionLookup TRtcSessionTable::Share(std::string_view id, std::string_view peer_addr,
                                          std::string_view forwarded_for, std::shared_ptr<TRtcSession>& out) {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<TRtcSession>* found = FindForClient(id, peer_addr, forwarded_for);
  if (found == nullptr) return TRtcSessionLookup::NotFound;
  TRtcSession& session = **found;
  if (session.isClosing()) return TRtcSessionLookup::NotFound;
  // A session in use cannot expire; its holder renews it when it lets go.
  if (!session.in_use_) {
    if (session.expires_ <= Clock::now()) return TRtcSessionLookup::NotFound;
    Renew(session);
  }
  out = *found;
  return TRtcSessionLookup::Found;
}

// The shorter life wins: a keep-alive of 600 s with a PreLogonLive of 50 ms gives 50 ms, while a
// PreLogonLive above the keep-alive changes nothing.
void TRtcSessionTable::Renew(TRtcSession& session) {
  auto live = session.KeepAlive();
  if (!session.LoggedOn() && limits_.PreLogonLive.count() > 0) live = std::min(live, limits_.PreLogonLive);
  session.expires_ = Clock::now() + live;
}

void TRtcSessionTable::SetLoggedOn(TRtcSession& session, bool logged_on) {
  std::lock_guard lock(mutex_);
  session.logged_on_.store(logged_on, std::memory_order_relaxed);
  // Listing a removed session would leave a raw pointer to an object the table no longer owns. The
  // expiry is not touched here; the new state counts from the next Renew.
  if (session.removed_) return;
  // A session that logs off queues as the newest without a user.
  if (logged_on) {
    Unlist(session);
  } else {
    List(session);
  }
}

std::vector<std::shared_ptr<TRtcSession>> TRtcSessionTable::RemoveExpired(Clock::time_point now) {
  std::vector<std::shared_ptr<TRtcSession>> removed;
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    TRtcSession& session = *it->second;
    if (!session.in_use_ && (session.isClosing() || session.expires_ <= now)) {
      Forget(session);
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
  // Sessions in use go too. The lists are cleared as a whole below, so listed_ is reset to keep a
  // later Unlist away from dead iterators.
  for (auto& [id, session] : sessions_) {
    session->removed_ = true;
    session->listed_ = false;
    removed.push_back(std::move(session));
  }
  sessions_.clear();
  addresses_.clear();
  unlogged_.clear();
  return removed;
}

// Checks neither closing nor expiry and renews nothing, so it can answer a session that Lock would
// refuse.
std::shared_ptr<TRtcSession> TRtcSessionTable::Find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<TRtcSession> TRtcSessionTable::Find(std::string_view id, std::string_view peer_addr,
                                                    std::string_view forwarded_for) const {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<TRtcSession>* found = FindForClient(id, peer_addr, forwarded_for);
  return found == nullptr ? nullptr : *found;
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
