/*
 * Exercises name mapping in both directions, the parsing of the drive and share settings, the
 * component check and the refusal of bad sandbox roots. Most tests are tables of rows: a loop
 * feeds each row to the function, compares the result or the last error, and prints the row's
 * reason on failure. The drive, share and snapshot tables belong to the whole process, so tests
 * that need them use a fixture that installs known tables before the body and resets them
 * afterwards. Tests sharing that state cannot run at the same time within one process.
 */
#include "platform/win/PathMapper.h"

#include <gtest/gtest.h>

#include "platform/win/WinError.h"

namespace twp::platform::win {
namespace {

// The two drives are nested on purpose: D's folder /srv/data also lies under C's folder /, which
// lets tests see whether the deeper mapping is chosen. The share and the snapshot folder lie under
// C's folder as well.
class PathMapperTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs against half-installed
  // tables; TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(SetDriveMap("C=/;D=/srv/data"));
    ASSERT_TRUE(SetShareMap("srv\\share=/export/share"));
    RegisterSnapshotFolder(3, "/snap/3");
  }
  // Also undoes tables that a test body replaced. Empty text brings back the default C=/ for
  // drives and leaves no shares, while the snapshot has to be removed by its number.
  void TearDown() override {
    SetDriveMap("");
    SetShareMap("");
    UnregisterSnapshotFolder(3);
  }
};

// An empty `native` selects the refusal checks, and only then is `error` compared; rows that map
// carry 0 there.
struct MapCase {
  std::string name;
  std::string native;  // empty: refused
  DWORD error;         // when refused
  const char* why;
  // Last and with a default, so that only the rows about directory searches need to name it.
  bool wildcards = false;
};

TEST_F(PathMapperTest, MapsWindowsNamesOrRefusesWithTheWindowsCode) {
  // Two rows depend on how C++ reads literals. The U+0000 row passes an explicit length of 6,
  // since a plain literal would stop at the zero and leave the valid name C:\a. The non-ASCII row
  // is split before the letter e, which would otherwise be taken as another digit of the hex
  // escape.
  const MapCase cases[] = {
      {R"(\\?\C:\dir\f)", "/dir/f", 0, "long drive form"},
      {R"(\\?\c:\dir\f)", "/dir/f", 0, "drive letters in any case"},
      {R"(C:\dir\f)", "/dir/f", 0, "plain drive form"},
      {"C:/dir/f", "/dir/f", 0, "forward slashes in a plain name are separators"},
      {R"(D:\x)", "/srv/data/x", 0, "second drive"},
      {R"(\\?\D:)", "/srv/data", 0, "bare long drive is its root"},
      {R"(\\?\D:\)", "/srv/data", 0, "drive root with backslash"},
      {R"(C:\a\.\b\..\c)", "/a/c", 0, "plain names are canonicalised"},
      {R"(C:\..\x)", "/x", 0, "canonicalisation never climbs above the root"},
      {R"(C:\a.\b .)", "/a/b", 0, "single trailing period and trailing blanks trimmed"},
      {R"(C:\a...\b)", "/a.../b", 0, "three periods are a real name"},
      {R"(C:\a\\\b\)", "/a/b", 0, "runs of separators collapse"},
      {"C:\\Gr\xC3\xBC\xC3\x9F" "e\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB", "/Gr\xC3\xBC\xC3\x9F" "e/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB", 0, "non-ASCII names pass unchanged"},
      {R"(\\?\C:\a\..\b)", "", ERROR_INVALID_NAME, "'..' survives in long form"},
      {R"(\\?\C:\a\.\b)", "", ERROR_INVALID_NAME, "'.' survives in long form"},
      {R"(\\?\C:\a\\b)", "", ERROR_INVALID_NAME, "empty component in long form"},
      {R"(\\?\C:\a/b)", "", ERROR_INVALID_NAME, "slash is no separator in long form"},
      {R"(C:\a\b*)", "", ERROR_INVALID_NAME, "wildcard outside a search"},
      {R"(C:\a\b*)", "/a/b*", 0, "wildcard in the last component of a search", true},
      {R"(C:\a*\b)", "", ERROR_INVALID_NAME, "wildcard in a folder component", true},
      {R"(C:\a:b)", "", ERROR_INVALID_NAME, "colon (alternate stream)"},
      {R"(C:\a<b)", "", ERROR_INVALID_NAME, "reserved character"},
      {"C:\\a\x01", "", ERROR_INVALID_NAME, "control character"},
      {std::string("C:\\a\0b", 6), "", ERROR_INVALID_NAME, "U+0000"},
      {"C:\\a\xFF", "", ERROR_INVALID_NAME, "invalid UTF-8"},
      {R"(Q:\x)", "", ERROR_PATH_NOT_FOUND, "unmapped drive"},
      {R"(dir\f)", "", ERROR_INVALID_NAME, "relative"},
      {R"(\dir)", "", ERROR_INVALID_NAME, "rooted without a drive"},
      {"C:dir", "", ERROR_INVALID_NAME, "drive-relative"},
      {R"(\\?\dir\f)", "", ERROR_INVALID_NAME, "relative name in long form"},
      {R"(\\?\)", "", ERROR_INVALID_NAME, "the root of all drives is no path"},
      {"", "", ERROR_PATH_NOT_FOUND, "empty name"},
      {R"(\\srv\share\x)", "/export/share/x", 0, "mapped share"},
      {R"(\\SRV\SHARE\x)", "/export/share/x", 0, "server and share without regard to case"},
      {R"(\\?\UNC\srv\share\x)", "/export/share/x", 0, "long UNC form"},
      {R"(\\?\unc\srv\share)", "/export/share", 0, "share root, prefix in lower case"},
      {R"(\\srv\other\x)", "", ERROR_BAD_NET_NAME, "known server, unknown share"},
      {R"(\\nosuch\share\x)", "", ERROR_BAD_NETPATH, "unmapped server"},
      {R"(\\srv)", "", ERROR_BAD_NETPATH, "server without share"},
      {R"(\\?\UNC\nosuch\s\x)", "", ERROR_BAD_NETPATH, "unmapped server, long form"},
      {R"(\\.\pipe\x)", "", ERROR_FILE_NOT_FOUND, "pipe"},
      {R"(\\.\PIPE)", "", ERROR_FILE_NOT_FOUND, "pipe root in upper case"},
      {R"(\\.\C:)", "", ERROR_ACCESS_DENIED, "volume device"},
      {R"(\\.\PhysicalDrive0)", "", ERROR_ACCESS_DENIED, "disk device"},
      {R"(\\?\Volume{1234}\x)", "", ERROR_PATH_NOT_FOUND, "volume GUID name"},
      {R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3\x)", "/snap/3/x", 0, "registered snapshot"},
      {R"(\\?\globalroot\device\harddiskvolumeshadowcopy3)", "/snap/3", 0, "snapshot root, any case"},
      {R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy4\x)", "", ERROR_PATH_NOT_FOUND, "unregistered snapshot"},
      {R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy03\x)", "", ERROR_PATH_NOT_FOUND, "another device name"},
      {R"(\\?\GLOBALROOT\Device\Harddisk0\x)", "", ERROR_PATH_NOT_FOUND, "other devices"},
  };
  for (const auto& c : cases) {
    MappedName m;
    MapOptions opts;
    opts.allow_wildcards = c.wildcards;
    // Clears the code left by the previous row, so a refusal that forgets to set an error shows up
    // as 0 instead of passing on a stale value.
    SetLastError(0);
    const bool ok = MapWindowsName(c.name, m, opts);
    if (c.native.empty()) {
      EXPECT_FALSE(ok) << c.why << ": " << c.name << " -> " << m.native;
      EXPECT_EQ(GetLastError(), c.error) << c.why;
    } else {
      EXPECT_TRUE(ok) << c.why << ": error " << GetLastError();
      EXPECT_EQ(m.native, c.native) << c.why;
    }
  }
}

TEST_F(PathMapperTest, ReportsRootsAndTrailingSeparators) {
  struct Case { const char* name; bool trailing, volume_root, mapping_root; const char* why; };
  // The share root row separates the two root flags: it is the root of a mapping but not of a
  // volume, whereas drive and snapshot roots are both.
  const Case cases[] = {
      {R"(\\?\C:\)", true, true, true, "drive root"},
      {R"(\\?\C:\dir\)", true, false, false, "folder with backslash"},
      {R"(\\?\C:\dir)", false, false, false, "folder without backslash"},
      {R"(\\srv\share\)", true, false, true, "share root keeps its dots"},
      {R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3\)", true, true, true, "snapshot root"},
  };
  for (const auto& c : cases) {
    MappedName m;
    // Stops at the first name that does not map, because the flags mean nothing after a refusal.
    ASSERT_TRUE(MapWindowsName(c.name, m)) << c.why;
    EXPECT_EQ(m.trailing_separator, c.trailing) << c.why;
    EXPECT_EQ(m.volume_root, c.volume_root) << c.why;
    EXPECT_EQ(m.mapping_root, c.mapping_root) << c.why;
  }
}

TEST_F(PathMapperTest, WritesNativePathsInWindowsForm) {
  struct Case { std::string native; std::string win; DWORD error; const char* why; };
  // /srv/data/x is held by both C and D and comes back as D:\x. /srv/data/../x first reduces to
  // /srv/x, which only C holds, giving C:\srv\x. /srv/database merely begins with the same text as
  // D's folder, so it stays on C.
  const Case cases[] = {
      {"/dir/f", R"(C:\dir\f)", 0, "under the root drive"},
      {"/srv/data/x", R"(D:\x)", 0, "the deepest mapping wins"},
      {"/srv/data", R"(D:\)", 0, "a drive root ends with a backslash"},
      {"/", R"(C:\)", 0, "the root"},
      {"/export/share/x", R"(\\srv\share\x)", 0, "share"},
      {"/snap/3/x", R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3\x)", 0, "snapshot"},
      {"/srv/data/../x", R"(C:\srv\x)", 0, "'..' resolved lexically"},
      {"//dir///f/", R"(C:\dir\f)", 0, "runs of slashes"},
      {"/srv/database", R"(C:\srv\database)", 0, "prefix must end at a component"},
      {"/a/b:c", "", ERROR_INVALID_NAME, "colon cannot be written"},
      {"/a/b\\c", "", ERROR_INVALID_NAME, "backslash cannot be written"},
      {"/a/\xFF", "", ERROR_INVALID_NAME, "invalid UTF-8 cannot be written"},
      {"rel", "", ERROR_PATH_NOT_FOUND, "relative native path"},
  };
  for (const auto& c : cases) {
    std::string win;
    const bool ok = NativeToWindowsName(c.native, win);
    if (c.win.empty()) {
      EXPECT_FALSE(ok) << c.why;
      EXPECT_EQ(GetLastError(), c.error) << c.why;
    } else {
      EXPECT_TRUE(ok) << c.why;
      EXPECT_EQ(win, c.win) << c.why;
    }
  }
}

TEST_F(PathMapperTest, RoundTripsThroughBothDirections) {
  const char* names[] = {
      R"(C:\dir\f.txt)", R"(D:\a\b)", R"(\\srv\share\x\y)",
      R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3\deep\f)",
      "C:\\\xE6\x97\xA5\xE6\x9C\xAC\\\xF0\x9F\x98\x80.txt",  // CJK folder, emoji file
      R"(C:\trailing. dots..)",
  };
  for (const char* name : names) {
    MappedName m;
    // The long form is tried first, so that drive names skip the trimming of plain names. Share
    // and snapshot names already begin with backslashes and form no valid name behind the extra
    // prefix; for them the second call does the mapping.
    ASSERT_TRUE(MapWindowsName(std::string(R"(\\?\)") + name, m) || MapWindowsName(name, m)) << name;
    std::string back;
    ASSERT_TRUE(NativeToWindowsName(m.native, back)) << name;
    EXPECT_EQ(back, name);
  }
}

TEST_F(PathMapperTest, PathsOutsideEveryDriveAreNotAddressable) {
  // With C=/ every absolute path would have a drive letter. Narrowing C to /srv leaves /etc/passwd
  // outside the drive, the share and the snapshot folder.
  ASSERT_TRUE(SetDriveMap("C=/srv"));
  std::string win;
  EXPECT_FALSE(NativeToWindowsName("/etc/passwd", win));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(PathMapperTest, SettingsParseOrKeepTheOldTable) {
  EXPECT_EQ(GetDriveMap(), "C=/;D=/srv/data");
  EXPECT_EQ(MappedDriveLetters(), "CD");
  // C is bit 2 and D is bit 3, so the mask is 4 + 8 = 12.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3));
  EXPECT_EQ(DriveRootFolder('d'), "/srv/data");
  // In order: no equals sign, a digit as the letter, a relative folder, one letter given twice in
  // different case, a `..` component, and two letters.
  const char* bad[] = {"C", "1=/", "C=rel", "C=/a;c=/b", "C=/a/../b", "CC=/"};
  for (const char* text : bad) {
    EXPECT_FALSE(SetDriveMap(text)) << text;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << text;
    EXPECT_EQ(GetDriveMap(), "C=/;D=/srv/data") << "old map kept after " << text;
  }
  // Blanks are dropped, a colon after the letter is accepted, doubled and final slashes vanish,
  // and the items come back in upper case sorted by letter, so D precedes E.
  ASSERT_TRUE(SetDriveMap(" e = / ; d:=/srv//data/ "));
  EXPECT_EQ(GetDriveMap(), "D=/srv/data;E=/");
  ASSERT_TRUE(SetDriveMap(""));
  EXPECT_EQ(GetDriveMap(), "C=/");

  // In order: a server without a share, a relative folder, a colon in the share name, and the same
  // share twice when case is ignored.
  const char* bad_shares[] = {"srv=/x", "srv\\share=rel", "srv\\sh:are=/x", "a\\b=/x;A\\B=/y"};
  for (const char* text : bad_shares) {
    EXPECT_FALSE(SetShareMap(text)) << text;
    EXPECT_EQ(GetShareMap(), "srv\\share=/export/share") << text;
  }
  // Leading backslashes are accepted but left out of the canonical text. The new table replaces
  // the old one, so srv\share is gone.
  ASSERT_TRUE(SetShareMap(R"(\\nas\pub=/mnt/pub)"));
  EXPECT_EQ(GetShareMap(), "nas\\pub=/mnt/pub");
}

TEST_F(PathMapperTest, UnregisteredSnapshotsNoLongerMap) {
  MappedName m;
  UnregisterSnapshotFolder(3);
  EXPECT_FALSE(MapWindowsName(R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3\x)", m));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(PathMapperComponentTest, WritableComponents) {
  struct Case { std::string c; bool ok; const char* why; };
  // The last two rows are ill-formed in different ways: 0xC3 needs a continuation byte and 0x28 is
  // not one, while ED A0 80 would decode to the surrogate U+D800, which UTF-8 forbids.
  const Case cases[] = {
      {"a.txt", true, "plain"},
      {"x y .", true, "trailing blanks and dots can be addressed in long form"},
      {"", false, "empty"},
      {".", false, "dot"},
      {"..", false, "dot dot"},
      {"a\\b", false, "backslash"},
      {"a:b", false, "colon"},
      {"a*", false, "star"},
      {"a?", false, "question mark"},
      {"a\"b", false, "quote"},
      {"a|b", false, "bar"},
      {"a\tb", false, "control character"},
      {"\xC3\x28", false, "invalid UTF-8"},
      {"\xED\xA0\x80", false, "encoded surrogate"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWindowsWritableComponent(c.c), c.ok) << c.why;
}

TEST(PathMapperSandboxTest, RefusesAMissingSandboxFolder) {
  EXPECT_FALSE(SetSandboxRoot("/no/such/folder/anywhere"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A refused folder leaves the previous root in place; no test here sets one successfully, so it
  // is still empty.
  EXPECT_EQ(GetSandboxRoot(), "");
  EXPECT_FALSE(SetSandboxRoot("relative"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace twp::platform::win
