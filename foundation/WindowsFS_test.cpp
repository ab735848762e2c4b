#include "foundation/WindowsFS.h"

#include <gtest/gtest.h>

namespace twp {
namespace {

TEST(WindowsFSTest, FileAttrToStr) {
  struct Case {
    std::int64_t attrs;
    bool brackets, pad, unknown;
    const char* out;
    const char* why;
  };
  const Case cases[] = {
      {0x21, false, false, false, "RA", "letters of the set bits only"},
      {0x21, false, true, false, "R---A-------------", "padding shows every clear bit"},
      {0x40, true, false, true, "( (Unknown: 40))", "device has no letter"},
      {0x40, false, false, false, "", "unknown bits are silent unless asked"},
      {-5, false, false, false, "bad", "a negative value is invalid"},
      {-1, true, false, false, "(bad)", "invalid is bracketed too"},
      {0xFFFFFFFF, false, false, false, "bad", "the invalid word"},
      {0, true, true, true, "(none)", "the empty set"},
      {0x780, false, false, false, "NTPJ", "walk order runs column by column"},
      {0x5A0000 | 0x8000, false, false, false, "VXapu", "the newer cloud and integrity bits"},
      {0xAB0000040 | 0x4000, false, false, true, "E (Unknown: AB0000040)", "bits above 32 stay in the rest"},
      {0x8, false, false, true, " (Unknown: 8)", "volume label is unknown here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TWindowsFS::FileAttrToStr(c.attrs, "bad", "none", c.brackets, c.pad, c.unknown), c.out)
        << c.why;
  }
}

}  // namespace
}  // namespace twp
