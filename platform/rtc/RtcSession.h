// A client session of the HTTP server: an id the client names in its requests, a
// record of named values that the handlers keep for the client ("user", "token",
// ...), the client address it is bound to, and its life time.
//
// Thread-safety: ID(), PeerAddr(), ForwardedFor() and KeepAlive() never change.
// The values are read and changed only through LockValues(), which holds the
// session's value lock for as long as the returned guard lives (keep it short;
// another thread, such as a file channel, may be waiting). Close() may be called
// from any thread. Sessions are shared (std::shared_ptr): an owner may keep one
// after it has closed; its values stay readable, but no request finds it again.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rtc/RtcValue.h"

namespace twp::platform::rtc {

class TRtcServerCryptState;
class TRtcSessionTable;
class TRtcServerModule;

// A guard that holds a session's value lock and gives access to its record.
class TRtcSessionValues {
 public:
  TRtcRecord& operator*() const { return *record_; }
  TRtcRecord* operator->() const { return record_; }

 private:
  friend class TRtcSession;
  TRtcSessionValues(std::unique_lock<std::mutex> lock, TRtcRecord* record)
      : lock_(std::move(lock)), record_(record) {}
  std::unique_lock<std::mutex> lock_;
  TRtcRecord* record_;
};

class TRtcSession {
 public:
  using Clock = std::chrono::steady_clock;

  // A new session with a fresh id; `peer_addr` and `forwarded_for` (may be empty)
  // are the client address it is bound to; it lives `keep_alive` after its last use.
  TRtcSession(std::string id, std::string peer_addr, std::string forwarded_for,
              std::chrono::milliseconds keep_alive);
  ~TRtcSession();
  TRtcSession(const TRtcSession&) = delete;
  TRtcSession& operator=(const TRtcSession&) = delete;

  // 32 upper-case hexadecimal characters.
  const std::string& ID() const { return id_; }
  // The client address that opened the session.
  const std::string& PeerAddr() const { return peer_addr_; }
  // The X-Forwarded-For value of the request that opened it, empty when none.
  const std::string& ForwardedFor() const { return forwarded_for_; }
  std::chrono::milliseconds KeepAlive() const { return keep_alive_; }

  // Locks the session's values and gives access to them until the guard is dropped.
  TRtcSessionValues LockValues();

  // Asks for the session to close: at the end of the request that uses it, or
  // at the next expiry sweep when no request does.
  void Close() { closing_.store(true, std::memory_order_relaxed); }
  bool isClosing() const { return closing_.load(std::memory_order_relaxed); }

  // Whether a user is logged on in this session (set through the table, which
  // treats sessions without one differently: shorter life, closed first).
  bool LoggedOn() const { return logged_on_.load(std::memory_order_relaxed); }
  // Whether the session's encryption handshake is complete, so its calls can
  // be deciphered (set by the remote-function module).
  bool Secured() const { return secured_.load(std::memory_order_relaxed); }

  // Makes a session id: 128 bits from the cryptographic random source, printed as
  // 32 upper-case hexadecimal characters. Raises Exception when no random bytes
  // can be had.
  static std::string NewID();

 private:
  friend class TRtcSessionTable;
  friend class TRtcServerModule;

  const std::string id_;
  const std::string peer_addr_;
  const std::string forwarded_for_;
  const std::chrono::milliseconds keep_alive_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> logged_on_{false};  // changed under the owning table's mutex
  std::atomic<bool> secured_{false};

  std::mutex values_mutex_;
  TRtcRecord values_;  // guarded by values_mutex_

  // Encryption state of the remote-function module, null when none; touched only
  // by the request that holds the session in use.
  std::shared_ptr<TRtcServerCryptState> crypt_;

  // Guarded by the owning table's mutex.
  bool in_use_ = false;
  bool removed_ = false;
  Clock::time_point expires_{};
  // Places in the table's lists of sessions without a logged-on user (oldest
  // first), valid while listed_.
  bool listed_ = false;
  std::list<TRtcSession*>::iterator unlogged_pos_;
  std::list<TRtcSession*>::iterator address_unlogged_pos_;
};

}  // namespace twp::platform::rtc
