#include "foundation/FileAttrs.h"

#include <gtest/gtest.h>

namespace twp {
namespace {

TEST(FileAttrsTest, WinAttrsToAttrs) {
  struct Case { DWORD in; std::int64_t out; const char* why; };
  const Case cases[] = {
      {0x80, 0, "normal alone is the empty set"},
      {0x81, 0x1, "normal beside another bit is dropped"},
      {0x8, 0, "the volume-label bit is unknown to clients"},
      {0xFFFFFFFF, -1, "a failed read stays a failure"},
      {0x410, 0x410, "a junction keeps its reparse bit in the attribute set"},
      {0x17F77, 0x17F77, "every known bit passes"},
      {0x8000 | 0x20000 | 0x400000 | 0x21, 0x21, "integrity, no-scrub and recall bits are dropped"},
      {0x40, 0x40, "device is kept"},
      {0x0, 0, "no bit at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(WinAttrsToAttrs(c.in), c.out) << c.why;
}

TEST(FileAttrsTest, AttrsToWinAttrs) {
  struct Case { std::int64_t in; DWORD out; const char* why; };
  const Case cases[] = {
      {0, 0x80, "the empty set is normal"},
      {-1, 0xFFFFFFFF, "unknown passes as the invalid word"},
      {0x8, 0x80, "no known bit left gives normal"},
      {0x20000, 0x80, "the listing's reparse marker is not an attribute"},
      {0x80, 0x80, "normal alone stays normal"},
      {0x81, 0x1, "normal beside read-only is dropped"},
      {0x22, 0x22, "hidden and archive pass"},
      {0x100000021, 0x21, "bits above 32 are dropped"},
  };
  for (const Case& c : cases) EXPECT_EQ(AttrsToWinAttrs(c.in), c.out) << c.why;
}

TEST(FileAttrsTest, WinAttrsToListAttrs) {
  struct Case { DWORD in; std::int64_t out; const char* why; };
  const Case cases[] = {
      {0x410, 0x20010, "a junction folder shows the listing reparse marker"},
      {0x2020, 0x20, "not-indexed is not shown in listings"},
      {0xFFFFFFFF, -1, "a failed read stays a failure"},
      {0x80, 0, "normal is not shown"},
      {0x1240, 0, "device, sparse and offline are not shown"},
      {0x14937, 0x14937, "every listing bit passes"},
      {0x20000, 0, "a native 0x20000 bit is not the reparse marker"},
  };
  for (const Case& c : cases) EXPECT_EQ(WinAttrsToListAttrs(c.in), c.out) << c.why;
}

TEST(FileAttrsTest, SystemMessageDropsLineBreakAndFullStop) {
  EXPECT_EQ(SystemMessage(5), "Access is denied");
  EXPECT_EQ(SystemMessage(2), "The system cannot find the file specified");
}

}  // namespace
}  // namespace twp
