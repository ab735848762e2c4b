// Security descriptors and their SDDL text (revision 1): the stand-in for the
// Windows descriptor structures and for
// ConvertStringSecurityDescriptorToSecurityDescriptorW /
// ConvertSecurityDescriptorToStringSecurityDescriptorW.
//
// A SecurityDescriptor is a plain value: an optional owner, group, DACL and
// SACL. Parsing validates the whole text before it answers, so a caller never
// acts on half of a malformed text. Formatting writes what Windows writes:
// two-letter aliases for well-known SIDs and rights, "0x" and lower-case hex
// for masks that no alias spells, flags in Windows' order.
//
// Thread safety: pure functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/WinFileTypes.h"
#include "platform/win/WinTypes.h"

namespace twp::platform::win {

// SECURITY_INFORMATION bits.
inline constexpr DWORD OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr DWORD GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x4;
inline constexpr DWORD SACL_SECURITY_INFORMATION = 0x8;
inline constexpr DWORD LABEL_SECURITY_INFORMATION = 0x10;
inline constexpr DWORD UNPROTECTED_SACL_SECURITY_INFORMATION = 0x10000000;
inline constexpr DWORD UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr DWORD PROTECTED_SACL_SECURITY_INFORMATION = 0x40000000;
inline constexpr DWORD PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

// Access masks of whole-file rights (the SDDL aliases FA, FR, FW, FX).
inline constexpr DWORD FILE_ALL_ACCESS = 0x1F01FF;
inline constexpr DWORD FILE_GENERIC_READ = 0x120089;
inline constexpr DWORD FILE_GENERIC_WRITE = 0x120116;
inline constexpr DWORD FILE_GENERIC_EXECUTE = 0x1200A0;

// ACE flags.
inline constexpr std::uint8_t OBJECT_INHERIT_ACE = 0x01;
inline constexpr std::uint8_t CONTAINER_INHERIT_ACE = 0x02;
inline constexpr std::uint8_t NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr std::uint8_t INHERIT_ONLY_ACE = 0x08;
inline constexpr std::uint8_t INHERITED_ACE = 0x10;
inline constexpr std::uint8_t SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
inline constexpr std::uint8_t FAILED_ACCESS_ACE_FLAG = 0x80;

// A security identifier: revision 1, a 48-bit authority and up to 15
// sub-authorities.
struct Sid {
  std::uint64_t authority = 0;
  std::vector<std::uint32_t> sub;
  bool operator==(const Sid&) const = default;
};

// Parses "S-1-5-32-544" (authority in decimal or 0x hex). False when malformed.
bool ParseSidString(std::string_view text, Sid& out);
// "S-1-5-32-544".
std::string SidToString(const Sid& sid);
// S-1-22-1-<uid> and S-1-22-2-<gid>: how Unix users and groups are named as SIDs.
Sid UnixUserSid(std::uint32_t uid);
Sid UnixGroupSid(std::uint32_t gid);
// The uid or gid of such a SID; nullopt for any other SID.
std::optional<std::uint32_t> UnixUserOf(const Sid& sid);
std::optional<std::uint32_t> UnixGroupOf(const Sid& sid);
// S-1-1-0 (Everyone).
Sid EveryoneSid();

// One access-control entry. `type` is its SDDL type text ("A", "D", "AU",
// "OA", "ML", "XA", ...). `object_guid`, `inherit_guid` and `extra` (the
// condition or attribute of callback and resource-attribute entries) are kept
// as written, after validation.
struct Ace {
  std::string type;
  std::uint8_t flags = 0;
  DWORD mask = 0;
  std::string object_guid;
  std::string inherit_guid;
  Sid sid;
  std::string extra;
  bool operator==(const Ace&) const = default;
};

// An access-control list with its SDDL flags. `null_acl` is "NO_ACCESS_CONTROL"
// (a DACL that grants everything).
struct Acl {
  bool is_protected = false;        // "P"
  bool auto_inherit_req = false;    // "AR"
  bool auto_inherited = false;      // "AI"
  bool null_acl = false;
  std::vector<Ace> aces;
  bool operator==(const Acl&) const = default;
};

// The parts of a descriptor; a missing part was not given.
struct SecurityDescriptor {
  std::optional<Sid> owner;
  std::optional<Sid> group;
  std::optional<Acl> dacl;
  std::optional<Acl> sacl;
  bool operator==(const SecurityDescriptor&) const = default;
};

// ConvertStringSecurityDescriptorToSecurityDescriptorW (revision 1): parses
// the whole text. False with the last error set when anything is malformed:
// 1337 for a bad SID, 1332 for an alias this machine cannot map (the domain
// ones), 1336 for a bad ACL or entry, 87 for anything else; `out` is then
// unchanged.
bool ConvertStringSecurityDescriptorToSecurityDescriptorW(std::string_view text,
                                                         SecurityDescriptor& out);

// ConvertSecurityDescriptorToStringSecurityDescriptorW (revision 1): the text
// of the parts that `information` selects and the descriptor holds, in the
// order O: G: D: S:. LABEL_SECURITY_INFORMATION without SACL gives only the
// mandatory-label entries of the SACL.
std::string ConvertSecurityDescriptorToStringSecurityDescriptorW(const SecurityDescriptor& sd,
                                                                 DWORD information);

// The SDDL text of one SID (alias when one exists) and of one ACL after its
// "D:" or "S:" (flags and entries).
std::string SidToSddl(const Sid& sid);
std::string AclToSddl(const Acl& acl);

// The length in bytes that the descriptor takes in Windows' self-relative form.
DWORD SelfRelativeLength(const SecurityDescriptor& sd);

}  // namespace twp::platform::win
