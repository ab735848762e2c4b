// The HTTP server's table of open sessions: opens them, finds and locks one for
// a request (one request at a time per session), and removes those that were
// closed or left unused longer than their keep-alive time.
//
// The table can be bounded: sessions per client address and in total. At a
// bound, the oldest session without a logged-on user (not in use by a request)
// is closed to make room; when there is none, no session is opened. A session
// without a logged-on user may also get a shorter life than its keep-alive.
//
// Every method is thread-safe. Ids are compared exactly (case-sensitive), as the
// platform's peers expect. The table never runs events itself: the methods that
// remove sessions answer them, and the caller reports them.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/rtc/RtcSession.h"

namespace twp::platform::rtc {

enum class TRtcSessionLookup {
  Found,     // the session is now in use by the caller
  NotFound,  // unknown id, or bound to another client address
  Locked,    // the session is in use by another request
};

struct TRtcSessionLimits {
  std::size_t MaxSessions = 0;         // in all; 0: no bound
  std::size_t MaxPerAddress = 0;       // per client address (the peer, not a forwarding header); 0: none
  // Life after its last use of a session without a logged-on user; 0: its keep-alive.
  std::chrono::milliseconds PreLogonLive{0};
};

// What Open did to make room, for the caller to report.
struct TRtcSessionOpenReport {
  std::vector<std::shared_ptr<TRtcSession>> closed;  // sessions closed to make room
  bool address_bound = false;  // the address's bound was reached
  bool total_bound = false;    // the bound in all was reached
};

class TRtcSessionTable {
 public:
  using Clock = TRtcSession::Clock;

  TRtcSessionTable() = default;
  TRtcSessionTable(const TRtcSessionTable&) = delete;
  TRtcSessionTable& operator=(const TRtcSessionTable&) = delete;

  // REQUIRES: before sessions are opened.
  void SetLimits(const TRtcSessionLimits& limits);

  // Opens a session with a fresh id, bound to the given client address; it is in
  // use by the caller until Release(). At a bound the oldest session without a
  // logged-on user makes room (listed in `report`); nullptr when none can.
  std::shared_ptr<TRtcSession> Open(std::string peer_addr, std::string forwarded_for,
                                    std::chrono::milliseconds keep_alive, TRtcSessionOpenReport* report = nullptr);

  // Finds session `id` for a request from `peer_addr` with `forwarded_for` and
  // marks it in use. A session is found only when both equal the values it was
  // opened with. Sets `out` when Found.
  TRtcSessionLookup Lock(std::string_view id, std::string_view peer_addr, std::string_view forwarded_for,
                         std::shared_ptr<TRtcSession>& out);

  // Finds session `id` as Lock does, but leaves it free: a request that only
  // reads the session's values (a file channel transfer) runs beside the
  // request that holds it, never waiting for it. A session not in use has its
  // expiry renewed as a Lock and Release would. Sets `out` when Found; never
  // answers Locked.
  TRtcSessionLookup Share(std::string_view id, std::string_view peer_addr, std::string_view forwarded_for,
                          std::shared_ptr<TRtcSession>& out);

  // Ends the caller's use of a session it opened or locked. A session asked to
  // close is removed and answered true; otherwise its expiry becomes now plus its
  // keep-alive time (or the pre-logon life, when shorter and nobody is logged on).
  bool Release(const std::shared_ptr<TRtcSession>& session);

  // Records whether a user is logged on in `session`.
  void SetLoggedOn(TRtcSession& session, bool logged_on);

  // Removes and answers every session not in use whose expiry has passed at `now`,
  // or that was asked to close.
  std::vector<std::shared_ptr<TRtcSession>> RemoveExpired(Clock::time_point now);

  // Removes and answers every session (server shutting down).
  std::vector<std::shared_ptr<TRtcSession>> RemoveAll();

  // The session with this id, in use or not, without locking it; nullptr when none.
  std::shared_ptr<TRtcSession> Find(std::string_view id) const;
  // As Find, for the client at `peer_addr` with `forwarded_for`: nullptr
  // unless that client opened the session.
  std::shared_ptr<TRtcSession> Find(std::string_view id, std::string_view peer_addr,
                                    std::string_view forwarded_for) const;

  std::size_t Count() const;
  // Sessions a request holds right now.
  std::size_t InUseCount() const;

 private:
  struct Address {
    std::size_t count = 0;
    std::list<TRtcSession*> unlogged;  // oldest first
  };
  // REQUIRES: mutex_ held.
  // Session `id` when the client at `peer_addr` with `forwarded_for` opened it; nullptr otherwise.
  const std::shared_ptr<TRtcSession>* FindForClient(std::string_view id, std::string_view peer_addr,
                                                    std::string_view forwarded_for) const;
  void List(TRtcSession& session);
  void Unlist(TRtcSession& session);
  void Forget(TRtcSession& session);  // marks it removed and drops its address entry
  void Renew(TRtcSession& session);   // expiry: now plus its keep-alive (or the pre-logon life)
  bool MakeRoom(std::list<TRtcSession*>& oldest_first, TRtcSessionOpenReport& report);

  mutable std::mutex mutex_;
  TRtcSessionLimits limits_;
  std::unordered_map<std::string, std::shared_ptr<TRtcSession>> sessions_;  // guarded by mutex_
  std::unordered_map<std::string, Address> addresses_;                     // guarded by mutex_
  std::list<TRtcSession*> unlogged_;  // sessions without a logged-on user, oldest first; guarded by mutex_
};

}  // namespace twp::platform::rtc
