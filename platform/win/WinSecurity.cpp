#include "platform/win/WinSecurity.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/NativeFs.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFilesInternal.h"

namespace twp::platform::win {

namespace {

// ---- capabilities of the calling thread ----

struct CapSets {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
};

bool ReadCaps(CapSets& caps) {
  return ::syscall(SYS_capget, &caps.header, caps.data) == 0;
}

bool CapIn(const __user_cap_data_struct* data, int cap, bool effective) {
  const auto& d = data[cap / 32];
  const std::uint32_t bit = 1u << (cap % 32);
  return ((effective ? d.effective : d.permitted) & bit) != 0;
}

// The thread's file-system uid (setfsuid with an invalid id changes nothing
// and answers the current one).
uid_t ThreadFsUid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, -1)); }

// ---- the open file ----

// Maps `name` and opens what it names (a final link followed, beneath the
// sandbox) as an O_PATH descriptor; -1 with the last error set.
int OpenForSecurity(std::string_view name) {
  MappedName m;
  ParentAndLeaf pl;
  if (!MapAndOpenParent(name, m, pl)) return -1;
  const int fd = OpenNative(m.native, O_PATH, 0, true);
  if (fd < 0) SetLastError(WinErrorFromResolve(errno));
  return fd;
}

std::optional<std::string> StoredPart(int fd, const char* xattr) {
  auto text = GetXattrFd(fd, xattr);
  if (text && text->empty()) return std::nullopt;  // cleared: made from the inode again
  return text;
}

// ---- DACL and mode bits ----

DWORD MaskFromBits(mode_t rwx, bool owner) {
  if (owner && rwx == 7) return FILE_ALL_ACCESS;
  DWORD mask = 0;
  if (rwx & 4) mask |= FILE_GENERIC_READ;
  if (rwx & 2) mask |= FILE_GENERIC_WRITE;
  if (rwx & 1) mask |= FILE_GENERIC_EXECUTE;
  // The owner may always read and change the file's rights, and delete it
  // where the folder lets him.
  if (owner) mask |= READ_CONTROL | WRITE_DAC | WRITE_OWNER | DELETE;
  return mask;
}

Acl DaclFromMode(const NativeStat& st) {
  Acl acl;
  auto add = [&](const Sid& sid, mode_t rwx, bool owner) {
    const DWORD mask = MaskFromBits(rwx, owner);
    if (mask != 0) acl.aces.push_back(Ace{"A", 0, mask, "", "", sid, ""});
  };
  add(UnixUserSid(st.uid), (st.mode >> 6) & 7, true);
  add(UnixGroupSid(st.gid), (st.mode >> 3) & 7, false);
  add(EveryoneSid(), st.mode & 7, false);
  return acl;
}

// The rwx bits an ordered DACL grants to the holders of `sids` (first entry
// naming a right decides it, as Windows evaluates entries in order).
mode_t BitsFor(const Acl& acl, std::initializer_list<Sid> sids) {
  struct Bit {
    mode_t bit;
    DWORD rights;
  };
  static constexpr Bit kBits[] = {
      {4, FILE_READ_DATA | GENERIC_READ | GENERIC_ALL},
      {2, FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL},
      {1, FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL},
  };
  mode_t bits = 0;
  for (const Bit& b : kBits) {
    for (const Ace& ace : acl.aces) {
      if ((ace.type != "A" && ace.type != "D") || (ace.flags & INHERIT_ONLY_ACE)) continue;
      if (!(ace.mask & b.rights)) continue;
      bool applies = false;
      for (const Sid& s : sids) applies = applies || ace.sid == s;
      if (!applies) continue;
      if (ace.type == "A") bits |= b.bit;
      break;
    }
  }
  return bits;
}

// The mode a DACL asks for, when it names the file's own owner or group; a
// DACL in Windows' own terms leaves the mode alone.
std::optional<mode_t> ModeFromDacl(const Acl& acl, uid_t uid, gid_t gid) {
  const Sid owner = UnixUserSid(uid);
  const Sid group = UnixGroupSid(gid);
  if (acl.null_acl) return std::nullopt;
  bool names_unix = false;
  for (const Ace& ace : acl.aces) names_unix = names_unix || ace.sid == owner || ace.sid == group;
  if (!names_unix) return std::nullopt;
  const Sid everyone = EveryoneSid();
  return static_cast<mode_t>((BitsFor(acl, {owner, everyone}) << 6) |
                             (BitsFor(acl, {group, everyone}) << 3) | BitsFor(acl, {everyone}));
}

// Whether a refused attribute write of `size` bytes failed for the file
// system's limit on one attribute rather than for a full disk: E2BIG (and
// ERANGE) say so outright; ext4 answers ENOSPC for a value beyond its block
// while the disk still has room.
bool TooLargeForOneAttribute(int fd, int err, std::size_t size) {
  if (err == E2BIG || err == ERANGE) return true;
  if (err != ENOSPC) return false;
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return false;
  const unsigned long long room = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  return room > size + vfs.f_bsize;
}

bool StorePart(int fd, const char* xattr, const std::string& text) {
  if (SetXattrFd(fd, xattr, text)) return true;
  const int err = errno;
  if (err == ENOTSUP || err == EOPNOTSUPP) return FailWithError(ERROR_NOT_SUPPORTED);
  if (TooLargeForOneAttribute(fd, err, text.size())) return FailWithError(ERROR_EAS_DIDNT_FIT);
  return FailWithError(WinErrorFromErrno(err));
}

// One stored part as it was before a change: its text, or none when absent.
struct PriorPart {
  const char* xattr;
  std::optional<std::string> text;
};

// Reads what `xattr` holds now, so that a change can be undone. The owner of
// a file without read permission gets the read bit lent for the moment, as
// writing lends the write bit. False with the last error set when it cannot
// be read (nothing has changed then).
bool ReadPriorPart(int fd, const NativeStat& st, const char* xattr, PriorPart& out) {
  out.xattr = xattr;
  out.text = GetXattrFd(fd, xattr);
  if (out.text || errno == ENODATA) return true;
  if (errno == ENOTSUP || errno == EOPNOTSUPP) return FailWithError(ERROR_NOT_SUPPORTED);
  if (errno != EACCES || ThreadFsUid() != st.uid || (st.mode & S_IRUSR) || S_ISLNK(st.mode)) {
    return FailWithError(WinErrorFromErrno(errno));
  }
  const std::string path = ProcFdPath(fd);
  if (::chmod(path.c_str(), (st.mode & 07777) | S_IRUSR) != 0) return FailWithError(ERROR_ACCESS_DENIED);
  out.text = GetXattr(path, xattr, true);
  const int err = errno;
  ::chmod(path.c_str(), st.mode & 07777);
  if (out.text || err == ENODATA) return true;
  return FailWithError(WinErrorFromErrno(err));
}

// Puts a stored part back as it was. An absent part is removed; where only
// the lent write bit lets the caller change it, it is emptied instead, which
// reads the same (a part made from the inode).
void RestorePart(int fd, const PriorPart& prior) {
  if (prior.text) {
    SetXattrFd(fd, prior.xattr, *prior.text);
    return;
  }
  if (::fremovexattr(fd, prior.xattr) == 0 || errno == ENODATA) return;
  if (::removexattr(ProcFdPath(fd).c_str(), prior.xattr) == 0 || errno == ENODATA) return;
  SetXattrFd(fd, prior.xattr, "");
}

std::optional<Acl> ParseStoredAcl(const std::optional<std::string>& text, char part) {
  if (!text) return std::nullopt;
  SecurityDescriptor sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(std::string(1, part) + ":" + *text, sd)) {
    return std::nullopt;
  }
  return part == 'D' ? sd.dacl : sd.sacl;
}

std::optional<Sid> ParseStoredSid(const std::optional<std::string>& text) {
  Sid sid;
  if (!text || !ParseSidString(*text, sid)) return std::nullopt;
  return sid;
}

struct Privilege {
  const char* name;
  std::vector<int> caps;  // empty: every Linux process holds it
  bool granted = true;
};

const std::vector<Privilege>& PrivilegeTable() {
  static const std::vector<Privilege> table = {
      {"SeSecurityPrivilege", {CAP_FOWNER}},
      {"SeRestorePrivilege", {CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER}},
      {"SeBackupPrivilege", {CAP_DAC_READ_SEARCH}},
      {"SeIncreaseBasePriorityPrivilege", {CAP_SYS_NICE}},
      {"SeChangeNotifyPrivilege", {}},
      {"SeTakeOwnershipPrivilege", {CAP_CHOWN}},
      {"SeCreateGlobalPrivilege", {}},
      {"SeCreateSymbolicLinkPrivilege", {}},
      // Nothing in the service shuts the machine down: never granted.
      {"SeShutdownPrivilege", {}, false},
  };
  return table;
}

}  // namespace

bool ThreadHasCapability(int capability) {
  CapSets caps;
  return ReadCaps(caps) && CapIn(caps.data, capability, true);
}

bool AdjustTokenPrivilege(std::string_view privilege_name) {
  const Privilege* found = nullptr;
  for (const Privilege& p : PrivilegeTable()) {
    if (privilege_name == p.name) found = &p;
  }
  if (!found) return FailWithError(ERROR_NO_SUCH_PRIVILEGE);
  if (!found->granted) {
    SetLastError(ERROR_NOT_ALL_ASSIGNED);
    return true;
  }
  CapSets caps;
  if (!ReadCaps(caps)) return FailWithError(WinErrorFromErrno(errno));
  bool all = true;
  bool change = false;
  for (int cap : found->caps) {
    if (!CapIn(caps.data, cap, false)) {
      all = false;
      continue;
    }
    if (!CapIn(caps.data, cap, true)) {
      caps.data[cap / 32].effective |= 1u << (cap % 32);
      change = true;
    }
  }
  if (change && ::syscall(SYS_capset, &caps.header, caps.data) != 0) {
    return FailWithError(WinErrorFromErrno(errno));
  }
  SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return true;
}

bool GetFileSecurityW(std::string_view name, DWORD information, SecurityDescriptor& out) {
  if ((information & SACL_SECURITY_INFORMATION) && !ThreadHasCapability(CAP_FOWNER)) {
    return FailWithError(ERROR_PRIVILEGE_NOT_HELD);
  }
  UniqueFd fd(OpenForSecurity(name));
  if (!fd.Valid()) return false;
  NativeStat st;
  if (!StatAt(fd.Get(), "", true, st)) return FailWithError(WinErrorFromErrno(errno));
  SecurityDescriptor sd;
  if (information & OWNER_SECURITY_INFORMATION) {
    sd.owner = ParseStoredSid(StoredPart(fd.Get(), kXattrSecurityOwner)).value_or(UnixUserSid(st.uid));
  }
  if (information & GROUP_SECURITY_INFORMATION) {
    sd.group = ParseStoredSid(StoredPart(fd.Get(), kXattrSecurityGroup)).value_or(UnixGroupSid(st.gid));
  }
  if (information & DACL_SECURITY_INFORMATION) {
    sd.dacl = ParseStoredAcl(StoredPart(fd.Get(), kXattrSecurityDacl), 'D').value_or(DaclFromMode(st));
  }
  if (information & (SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) {
    sd.sacl = ParseStoredAcl(StoredPart(fd.Get(), kXattrSecuritySacl), 'S');
  }
  out = std::move(sd);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool SetFileSecurityW(std::string_view name, DWORD information, const SecurityDescriptor& sd) {
  const bool set_owner = information & OWNER_SECURITY_INFORMATION;
  const bool set_group = information & GROUP_SECURITY_INFORMATION;
  const bool set_dacl = information & DACL_SECURITY_INFORMATION;
  const bool set_sacl = information & SACL_SECURITY_INFORMATION;
  // The mandatory label alone needs no privilege: it is the SACL's ML entries.
  const bool set_label = (information & LABEL_SECURITY_INFORMATION) && !set_sacl;
  // Everything is checked before anything changes.
  if (set_owner && !sd.owner) return FailWithError(ERROR_INVALID_OWNER);
  if (set_group && !sd.group) return FailWithError(ERROR_INVALID_PRIMARY_GROUP);
  if ((set_dacl && !sd.dacl) || ((set_sacl || set_label) && !sd.sacl)) {
    return FailWithError(ERROR_INVALID_PARAMETER);
  }
  if (set_sacl && !ThreadHasCapability(CAP_FOWNER)) return FailWithError(ERROR_PRIVILEGE_NOT_HELD);
  UniqueFd fd(OpenForSecurity(name));
  if (!fd.Valid()) return false;
  NativeStat st;
  if (!StatAt(fd.Get(), "", true, st)) return FailWithError(WinErrorFromErrno(errno));
  if (ThreadFsUid() != st.uid && !ThreadHasCapability(CAP_FOWNER)) return FailWithError(ERROR_ACCESS_DENIED);

  // Every part is applied or none is. What is asked for is worked out first;
  // then the stored parts are written, each with its earlier text kept, and
  // only then the inode's owner, group and mode change, the stored parts
  // being the likely failure (an attribute too large for the file system).
  // Any failure puts back what was already changed.

  // An owner or group that is a Unix SID is the inode's own: chown it.
  const std::optional<std::uint32_t> unix_uid = set_owner ? UnixUserOf(*sd.owner) : std::nullopt;
  const std::optional<std::uint32_t> unix_gid = set_group ? UnixGroupOf(*sd.group) : std::nullopt;
  const uid_t uid = unix_uid.value_or(st.uid);
  const gid_t gid = unix_gid.value_or(st.gid);
  const bool owner_changes = uid != st.uid;
  const bool group_changes = gid != st.gid;

  // The stored parts to write, in order. A Unix owner or group lives in the
  // inode: its stored text is cleared.
  std::vector<std::pair<const char*, std::string>> parts;
  if (set_owner) parts.emplace_back(kXattrSecurityOwner, unix_uid ? "" : SidToString(*sd.owner));
  if (set_group) parts.emplace_back(kXattrSecurityGroup, unix_gid ? "" : SidToString(*sd.group));
  std::optional<mode_t> mode;
  if (set_dacl) {
    Acl dacl = *sd.dacl;
    if (information & PROTECTED_DACL_SECURITY_INFORMATION) dacl.is_protected = true;
    if (information & UNPROTECTED_DACL_SECURITY_INFORMATION) dacl.is_protected = false;
    // Only the rwx bits: a client never makes a file setuid, setgid or sticky.
    mode = ModeFromDacl(dacl, uid, gid);
    parts.emplace_back(kXattrSecurityDacl, AclToSddl(dacl));
  }
  if (set_sacl) {
    Acl sacl = *sd.sacl;
    if (information & PROTECTED_SACL_SECURITY_INFORMATION) sacl.is_protected = true;
    if (information & UNPROTECTED_SACL_SECURITY_INFORMATION) sacl.is_protected = false;
    parts.emplace_back(kXattrSecuritySacl, AclToSddl(sacl));
  } else if (set_label) {
    Acl sacl = ParseStoredAcl(StoredPart(fd.Get(), kXattrSecuritySacl), 'S').value_or(Acl{});
    std::erase_if(sacl.aces, [](const Ace& ace) { return ace.type == "ML"; });
    for (const Ace& ace : sd.sacl->aces) {
      if (ace.type == "ML") sacl.aces.push_back(ace);
    }
    parts.emplace_back(kXattrSecuritySacl, AclToSddl(sacl));
  }

  std::vector<PriorPart> priors(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!ReadPriorPart(fd.Get(), st, parts[i].first, priors[i])) return false;
  }
  // Undoes the first `written` stored parts, last first; keeps the last error.
  const auto restore_parts = [&](std::size_t written) {
    const DWORD error = GetLastError();
    while (written > 0) RestorePart(fd.Get(), priors[--written]);
    SetLastError(error);
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!StorePart(fd.Get(), parts[i].first, parts[i].second)) {
      restore_parts(i);
      return false;
    }
  }

  if (owner_changes || group_changes) {
    if (::fchownat(fd.Get(), "", owner_changes ? uid : static_cast<uid_t>(-1),
                   group_changes ? gid : static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
      const int err = errno;
      SetLastError(err != EPERM && err != EINVAL ? WinErrorFromErrno(err)
                   : owner_changes               ? ERROR_INVALID_OWNER
                                                 : ERROR_INVALID_PRIMARY_GROUP);
      restore_parts(parts.size());
      return false;
    }
  }
  if (mode && ::chmod(ProcFdPath(fd.Get()).c_str(), *mode) != 0) {
    SetLastError(WinErrorFromErrno(errno));
    if (owner_changes || group_changes) {
      // The old owner and group, and the mode bits that chown cleared.
      ::fchownat(fd.Get(), "", owner_changes ? st.uid : static_cast<uid_t>(-1),
                 group_changes ? st.gid : static_cast<gid_t>(-1), AT_EMPTY_PATH);
      ::chmod(ProcFdPath(fd.Get()).c_str(), st.mode & 07777);
    }
    restore_parts(parts.size());
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace twp::platform::win
