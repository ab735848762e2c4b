/*
 * Maps two shares, only one of which has a folder, and compares the answer for each kind of name
 * with the expected error code.
 */
#include "platform/win/WinNet.h"

#include <gtest/gtest.h>

#include "platform/win/WinFsTestUtil.h"

namespace twp::platform::win {
namespace {

using testing::WinFsTest;

// Reachability comes from the share map and the share's folder alone.
TEST_F(WinFsTest, ANetworkResourceIsReachableWhenItsShareIsMappedAndThere) {
  MakeDir("pub/sub");
  // The folder "gone" is never created, which gives a share that is mapped but absent.
  ASSERT_TRUE(SetShareMap("nas\\pub=" + N("pub") + ";nas\\gone=" + N("gone")));
  struct Case {
    const char* name;
    DWORD expected;
    const char* why;
  };
  const Case cases[] = {
      {"\\\\nas\\pub", 0, "the share"},
      {"\\\\NAS\\Pub\\sub\\missing", 0, "a path below the share: the share answers"},
      {"\\\\nas\\gone", ERROR_BAD_NET_NAME, "mapped, but its folder is gone"},
      {"\\\\nas\\other", ERROR_BAD_NET_NAME, "a share the known server does not have"},
      {"\\\\192.0.2.1\\c$", ERROR_BAD_NETPATH, "any other host is unknown, never contacted"},
      {"\\\\nas", ERROR_BAD_NETPATH, "no share named"},
      {"T:\\pub", ERROR_INVALID_NAME, "no network name"},
  };
  for (const Case& c : cases) EXPECT_EQ(WNetGetResourceInformationW(c.name), c.expected) << c.why;
  // TearDown resets the drive map and the sandbox root but not the share map, so it is emptied
  // here before other tests run.
  SetShareMap("");
}

}  // namespace
}  // namespace twp::platform::win
