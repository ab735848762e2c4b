#include "platform/win/WinError.h"

#include <gtest/gtest.h>

namespace twp::platform::win {
namespace {

// Log lines carry a code's text with the code, so an administrator can act on
// them without a table of Windows codes.
TEST(WinErrorTest, ErrorCodeTextGivesTheMessageAndTheCode) {
  EXPECT_EQ(ErrorCodeText(ERROR_ACCESS_DENIED), "Access is denied (5)");
  EXPECT_EQ(ErrorCodeText(112), SysErrorMessage(112) + " (112)");
  EXPECT_FALSE(SysErrorMessage(112).empty());
  EXPECT_EQ(ErrorCodeText(4'000'000'000u), "error 4000000000");
}

}  // namespace
}  // namespace twp::platform::win
