#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/win/WinFiles.h"
#include "platform/win/WinFsTestUtil.h"

namespace twp::platform::win {
namespace {

using testing::WinFsTest;

constexpr DWORD kLinkFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

class WinFilesLinksTest : public WinFsTest {
 protected:
  FileHandle OpenLink(const std::string& rel, DWORD access = 0) {
    return CreateFileW(W(rel), access, FILE_SHARE_READ, OPEN_EXISTING, kLinkFlags);
  }
  std::string NativeTarget(const std::string& rel) const {
    char buf[4096] = {};
    return ::readlink(N(rel).c_str(), buf, sizeof(buf) - 1) > 0 ? buf : "";
  }
  bool IsDir(const std::string& rel) const {
    struct stat st {};
    return ::lstat(N(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
};

TEST_F(WinFilesLinksTest, RelativeTargetsResolveFromTheFolderReallyHoldingTheLink) {
  // T:\via leads to T:\a\b, where the link "../x" means T:\a\x: the kernel
  // resolves a relative target from the link's real folder, not from the
  // name it was reached by.
  MakeDir("a/b");
  MakeDir("a/x");
  MakeLink("via", N("a/b"));
  MakeLink("a/b/rel", "../x");
  FileHandle h = OpenLink("via/rel");
  ASSERT_TRUE(h);
  std::string target, absolute;
  bool relative = false;
  ASSERT_TRUE(GetSymbolicLinkTargetByHandle(h, &target, &relative, &absolute)) << GetLastError();
  EXPECT_EQ(target, R"(..\x)");
  EXPECT_TRUE(relative);
  EXPECT_EQ(absolute, R"(T:\a\x)");

  FileHandle dir = OpenLink("a");
  EXPECT_FALSE(GetSymbolicLinkTargetByHandle(dir, &target, &relative, &absolute));
  EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);
}

TEST_F(WinFilesLinksTest, JunctionsReplaceTheirFolderInOneStep) {
  MakeDir("one");
  MakeDir("two");
  MakeDir("j");
  FileHandle h = OpenLink("j", GENERIC_WRITE);
  ASSERT_TRUE(h);
  ASSERT_TRUE(SetJunctionPoint(h, R"(T:\one)")) << GetLastError();
  EXPECT_EQ(NativeTarget("j"), N("one"));
  EXPECT_FALSE(SetJunctionPoint(h, R"(T:\two)")) << "the handle's folder is gone";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  FileHandle link = OpenLink("j", GENERIC_WRITE);
  ASSERT_TRUE(SetJunctionPoint(link, R"(T:\two)")) << "a link gets the new target";
  EXPECT_EQ(NativeTarget("j"), N("two"));
  FileHandle again = OpenLink("j", GENERIC_WRITE);
  ASSERT_TRUE(DeleteJunctionPoint(again));
  EXPECT_TRUE(IsDir("j"));
  EXPECT_TRUE(IsDir("two"));

  // Nothing is left behind beside the entries.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    ++entries;
    EXPECT_NE(e.path().filename().string().rfind(".twp-", 0), 0u) << e.path();
  }
  EXPECT_EQ(entries, 3u);
}

TEST_F(WinFilesLinksTest, JunctionsUnderTheSandbox) {
  MakeDir("outside");
  MakeDir("box");
  MakeLink("box/esc", N("outside"));
  ASSERT_TRUE(SetSandboxRoot(N("box")));
  // A link out of the sandbox can be read and turned back into a folder;
  // what it leads to is never touched.
  FileHandle esc = OpenLink("box/esc", GENERIC_WRITE);
  ASSERT_TRUE(esc);
  std::string target;
  bool relative = true;
  ASSERT_TRUE(GetSymbolicLinkTargetByHandle(esc, &target, &relative, nullptr));
  EXPECT_EQ(target, R"(T:\outside)");
  ASSERT_TRUE(DeleteJunctionPoint(esc));
  EXPECT_TRUE(IsDir("box/esc"));
  EXPECT_TRUE(IsDir("outside"));
}

}  // namespace
}  // namespace twp::platform::win
