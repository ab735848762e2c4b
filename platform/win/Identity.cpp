#include "platform/win/Identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/win/WinError.h"

namespace twp::platform::win {

namespace {

std::vector<gid_t> ThreadGroups() {
  // getgroups() is a plain system call: it reports the calling thread's groups.
  for (;;) {
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return {};
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    if (got >= 0) {
      groups.resize(static_cast<std::size_t>(got));
      return groups;
    }
    if (errno != EINVAL) return {};  // EINVAL: the list grew meanwhile
  }
}

uid_t ThreadFsUid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t ThreadFsGid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

std::string UserName(uid_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  return found ? std::string(found->pw_name) : std::string();
}

std::vector<gid_t> Sorted(std::vector<gid_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

bool SameCredentials(const TIdentity& a, const TIdentity& b) {
  return a.uid == b.uid && a.gid == b.gid && Sorted(a.groups) == Sorted(b.groups);
}

// The thread's credentials without the name look-up (cheap; used on every switch).
TIdentity ThreadCredentials() {
  TIdentity id;
  id.uid = ThreadFsUid();
  id.gid = ThreadFsGid();
  id.groups = ThreadGroups();
  return id;
}

bool SetThreadGroups(const std::vector<gid_t>& groups) {
  // The raw system call changes this thread only; glibc's wrapper would
  // broadcast the change to every thread of the process.
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

bool ApplyCredentials(const TIdentity& current, const TIdentity& target) {
  errno = 0;  // setfsuid and setfsgid never set it; only setgroups does
  // Back to the process's own file-system uid first: always permitted, and it
  // gives the thread its file-system capabilities back for the steps below.
  ::setfsuid(::geteuid());
  if (Sorted(current.groups) != Sorted(target.groups) && !SetThreadGroups(target.groups)) return false;
  ::setfsgid(target.gid);
  if (ThreadFsGid() != target.gid) return false;
  ::setfsuid(target.uid);
  return ThreadFsUid() == target.uid;
}

[[noreturn]] void FatalIdentity(const char* what) {
  std::fprintf(stderr, "TidewellPerch: %s; the process stops to keep the identity sound\n", what);
  std::fflush(stderr);
  std::abort();
}

TIdentity CaptureProcessIdentity() {
  TIdentity id;
  id.uid = ::geteuid();
  id.gid = ::getegid();
  id.groups = ThreadGroups();
  id.name = UserName(id.uid);
  return id;
}

// Captured while the program loads, before any thread can impersonate.
[[maybe_unused]] const bool kServiceIdentityCaptured = (ServiceIdentity(), true);

}  // namespace

const TIdentity& ServiceIdentity() {
  static const TIdentity identity = CaptureProcessIdentity();
  return identity;
}

TIdentity CurrentThreadIdentity() {
  TIdentity id = ThreadCredentials();
  id.name = UserName(id.uid);
  return id;
}

bool IsThreadImpersonating() { return !SameCredentials(ThreadCredentials(), ServiceIdentity()); }

bool LookupIdentity(const std::string& name, TIdentity& out) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr) {
    SetLastError(ERROR_NONE_MAPPED);
    return false;
  }
  TIdentity id;
  id.uid = found->pw_uid;
  id.gid = found->pw_gid;
  id.name = found->pw_name;
  int count = 32;
  for (;;) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    int n = count;
    if (::getgrouplist(id.name.c_str(), id.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      id.groups = std::move(groups);
      break;
    }
    count = n > count ? n : count * 2;
  }
  out = std::move(id);
  return true;
}

bool LookupIdentity(uid_t uid, TIdentity& out) {
  const std::string name = UserName(uid);
  if (name.empty()) {
    SetLastError(ERROR_NONE_MAPPED);
    return false;
  }
  return LookupIdentity(name, out);
}

bool SwitchThreadIdentity(const TIdentity& id) {
  const TIdentity current = ThreadCredentials();
  if (SameCredentials(current, id)) return true;
  if (ApplyCredentials(current, id)) return true;
  const int err = errno;
  // Put the thread back exactly as it was; failing that, it must not go on.
  if (!ApplyCredentials(ThreadCredentials(), current)) FatalIdentity("a thread could not restore its identity");
  SetLastError(err == EPERM || err == 0 ? ERROR_PRIVILEGE_NOT_HELD : WinErrorFromErrno(err));
  return false;
}

void BeginServiceThread() {
  if (!SwitchThreadIdentity(ServiceIdentity())) FatalIdentity("a new thread could not take the service identity");
}

TImpersonation::TImpersonation(const TIdentity& id) : previous_(ThreadCredentials()) {
  active_ = SwitchThreadIdentity(id);
}

TImpersonation::~TImpersonation() {
  if (active_ && !SwitchThreadIdentity(previous_)) FatalIdentity("a thread could not revert its impersonation");
}

TServiceIdentityScope::TServiceIdentityScope() : previous_(ThreadCredentials()) {
  if (SameCredentials(previous_, ServiceIdentity())) return;
  if (!SwitchThreadIdentity(ServiceIdentity())) FatalIdentity("a thread could not take the service identity");
  switched_ = true;
}

TServiceIdentityScope::~TServiceIdentityScope() {
  if (switched_ && !SwitchThreadIdentity(previous_)) FatalIdentity("a thread could not return to its impersonation");
}

}  // namespace twp::platform::win
