/*
 * Checks that valid pointers come back unchanged and that null raises EOSError with the code set
 * just before.
 */
#include "foundation/WinCheck.h"

#include <gtest/gtest.h>

#include "platform/rtl/SysUtils.h"
#include "platform/win/WinError.h"

namespace twp {
namespace {

TEST(WinCheck, NullRaisesTheLastError) {
  int x = 0;
  EXPECT_EQ(CheckModuleHandle(&x), &x);
  EXPECT_EQ(CheckProcAddress(&x), &x);
  platform::win::SetLastError(126);
  try {
    CheckProcAddress(nullptr);
    FAIL() << "no exception";
  } catch (const platform::rtl::EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), 126u);
    // rfind with position 0 is a prefix test, so the system's text after the code may vary.
    EXPECT_EQ(e.Message().rfind("System Error.  Code: 126.\r\n", 0), 0u);
  }
  platform::win::SetLastError(2);
  EXPECT_THROW(CheckModuleHandle(nullptr), platform::rtl::EOSError);
}

}  // namespace
}  // namespace twp
