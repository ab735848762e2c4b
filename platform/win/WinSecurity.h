// File security and privileges on Linux: the stand-ins for GetFileSecurityW,
// SetFileSecurityW and AdjustTokenPrivileges.
//
// A file's security descriptor is kept per part (owner, group, DACL, SACL) in
// user extended attributes, as SDDL text. A part never set is made from the
// inode: owner S-1-22-1-<uid>, group S-1-22-2-<gid>, a DACL from the mode bits
// (owner, group, Everyone), no SACL. Setting an owner or group that is a Unix
// SID changes the inode's owner or group (with the rights chown needs);
// setting a DACL that names the file's own owner or group SID also sets the
// rwx mode bits it grants, never setuid, setgid or sticky bits. Only the
// file's owner, or a thread holding CAP_FOWNER, may set security; reading or
// writing the SACL needs CAP_FOWNER (the stand-in for SeSecurityPrivilege),
// while the mandatory label alone (LABEL_SECURITY_INFORMATION, the SACL's ML
// entries) needs no privilege.
//
// Privileges are Linux capabilities of the calling thread (the token of the
// process is the thread that enables them at start, whose capabilities every
// later thread inherits).
//
// Thread safety: every function may be called from any thread; the file calls
// run with the calling thread's file-system identity.
#pragma once

#include <string_view>

#include "platform/win/Sddl.h"
#include "platform/win/WinTypes.h"

namespace twp::platform::win {

// The extended attributes that hold the parts a client set.
inline constexpr const char* kXattrSecurityOwner = "user.twp.sd.owner";
inline constexpr const char* kXattrSecurityGroup = "user.twp.sd.group";
inline constexpr const char* kXattrSecurityDacl = "user.twp.sd.dacl";
inline constexpr const char* kXattrSecuritySacl = "user.twp.sd.sacl";

// GetFileSecurityW: the parts of `name`'s descriptor that `information`
// selects (a final link is followed). False with the last error set: 2 or 3
// for a missing file, 1314 for the SACL without the privilege.
bool GetFileSecurityW(std::string_view name, DWORD information, SecurityDescriptor& out);

// SetFileSecurityW: sets the parts `information` selects from `sd`, all of
// them or, on any failure, none: what was already changed is put back. A
// selected part missing from `sd` gives 1307 (owner), 1308 (group) or 87
// (ACLs). 5 when the caller is neither the owner nor holds CAP_FOWNER; 1314
// for the SACL without the privilege; 1307 or 1308 when chown refuses; 50 on
// a file system without user extended attributes; 275 (the extended
// attributes did not fit) when a part is larger than the file system keeps in
// one attribute.
bool SetFileSecurityW(std::string_view name, DWORD information, const SecurityDescriptor& sd);

// Enables the capabilities that stand for a Windows privilege (by its name,
// "SeBackupPrivilege") in the calling thread's effective set. Last error 0 on
// success, 1300 when the thread may not hold them (the shutdown privilege is
// never granted), 1313 for an unknown name. Answers whether the call itself
// ran (true also for 1300, as AdjustTokenPrivileges does).
bool AdjustTokenPrivilege(std::string_view privilege_name);

// True when the calling thread holds the capability (CAP_* number) in its
// effective set.
bool ThreadHasCapability(int capability);

}  // namespace twp::platform::win
