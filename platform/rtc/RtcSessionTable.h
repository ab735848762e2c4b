// The HTTP server's table of open sessions: opens them, finds and locks one for
// a request (one request at a time per session), and removes those that were
// closed or left unused longer than their keep-alive time.
//
// Every method is thread-safe. Ids are compared exactly (case-sensitive), as the
// platform's peers expect. The table never runs events itself: the methods that
// remove sessions answer them, and the caller reports them.
#pragma once

#include <chrono>
#include <cstddef>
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

class TRtcSessionTable {
 public:
  using Clock = TRtcSession::Clock;

  TRtcSessionTable() = default;
  TRtcSessionTable(const TRtcSessionTable&) = delete;
  TRtcSessionTable& operator=(const TRtcSessionTable&) = delete;

  // Opens a session with a fresh id, bound to the given client address; it is in
  // use by the caller until Release().
  std::shared_ptr<TRtcSession> Open(std::string peer_addr, std::string forwarded_for,
                                    std::chrono::milliseconds keep_alive);

  // Finds session `id` for a request from `peer_addr` with `forwarded_for` and
  // marks it in use. A session is found only when both equal the values it was
  // opened with. Sets `out` when Found.
  TRtcSessionLookup Lock(std::string_view id, std::string_view peer_addr, std::string_view forwarded_for,
                         std::shared_ptr<TRtcSession>& out);

  // Ends the caller's use of a session it opened or locked. A session asked to
  // close is removed and answered true; otherwise its expiry becomes now plus its
  // keep-alive time.
  bool Release(const std::shared_ptr<TRtcSession>& session);

  // Removes and answers every session not in use whose expiry has passed at `now`,
  // or that was asked to close.
  std::vector<std::shared_ptr<TRtcSession>> RemoveExpired(Clock::time_point now);

  // Removes and answers every session (server shutting down).
  std::vector<std::shared_ptr<TRtcSession>> RemoveAll();

  // The session with this id, in use or not, without locking it; nullptr when none.
  std::shared_ptr<TRtcSession> Find(std::string_view id) const;

  std::size_t Count() const;
  // Sessions a request holds right now.
  std::size_t InUseCount() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<TRtcSession>> sessions_;  // guarded by mutex_
};

}  // namespace twp::platform::rtc
