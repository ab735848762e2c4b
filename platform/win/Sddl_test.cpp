/*
 * Checks SDDL parsing and formatting mainly through text: a string is parsed into a descriptor,
 * written back and compared with the expected spelling. Refused texts go to the parser directly,
 * because there the last error and the untouched output matter too. The remaining tests cover the
 * choice of parts by information bits and the mapping between Unix ids and SIDs.
 */
#include "platform/win/Sddl.h"

#include <gtest/gtest.h>

#include "platform/win/WinError.h"

namespace twp::platform::win {
namespace {

// LABEL_SECURITY_INFORMATION is not needed here: the SACL bit already brings the mandatory-label
// entries along with the audit ones.
constexpr DWORD kAllParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                            DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;

// A refused text comes back as "error " and the code, for example "error 1336", so a comparison
// with the expected SDDL fails and shows the reason. The last error must be read straight after
// the failed parse.
std::string RoundTrip(const std::string& text, DWORD parts = kAllParts) {
  SecurityDescriptor sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, sd)) {
    return "error " + std::to_string(GetLastError());
  }
  return ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, parts);
}

TEST(Sddl, TextsAsWindowsWritesThemComeBackUnchanged) {
  // Each text is both input and expected output, so a new one must already be in the form the
  // formatter writes. 0x1200a9 stays hex because it is FR | FX (0x120089 | 0x1200A0), which no
  // single alias spells. "D:" is a present but empty list and must stay distinct from
  // NO_ACCESS_CONTROL.
  const char* kTexts[] = {
      // A fresh folder on a system drive.
      "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
      // A user's file with inherited entries and domain SIDs.
      "O:S-1-5-21-1004336348-1177238915-682003330-1001G:S-1-5-21-1004336348-1177238915-682003330-513"
      "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)",
      // Creator owner, generic rights, deny entries.
      "D:(D;;FW;;;AN)(A;OICIIO;GA;;;CO)(A;;0x1301bf;;;AU)(A;CIIO;GR;;;BU)",
      "D:PARAI(A;;FA;;;SY)",
      "D:NO_ACCESS_CONTROL",
      "D:",
      "S:AI(AU;SAFA;FA;;;WD)(ML;;NW;;;LW)",
      "D:(OA;;RP;4c164200-20c0-11d0-a768-00aa006e0529;bf967aba-0de6-11d0-a285-00aa003049e2;S-1-5-32-560)",
      "D:(XA;;FX;;;WD;(@User.Title == \"PM\" && (@User.Division == \"Finance\")))",
      "O:S-1-22-1-1000G:S-1-22-2-1000D:(A;;FA;;;S-1-22-1-1000)(A;;FR;;;WD)",
  };
  for (const char* t : kTexts) EXPECT_EQ(RoundTrip(t), t);
}

TEST(Sddl, EquivalentSpellingsComeBackInWindowsForm) {
  // Masks are compared by value, not spelling: FR | FW is 0x120089 | 0x120116 = 0x12019f, and
  // decimal 2032127 is 0x1F01FF, hence FA.
  struct Case {
    const char* in;
    const char* out;
    const char* why;
  } const kCases[] = {
      {"D:(A;;0x1F01FF;;;S-1-5-32-544)", "D:(A;;FA;;;BA)", "whole-mask alias and SID alias"},
      {"D:(A;;FRFW;;;WD)", "D:(A;;0x12019f;;;WD)", "no alias spells the union: lower-case hex"},
      {"D:(A;;RCWD;;;WD)", "D:(A;;RCWD;;;WD)", "single-bit aliases in Windows' order"},
      {"D:(A;;WDRC;;;WD)", "D:(A;;RCWD;;;WD)", "single-bit aliases re-ordered"},
      {"D:(A;CIOI;2032127;;;WD)", "D:(A;OICI;FA;;;WD)", "decimal mask, flags re-ordered"},
      {"  O:S-1-0x5-18  ", "O:SY", "hex authority, blanks around the text"},
      {"S:(ML;;0x1;;;LW)", "S:(ML;;NW;;;LW)", "label rights"},
      {"G:BUO:BA", "O:BAG:BU", "parts in any order, written O G D S"},
  };
  for (const Case& c : kCases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.why;
}

TEST(Sddl, MalformedTextsAreRefusedWithTheirCode) {
  // The code depends on the kind of fault: XX is no SID at all, while DA is a known domain alias
  // that cannot be mapped here. Entry types belong to one list, so AU fails in a DACL and A in a
  // SACL. 0x1ffffffff needs 33 bits and does not fit a mask.
  struct Case {
    const char* text;
    DWORD code;
  } const kCases[] = {
      {"O:XX", ERROR_INVALID_SID},
      {"O:S-1-5-", ERROR_INVALID_SID},
      {"O:S-1-5-x", ERROR_INVALID_SID},
      {"O:S-2-5-18", ERROR_INVALID_SID},
      {"O:", ERROR_INVALID_SID},
      {"O:DA", ERROR_NONE_MAPPED},
      {"D:(A;;FA;;;BA", ERROR_INVALID_ACL},
      {"D:(A;;QQ;;;BA)", ERROR_INVALID_ACL},
      {"D:(Q;;FA;;;BA)", ERROR_INVALID_ACL},
      {"D:(AU;;FA;;;BA)", ERROR_INVALID_ACL},
      {"S:(A;;FA;;;BA)", ERROR_INVALID_ACL},
      {"D:(A;XX;FA;;;BA)", ERROR_INVALID_ACL},
      {"D:(A;;FA;;BA)", ERROR_INVALID_ACL},
      {"D:(A;;FA;;;BA;extra)", ERROR_INVALID_ACL},
      {"D:(A;;FA;4c164200-20c0-11d0-a768-00aa006e0529;;BA)", ERROR_INVALID_ACL},
      {"D:(OA;;RP;not-a-guid;;BA)", ERROR_INVALID_ACL},
      {"D:(A;;0x1ffffffff;;;BA)", ERROR_INVALID_ACL},
      {"D:(XA;;FX;;;WD;(unbalanced)", ERROR_INVALID_ACL},
      {"D:Q(A;;FA;;;BA)", ERROR_INVALID_ACL},
      {"D:NO_ACCESS_CONTROL(A;;FA;;;BA)", ERROR_INVALID_ACL},
      {"D:(A;;FA;;;BA)junk", ERROR_INVALID_ACL},
      {"X:BA", ERROR_INVALID_PARAMETER},
      {"O:BAO:SY", ERROR_INVALID_PARAMETER},
      {"garbage", ERROR_INVALID_PARAMETER},
  };
  // Every entry is well formed, so only the total size can cause the refusal: 3000 entries of 36
  // binary bytes make 108000, above 64 KB.
  std::string huge = "D:";
  for (int i = 0; i < 3000; ++i) huge += "(A;;FA;;;S-1-5-21-1-2-3-" + std::to_string(i) + ")";
  for (const Case& c : kCases) {
    SecurityDescriptor sd;
    // A preset owner makes a cleared output visible as well as a half-filled one; an empty
    // descriptor would hide the clearing.
    sd.owner = EveryoneSid();
    const SecurityDescriptor before = sd;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, sd)) << c.text;
    EXPECT_EQ(GetLastError(), c.code) << c.text;
    EXPECT_EQ(sd, before) << "a failed parse leaves the output alone: " << c.text;
  }
  SecurityDescriptor sd;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(huge, sd)) << "above 64 KB";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ACL);
}

TEST(Sddl, InformationBitsSelectTheParts) {
  const std::string text = "O:BAG:SYD:(A;;FA;;;WD)S:(AU;FA;FA;;;WD)(ML;;NW;;;HI)";
  EXPECT_EQ(RoundTrip(text, DACL_SECURITY_INFORMATION), "D:(A;;FA;;;WD)");
  EXPECT_EQ(RoundTrip(text, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION), "O:BAG:SY");
  EXPECT_EQ(RoundTrip(text, LABEL_SECURITY_INFORMATION), "S:(ML;;NW;;;HI)")
      << "the label alone does not show the audit entries";
  // The missing DACL gives no text at all, not "D:", which would mean an empty list.
  EXPECT_EQ(RoundTrip("O:BA", DACL_SECURITY_INFORMATION), "") << "absent parts are left out";
}

TEST(Sddl, UnixSidsNameUsersAndGroups) {
  EXPECT_EQ(SidToString(UnixUserSid(1000)), "S-1-22-1-1000");
  EXPECT_EQ(SidToString(UnixGroupSid(27)), "S-1-22-2-27");
  EXPECT_EQ(UnixUserOf(UnixUserSid(42)), 42u);
  // The same number as a group must not pass for a user: only the first sub-authority, 1 or 2,
  // tells them apart.
  EXPECT_EQ(UnixUserOf(UnixGroupSid(42)), std::nullopt);
  EXPECT_EQ(UnixGroupOf(EveryoneSid()), std::nullopt);
}

}  // namespace
}  // namespace twp::platform::win
