// Per-thread file-system identity: the stand-in for Windows logon tokens and
// thread impersonation.
//
// An identity is a user (uid), a primary group (gid), the supplementary groups
// and the user's name. Switching changes the calling thread only: the file-system
// uid and gid (setfsuid, setfsgid) and the supplementary groups through the raw
// setgroups system call (glibc's setgroups() wrapper changes every thread of the
// process, which would let one client's identity leak into another's requests).
// The process's effective uid never changes, so a thread can always switch back.
//
// The service identity is the identity the process runs as; it is captured when
// the program loads, before any thread impersonates. Linux copies the creating
// thread's credentials into a new thread, so a thread started by an
// impersonating thread would run as that user: every thread body we start calls
// BeginServiceThread() first. Work done for a caller on a background thread
// captures CurrentThreadIdentity() when the work is created and runs under a
// TImpersonation of it.
//
// Thread-safety: every function acts on the calling thread only and may be
// called from any thread. The guards belong to the thread that made them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace twp::platform::win {

struct TIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  std::string name;           // user name; may be empty for a bare uid
};

// The identity the process runs as (effective uid and gid, the process's
// supplementary groups, the user's name).
const TIdentity& ServiceIdentity();

// The calling thread's file-system identity now (name looked up from the uid).
TIdentity CurrentThreadIdentity();

// True when the calling thread's file-system identity is not the service's.
bool IsThreadImpersonating();

// Looks a user up by name or by uid: primary group and every group the user
// belongs to. False with the last error 1332 (no mapping) when there is none.
bool LookupIdentity(const std::string& name, TIdentity& out);
bool LookupIdentity(uid_t uid, TIdentity& out);

// Switches the calling thread to `id`. On failure the thread keeps its previous
// identity and the answer is False with the last error set (1314 when the
// process lacks the privilege).
bool SwitchThreadIdentity(const TIdentity& id);

// Sets the calling thread to the service identity. Call first in every thread
// body we start; a failure ends the process (the thread must never run as a
// user it inherited).
void BeginServiceThread();

// Runs the calling thread as `id` for the guard's life and then restores the
// identity the thread had before, always. When the switch fails, Active() is
// False, the thread is unchanged and the last error tells why. A restore that
// fails ends the process: a thread that cannot shed a user's identity must not
// serve anybody else.
class TImpersonation {
 public:
  explicit TImpersonation(const TIdentity& id);
  ~TImpersonation();
  TImpersonation(const TImpersonation&) = delete;
  TImpersonation& operator=(const TImpersonation&) = delete;

  // True while the thread runs as the identity given.
  bool Active() const noexcept { return active_; }

 private:
  TIdentity previous_;  // the thread's identity before the switch
  bool active_ = false;
};

// Runs a scope as the service identity, even when the calling thread
// impersonates a user, and restores the thread's identity at scope exit.
// Settings and registry I/O run inside one. Nesting is allowed.
class TServiceIdentityScope {
 public:
  TServiceIdentityScope();
  ~TServiceIdentityScope();
  TServiceIdentityScope(const TServiceIdentityScope&) = delete;
  TServiceIdentityScope& operator=(const TServiceIdentityScope&) = delete;

 private:
  TIdentity previous_;
  bool switched_ = false;  // false when the thread already ran as the service
};

}  // namespace twp::platform::win
