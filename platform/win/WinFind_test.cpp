/*
 * Checks the find calls against real files in a temporary folder that the base fixture maps as
 * drive T:. SetUp fills d with ordinary names, links and names that have no Windows form; Names
 * collects a whole search, and Listed picks one entry out of the listing of d.
 * ExpectListingAgreesWithLookUps compares that listing with GetFileAttributesExW, so the tests
 * that store attributes or times call it again after changing them. Errors are read with
 * GetLastError directly after the failing call, before another call can replace them. Changing a
 * file's owner and the thread's identity needs root.
 */
#include "platform/win/WinFind.h"

#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win/NativeFs.h"
#include "platform/win/WinFileAttr.h"
#include "platform/win/WinFileTime.h"
#include "platform/win/WinFsTestUtil.h"

namespace twp::platform::win {
namespace {

using testing::WinFsTest;

class WinFindTest : public WinFsTest {
 protected:
  void SetUp() override {
    WinFsTest::SetUp();
    MakeDir("d/sub");
    MakeFile("d/a.txt", "12345");
    MakeFile("d/b.TXT");
    MakeFile("d/noext");
    MakeFile("d/c.tar.gz");
    MakeFile("d/\xC3\xA9t\xC3\xA9.txt");  // été.txt
    // lnk leads to a file of 5 bytes and dang leads nowhere. Both must be listed, since a search
    // reports links and not their targets.
    MakeLink("d/lnk", N("d/a.txt"));
    MakeLink("d/dang", N("d/missing"));
    MakeFile("d/x:y");      // cannot be written in Windows form
    MakeFile("d/back\\slash");
    // 0xFF never occurs in valid UTF-8, so this name has no Unicode form and must stay out of
    // listings, like the two before it.
    MakeFile("d/bad\xFF");
  }

  // Every name a search gives, in any order; empty with the error when none.
  std::multiset<std::string> Names(const std::string& pattern, DWORD flags = 0, DWORD* error = nullptr) {
    // A multiset keeps duplicates, so a name that one search gives twice fails the comparison.
    std::multiset<std::string> names;
    WIN32_FIND_DATAW fd;
    FindHandle h = FindFirstFileExW(pattern, &fd, flags);
    if (!h) {
      if (error) *error = GetLastError();
      return names;
    }
    // The opening call has already filled fd with the first entry, so it is stored before the
    // first step.
    do {
      names.insert(fd.cFileName);
    } while (FindNextFileW(h, &fd));
    // The loop ends on a real failure too; only this code tells a finished search from a broken
    // one.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    if (error) *error = 0;
    return names;
  }

  // The entry `name` of the listing of d.
  WIN32_FIND_DATAW Listed(const std::string& name) {
    WIN32_FIND_DATAW fd;
    FindHandle h = FindFirstFileW(W("d/*"), &fd);
    EXPECT_TRUE(h);
    // EXPECT_TRUE does not stop the function, so h is tested again here to keep a failed search
    // from being stepped.
    while (h && fd.cFileName != name) {
      if (!FindNextFileW(h, &fd)) {
        // A fatal assertion needs a void function. This one records the failure and returns the
        // last entry it saw.
        ADD_FAILURE() << name << " is not listed";
        break;
      }
    }
    return fd;
  }
  DWORD ListedAttributes(const std::string& name) { return Listed(name).dwFileAttributes; }
  std::uint64_t ListedCreation(const std::string& name) { return FileTimeToUInt64(Listed(name).ftCreationTime); }

  // Every entry of the listing of d agrees with the look-up of its name.
  void ExpectListingAgreesWithLookUps() {
    WIN32_FIND_DATAW fd;
    FindHandle h = FindFirstFileW(W("d/*"), &fd);
    // A fatal assertion leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(h);
    do {
      // In a do-while loop, continue jumps to the condition, so the search still moves on past the
      // dots.
      if (fd.cFileName == "." || fd.cFileName == "..") continue;
      WIN32_FILE_ATTRIBUTE_DATA data;
      ASSERT_TRUE(GetFileAttributesExW(W("d/" + fd.cFileName), &data)) << fd.cFileName;
      EXPECT_EQ(data.dwFileAttributes, fd.dwFileAttributes) << fd.cFileName;
      EXPECT_EQ(FileTimeToUInt64(data.ftLastWriteTime), FileTimeToUInt64(fd.ftLastWriteTime)) << fd.cFileName;
      EXPECT_EQ(FileTimeToUInt64(data.ftCreationTime), FileTimeToUInt64(fd.ftCreationTime)) << fd.cFileName;
      EXPECT_EQ(data.nFileSizeLow, fd.nFileSizeLow) << fd.cFileName;
    } while (FindNextFileW(h, &fd));
  }
};

TEST_F(WinFindTest, WildcardsFollowTheWindowsRules) {
  using S = std::multiset<std::string>;
  const S all = {".", "..", "sub", "a.txt", "b.TXT", "noext", "c.tar.gz", "\xC3\xA9t\xC3\xA9.txt", "lnk", "dang"};
  struct Case { std::string pattern; DWORD flags; S names; const char* why; };
  // In UTF-8 the stem of été is 5 bytes but 3 characters, so ?t? finds it only when characters are
  // counted. In the `*.` case the two dot entries count as names without an extension, while
  // c.tar.gz drops out.
  const Case cases[] = {
      {"d/*", 0, all, "every writable name, dots included"},
      {"d/*.*", 0, all, "*.* is every name, also without a dot"},
      {"d/*.txt", 0, {"a.txt", "b.TXT", "\xC3\xA9t\xC3\xA9.txt"}, "letters without regard to case"},
      {"d/*.txt", FIND_FIRST_EX_CASE_SENSITIVE, {"a.txt", "\xC3\xA9t\xC3\xA9.txt"}, "case-sensitive search"},
      {"d/?.txt", 0, {"a.txt", "b.TXT"}, "? is one character"},
      {"d/?t?.txt", 0, {"\xC3\xA9t\xC3\xA9.txt"}, "? is one character, not one byte"},
      {"d/\xC3\x89T\xC3\x89*", 0, {"\xC3\xA9t\xC3\xA9.txt"}, "non-ASCII letters fold too"},
      {"d/noext.*", 0, {"noext"}, "x.* also names x"},
      {"d/c.*", 0, {"c.tar.gz"}, "star crosses dots"},
      {"d/*.", 0, {".", "..", "sub", "noext", "lnk", "dang"}, "x. names without a dot"},
      {"d/s*", 0, {"sub"}, "prefix"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(W(c.pattern), c.flags), c.names) << c.why;
  }
}

TEST_F(WinFindTest, ExactNamesAndFailures) {
  WIN32_FIND_DATAW fd;
  FindHandle h = FindFirstFileW(W("d/a.txt"), &fd);
  ASSERT_TRUE(h);
  EXPECT_EQ(fd.cFileName, "a.txt");
  EXPECT_EQ(FileSizeOf(fd.nFileSizeHigh, fd.nFileSizeLow), 5);
  // No attributes were stored for this file, and a plain file then reads as ARCHIVE alone.
  EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_TRUE(fd.cAlternateFileName.empty());
  EXPECT_FALSE(FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_FALSE(FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES) << "still the end";
  EXPECT_TRUE(FindClose(h));
  // After the close, both a second close and a further step must report the handle as invalid.
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  struct Case { std::string pattern; DWORD error; const char* why; };
  const Case cases[] = {
      {W("d/missing"), ERROR_FILE_NOT_FOUND, "missing name"},
      {W("d/A.TXT"), ERROR_FILE_NOT_FOUND, "exact names are case-sensitive here"},
      {W("d/zz*"), ERROR_FILE_NOT_FOUND, "no match"},
      {W("nodir/*"), ERROR_PATH_NOT_FOUND, "missing folder"},
      {W("nodir/x"), ERROR_PATH_NOT_FOUND, "missing folder, exact name"},
      {W("d/a.txt/*"), ERROR_PATH_NOT_FOUND, "a file is no folder"},
      {W("d/sub\\"), ERROR_FILE_NOT_FOUND, "a search names entries, not folders"},
      {W("d/x:y"), ERROR_INVALID_NAME, "a name Windows cannot hold"},
  };
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_TRUE(Names(c.pattern, 0, &error).empty()) << c.why;
    EXPECT_EQ(error, c.error) << c.why;
  }
}

TEST_F(WinFindTest, EntriesReportTheEntryItself) {
  WIN32_FIND_DATAW fd;
  ASSERT_TRUE(FindFirstFileW(W("d/lnk"), &fd));
  EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(fd.dwReserved0, IO_REPARSE_TAG_SYMLINK);
  // The target holds 5 bytes, but the link itself reports none.
  EXPECT_EQ(FileSizeOf(fd.nFileSizeHigh, fd.nFileSizeLow), 0);
  MakeLink("d/dirlnk", N("d/sub"));
  ASSERT_TRUE(FindFirstFileW(W("d/dirlnk"), &fd));
  // The DIRECTORY bit comes from what the link leads to: the link to a file above carries ARCHIVE
  // in its place.
  EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(FindFirstFileW(W("d/sub"), &fd));
  EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  // fd still held the link's tag from an earlier search, so zero also shows that the field is
  // written for entries that are no links.
  EXPECT_EQ(fd.dwReserved0, 0u);

  // Every entry agrees with the attribute look-up of its name, also where
  // the entry carries stored attributes and a creation time of its own.
  ASSERT_TRUE(SetFileAttributesW(W("d/noext"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  // The low half comes first, so this is the 64-bit time 0x01D0000012345678.
  const FILETIME created{0x12345678, 0x01D00000};
  ASSERT_TRUE(SetFileTimeByName(W("d/c.tar.gz"), &created, nullptr, nullptr));
  ExpectListingAgreesWithLookUps();
  // Agreement alone would also hold if both calls were wrong in the same way, so the expected
  // values are checked too.
  EXPECT_EQ(ListedAttributes("noext"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(ListedCreation("c.tar.gz"), FileTimeToUInt64(created));
}

TEST_F(WinFindTest, ListingsShowStoredValuesAsTheyAreNow) {
  // Values stored a while ago, which a listing may keep from one search to
  // the next while their files stay unchanged.
  ASSERT_TRUE(SetFileAttributesW(W("d/noext"), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW(W("d/b.TXT"), FILE_ATTRIBUTE_SYSTEM));
  const FILETIME created{0x12345678, 0x01D00000};
  ASSERT_TRUE(SetFileTimeByName(W("d/c.tar.gz"), &created, nullptr, nullptr));
  // Files some may not read, whose values those do not see: one only its
  // owner may read, one everyone but its owner may.
  MakeFile("d/private");
  ASSERT_TRUE(SetFileAttributesW(W("d/private"), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_EQ(::chmod(N("d/private").c_str(), 0600), 0);
  MakeFile("d/not-owner");
  ASSERT_TRUE(SetFileAttributesW(W("d/not-owner"), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_EQ(::chown(N("d/not-owner").c_str(), testing::kNobody, testing::kNobody), 0);
  // 0244 gives the owner write only and everyone else read. The owner is judged by the owner bits
  // alone, so kNobody cannot read its own file.
  ASSERT_EQ(::chmod(N("d/not-owner").c_str(), 0244), 0);
  // mkdtemp creates the folder with mode 0700; without this, kNobody could not even enter it.
  ASSERT_EQ(::chmod(N("").c_str(), 0755), 0);
  // Lets the values stored above grow a little over two seconds old before the first listing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ExpectListingAgreesWithLookUps();
  // The second pass may be served from values the first one kept, and these must agree just as
  // well.
  ExpectListingAgreesWithLookUps();
  EXPECT_EQ(ListedAttributes("private"), FILE_ATTRIBUTE_HIDDEN);
  {
    // The switch covers this thread only and ends with the block. Values root has just listed must
    // not leak to an identity that may not read them.
    testing::ScopedFsIdentity nobody(testing::kNobody, testing::kNobody);
    ExpectListingAgreesWithLookUps();
    EXPECT_EQ(ListedAttributes("private"), FILE_ATTRIBUTE_ARCHIVE) << "its stored bits cannot be read";
    EXPECT_EQ(ListedAttributes("not-owner"), FILE_ATTRIBUTE_ARCHIVE) << "nor can its owner's";
  }
  // Back as root, the stored bits must show again: what kNobody was given must not have been kept
  // for others.
  EXPECT_EQ(ListedAttributes("private"), FILE_ATTRIBUTE_HIDDEN);

  // Changed through this layer, by another program's own calls, and removed.
  ASSERT_TRUE(SetFileAttributesW(W("d/noext"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  // One more than the stored time, written as decimal text, is the smallest change that can be
  // told apart.
  const std::string other_time = std::to_string(FileTimeToUInt64(created) + 1);
  ASSERT_EQ(::setxattr(N("d/c.tar.gz").c_str(), kXattrCreationTime, other_time.data(), other_time.size(), 0), 0);
  ASSERT_EQ(::removexattr(N("d/b.TXT").c_str(), kXattrAttributes), 0);
  // There is no wait this time: the three changes must show at once, even where older values were
  // kept.
  ExpectListingAgreesWithLookUps();
  EXPECT_EQ(ListedAttributes("noext"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(ListedAttributes("b.TXT"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(ListedCreation("c.tar.gz"), FileTimeToUInt64(created) + 1);
}

TEST_F(WinFindTest, DriveRootsHaveNoDots) {
  const auto at_root = Names(R"(\\?\T:\*)");
  EXPECT_EQ(at_root.count("."), 0u);
  EXPECT_EQ(at_root.count(".."), 0u);
  EXPECT_EQ(at_root.count("d"), 1u);
  const auto below = Names(W("d/sub/*"));
  // An empty folder below the root still lists its two dot entries.
  EXPECT_EQ(below, (std::multiset<std::string>{".", ".."}));
}

TEST_F(WinFindTest, InjectedRetryAnswersOnce) {
  WIN32_FIND_DATAW fd;
  // The second argument is how many calls fail: the first search gets the error and the second
  // goes through.
  InjectFindFirstFailure(ERROR_RETRY, 1);
  EXPECT_FALSE(FindFirstFileW(W("d/*"), &fd));
  EXPECT_EQ(GetLastError(), ERROR_RETRY);
  FindHandle h = FindFirstFileW(W("d/*"), &fd);
  ASSERT_TRUE(h) << "the next attempt goes through";
  InjectFindNextFailure(ERROR_RETRY, 1);
  EXPECT_FALSE(FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), ERROR_RETRY);
  // The same handle is used again, so a failed step must not end the search.
  EXPECT_TRUE(FindNextFileW(h, &fd)) << "and so does the next step";
}

}  // namespace
}  // namespace twp::platform::win
