/*
 * Checks that the message joins the program path, the item and the text with colons and spaces.
 */
#include "foundation/InitErr.h"

#include <gtest/gtest.h>

#include "platform/win/ServiceApp.h"

namespace twp {
namespace {

TEST(InitErr, TextNamesTheProgramTheItemAndTheMessage) {
  EXPECT_EQ(InitErrorText("FilenameUtils", "no extension list"),
            platform::win::ProgramPath() + ": FilenameUtils: no extension list");
}

}  // namespace
}  // namespace twp
