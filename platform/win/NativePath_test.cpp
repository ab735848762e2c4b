/*
 * Runs one table of path and folder pairs through NativePathBelow and IsNativePathUnder, so that
 * the remainder and the yes-or-no answer are held to the same expectation. The rows cover
 * whole-component matching, the root folder, stray slashes, and empty or relative input.
 */
#include "platform/win/NativePath.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace twp::platform::win {
namespace {

struct BelowCase {
  const char* path;
  const char* folder;
  // An empty string differs from nullopt: it says that the path is the folder itself.
  std::optional<std::string> below;  // nullopt: not under the folder
  const char* why;
};

TEST(NativePathTest, TellsWhetherAPathLiesUnderAFolder) {
  const BelowCase cases[] = {
      {"/srv/a", "/srv/a", "", "the folder itself"},
      {"/srv/a/x", "/srv/a", "x", "a child"},
      {"/srv/a/x/y", "/srv/a", "x/y", "a grandchild"},
      {"/srv/ab", "/srv/a", std::nullopt, "a sibling that only begins the same"},
      {"/srv/ab/x", "/srv/a", std::nullopt, "below such a sibling"},
      {"/srv", "/srv/a", std::nullopt, "the parent"},
      {"/other/a", "/srv/a", std::nullopt, "elsewhere"},
      {"/SRV/A/x", "/srv/a", std::nullopt, "another case is another folder"},
      {"/", "/", "", "the root itself"},
      {"/x", "/", "x", "a child of the root"},
      {"/x/y", "/", "x/y", "deeper below the root"},
      {"/", "/srv", std::nullopt, "the root lies under no other folder"},
      {"/srv/a/", "/srv/a", "", "the folder with a trailing slash"},
      {"/srv/a/x/", "/srv/a", "x/", "a child with a trailing slash keeps it"},
      {"/srv/a/x", "/srv/a/", "x", "a folder's trailing slash is ignored"},
      {"/srv/a", "/srv/a//", "", "so are several"},
      {"/srv/ab", "/srv/a/", std::nullopt, "a sibling stays one with the folder's slash"},
      {"/x", "//", "x", "the root spelt with two slashes"},
      {"/srv/a//x", "/srv/a", "/x", "a doubled slash below is the caller's to normalise"},
      {"", "/srv/a", std::nullopt, "an empty path"},
      {"", "/", std::nullopt, "an empty path, not even under the root"},
      {"/srv/a", "", std::nullopt, "an empty folder holds nothing"},
      {"srv/a/x", "srv/a", std::nullopt, "relative names are no native paths"},
      {"x", "/", std::nullopt, "a relative name is not under the root"},
  };
  // The expectations do not stop the loop, so one failing row still lets the later ones run; `why`
  // names the row in the output.
  for (const auto& c : cases) {
    // The answer is a view into c.path, which stays valid because the table holds string literals.
    const std::optional<std::string_view> below = NativePathBelow(c.path, c.folder);
    EXPECT_EQ(below.has_value(), c.below.has_value()) << c.why;
    EXPECT_EQ(IsNativePathUnder(c.path, c.folder), c.below.has_value()) << c.why;
    // Both must hold a value before they are dereferenced, since a mismatch above does not end the
    // iteration.
    if (below && c.below) {
      EXPECT_EQ(std::string(*below), *c.below) << c.why;
    }
  }
}

}  // namespace
}  // namespace twp::platform::win
