/*
 * Checks TFilenameUtils against tables of names and expected results, with single calls for rules
 * that need no table. The table tests loop over their rows with EXPECT macros, which go on after a
 * mismatch, so one run reports each failing row with its why text. Characters whose UTF-8 and
 * UTF-16 lengths differ appear in many tables, to tell counting of characters from counting of
 * bytes. The tests share no fixture, only the process-wide state behind the functions: the visual
 * sort switch, which its test has to put back, and the blocked-extension list, which is only read
 * here.
 */
#include "foundation/FilenameUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace twp {
namespace {

using F = TFilenameUtils;

// Non-ASCII pieces whose UTF-8 and UTF-16 lengths differ.
const std::string kUmlaut = "\xC3\xBC";          // ü: 2 bytes, 1 unit
const std::string kEuro = "\xE2\x82\xAC";        // €: 3 bytes, 1 unit
// Takes two UTF-16 units (a surrogate pair), so it separates three ways of counting: one visible
// character, two units, four bytes. The rules under test count the two units.
const std::string kEmoji = "\xF0\x9F\x98\x80";   // 😀: 4 bytes, 2 units

// A row for functions that turn one text into another without further arguments; why is printed
// only when the row fails.
struct Conv { std::string in; std::string out; const char* why; };

// The share test decides between the two prefixes. "\\ab" has only four characters, so it is no
// share and the whole name, backslashes included, follows "\\?\", which gives "\\?\\\ab". A real
// share loses its leading backslashes first, since "UNC\" stands in for them.
TEST(FilenameUtilsTest, WideFilename) {
  const Conv cases[] = {
      {"", "", "empty stays empty"},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\x", "already long"},
      {"\\\\.\\pipe\\p", "\\\\.\\pipe\\p", "pipe names stay"},
      {"\\\\.\\PIPE", "\\\\.\\PIPE", "the bare pipe root, any case"},
      {"\\\\srv\\sh", "\\\\?\\UNC\\srv\\sh", "share"},
      {"\\\\\\srv\\sh\\dir", "\\\\?\\UNC\\srv\\sh\\dir", "every leading backslash goes"},
      {"\\\\ab", "\\\\?\\\\\\ab", "four characters are no share"},
      {"dir\\f", "\\\\?\\dir\\f", "relative names are prefixed too"},
      {"C:\\dir", "\\\\?\\C:\\dir", "drive name"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\x",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\x", "device path stays"},
      {"\\\\" + kEmoji + "\\s", "\\\\?\\UNC\\" + kEmoji + "\\s", "share of 5 units, 7 bytes"},
      {"\\\\" + kUmlaut + "x", "\\\\?\\\\\\" + kUmlaut + "x", "4 units though 5 bytes: no share"},
  };
  for (const Conv& c : cases) {
    EXPECT_EQ(F::WideFilename(c.in), c.out) << c.why;
    // The second call gets a name that already begins with "\\?\" or is a pipe name, and must hand
    // it back. Without that early exit "\\?\C:\dir" would be prefixed twice.
    EXPECT_EQ(F::WideFilename(F::WideFilename(c.in)), c.out) << "idempotent: " << c.why;
  }
}

TEST(FilenameUtilsTest, UnWideFilename) {
  // safe is passed as aSafe. It matters only for device paths and volume-GUID names, which no
  // longer name the same thing once "\\?\" is gone; the other rows give the same result with
  // either value.
  struct Case { std::string in; bool safe; std::string out; const char* why; };
  const Case cases[] = {
      {"", false, "", "empty"},
      {"C:\\x", false, "C:\\x", "short names stay"},
      {"\\\\?\\unc\\srv\\sh", false, "\\\\srv\\sh", "UNC prefix in lower case"},
      {"\\\\?\\C:\\x", false, "C:\\x", "long drive name"},
      {"\\\\?\\Volume{1-2}\\x", true, "\\\\?\\Volume{1-2}\\x", "safe keeps volume names"},
      {"\\\\?\\Volume{1-2}\\x", false, "Volume{1-2}\\x", "unsafe strips them"},
      {"\\\\?\\GLOBALROOT\\Device\\X", true, "\\\\?\\GLOBALROOT\\Device\\X", "safe keeps device paths"},
      {"\\\\?\\GLOBALROOT\\Device\\X", false, "GLOBALROOT\\Device\\X", "unsafe strips them"},
  };
  for (const Case& c : cases) EXPECT_EQ(F::UnWideFilename(c.in, c.safe), c.out) << c.why;
}

TEST(FilenameUtilsTest, LongFormRoundTrips) {
  // In the last name the blank after \xFE ends the hex escape. A "b" directly behind it would be
  // read as another hex digit. The two bytes are not valid UTF-8 and check that conversion copies
  // what it does not rewrite.
  const std::string names[] = {
      "C:\\x",
      "c:\\dir\\f.txt",
      "C:",
      "D:\\" + kUmlaut + "ber\\" + kEuro + kEmoji + ".txt",
      "\\\\srv\\share",
      "\\\\srv\\" + kEmoji + "\\" + kUmlaut,
      "\\\\" + kEmoji + "\\s",
      "C:\\bad\xFF\xFE byte",
  };
  for (const std::string& n : names) {
    EXPECT_EQ(F::UnWideFilename(F::WideFilename(n), false), n) << n;
    // Compared with the directory form of n, not with n itself, because both directory functions
    // add a missing trailing backslash: "C:\x" comes back as "C:\x\".
    EXPECT_EQ(F::UnWideDirectory(F::WideDirectory(n), false), F::UnWideDirectory(n, false)) << n;
  }
  // Not part of the table above because the way back cannot know how many backslashes were
  // removed: the long form "\\?\UNC\srv\s" is the same for two and for three.
  EXPECT_EQ(F::UnWideFilename(F::WideFilename("\\\\\\srv\\s"), false), "\\\\srv\\s") << "three backslashes come back as two";
  EXPECT_EQ(F::WideDirectory(""), "\\");
  EXPECT_EQ(F::WideDirectory("C:\\a"), "\\\\?\\C:\\a\\");
  EXPECT_EQ(F::UnWideDirectory("\\\\?\\C:\\a\\", false), "C:\\a\\");
}

TEST(FilenameUtilsTest, NameKinds) {
  // One expected answer per kind. A shadow copy sets both device and vss, because it is a device
  // path with a longer fixed beginning; in the other rows at most one flag is set.
  struct Case { std::string name; bool share, pipe, device, vss, guid; const char* why; };
  const Case cases[] = {
      {"\\\\a\\b", true, false, false, false, false, "five characters make a share"},
      {"\\\\?\\UNC\\srv\\sh", true, false, false, false, false, "long share"},
      {"\\\\?\\C:\\x", false, false, false, false, false, "long drive name"},
      {"\\\\.\\pipe\\x", false, true, false, false, false, "pipe"},
      {"\\\\.\\PiPe", false, true, false, false, false, "bare pipe root"},
      {"\\\\.\\pipes", true, false, false, false, false, "not the pipe root"},
      {"\\\\?\\globalroot\\Device\\X", false, false, true, false, false, "device path, any case"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7\\a", false, false, true, true, false, "shadow copy"},
      {"  \\\\?\\volume{abc}\\", false, false, false, false, true, "volume GUID after trimming"},
      {"\\\\ab", false, false, false, false, false, "too short for a share"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(F::IsNetworkShare(c.name), c.share) << c.why;
    EXPECT_EQ(F::IsPipe(c.name), c.pipe) << c.why;
    EXPECT_EQ(F::IsDevicePath(c.name), c.device) << c.why;
    // Compared with the device column on purpose: IsVSSPath accepts any device path, and only
    // IsReallyVSSPath looks for the shadow copy name. "\\?\globalroot\Device\X" is therefore true
    // here and false in the next check.
    EXPECT_EQ(F::IsVSSPath(c.name), c.device) << c.why;
    EXPECT_EQ(F::IsReallyVSSPath(c.name), c.vss) << c.why;
    EXPECT_EQ(F::IsVolumeGUID(c.name), c.guid) << c.why;
  }
}

// The colon must be the second UTF-16 unit. "ü" fills one unit, so its colon is at position 2
// although it is the third byte; the emoji fills two, so its colon is at position 3 and no drive
// is found. For device paths the result stops at "\\?\GLOBALROOT", shorter than what ExtractDrive
// returns for the same kind of name.
TEST(FilenameUtilsTest, DrivePart) {
  const Conv cases[] = {
      {"C:\\x", "C:", "letter and colon"},
      {"C:", "C:", "bare drive"},
      {kUmlaut + ":x", kUmlaut + ":", "the second character, not the second byte"},
      {kEmoji + ":x", "", "a surrogate pair takes the first two characters"},
      {"\\\\?\\C:\\x", "\\\\?\\C:", "long drive"},
      {"\\\\?\\Volume{1}\\x", "\\\\?\\Volume{1}", "volume name"},
      {"\\\\?\\GLOBALROOT\\Device\\X", "\\\\?\\GLOBALROOT", "device path: up to the first backslash"},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\?\\UNC\\srv\\share", "long share"},
      {"\\\\?\\UNC\\srv", "\\\\?\\UNC\\srv", "no second backslash: the whole name"},
      {"\\\\srv\\share\\dir", "\\\\srv\\share", "share"},
      {"\\\\srv\\share", "\\\\srv\\share", "share without rest"},
      {"dir\\f", "", "relative"},
      {"", "", "empty"},
  };
  for (const Conv& c : cases) EXPECT_EQ(F::DrivePart(c.in), c.out) << c.why;
}

// For a device path the part replaced runs up to the second backslash after "\\?\GLOBALROOT\", so
// "Device\HarddiskVolumeShadowCopy5" goes with the prefix and "\dir\f" stays. When that second
// backslash is missing, the name comes back unchanged. For other names the drive part is replaced,
// and nothing is inserted between drive and rest: "D:" and "dir\f" give "D:dir\f".
TEST(FilenameUtilsTest, ChangeFilenameDrive) {
  struct Case { std::string drive, name, out; const char* why; };
  const Case cases[] = {
      {"D:", "\\\\?\\UNC\\srv\\sh\\dir", "D:\\dir", "share drive replaced"},
      {"D:", "dir\\f", "D:dir\\f", "no drive: prefixed"},
      {"C:", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5\\dir\\f", "C:\\dir\\f", "device to letter"},
      {"C:", "\\\\?\\GLOBALROOT\\Device", "\\\\?\\GLOBALROOT\\Device", "one backslash: unchanged"},
      {"C:", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5", "still one backslash after the prefix"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5", "\\\\?\\C:\\dir",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5\\dir", "long path into a shadow copy"},
      {"\\\\?\\Volume{g}", "C:\\x", "\\\\?\\Volume{g}\\x", "letter to volume name"},
  };
  for (const Case& c : cases) EXPECT_EQ(F::ChangeFilenameDrive(c.drive, c.name), c.out) << c.why;
}

TEST(FilenameUtilsTest, Delimiters) {
  struct Case { std::string in; std::string exclude_trailing, parent, child, filename; const char* why; };
  // Parent and child are found after one trailing backslash is taken off. "C:\a\b\" becomes
  // "C:\a\b", whose last backslash splits it into "C:\a\" and "b", and the child is returned as
  // "\b\". With two trailing backslashes one remains, so the last component is empty and the child
  // is just "\\". "C:\" shrinks to "C:", which has no backslash left and gives '' for both.
  const Case cases[] = {
      {"C:\\\\", "C:\\", "C:\\", "\\\\", "", "exactly one trailing backslash goes"},
      {"C:\\", "C:", "", "", "", "drive root"},
      {"", "", "", "", "", "empty"},
      {"C:\\a\\b\\", "C:\\a\\b", "C:\\a\\", "\\b\\", "b", "folder with delimiter"},
      {"C:\\a", "C:\\a", "C:\\", "\\a\\", "a", "file at the root"},
      {"a/b/", "a/b", "", "", "b", "forward slashes count as trailing delimiters only"},
      {"\\\\srv\\s\\" + kEmoji, "\\\\srv\\s\\" + kEmoji, "\\\\srv\\s\\", "\\" + kEmoji + "\\", kEmoji, "non-ASCII"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(F::ExcludeTrailingPathDelimiter(c.in), c.exclude_trailing) << c.why;
    EXPECT_EQ(F::ExtractParentDirectory(c.in), c.parent) << c.why;
    EXPECT_EQ(F::ExtractChildDirectory(c.in), c.child) << c.why;
    EXPECT_EQ(F::ExtractFilenameEx(c.in), c.filename) << c.why;
  }
  EXPECT_EQ(F::IncludeLeadingPathDelimiter("a"), "\\a");
  EXPECT_EQ(F::IncludeLeadingPathDelimiter("/a"), "/a");
  EXPECT_EQ(F::IncludeLeadingPathDelimiter(""), "");
  EXPECT_EQ(F::ExcludeLeadingPathDelimiter("\\"), "\\") << "a lone delimiter stays";
  EXPECT_EQ(F::ExcludeLeadingPathDelimiter("/a"), "a");
  EXPECT_EQ(F::IncludeTrailingForwardSlash(""), "/");
  // Either kind of slash counts as a trailing delimiter here, so a Windows folder name does not
  // end up with "\/".
  EXPECT_EQ(F::IncludeTrailingForwardSlash("a\\"), "a\\");
  EXPECT_EQ(F::UnWrapDirectory("\\a\\b\\"), "a\\b");
  EXPECT_TRUE(F::IsFolder("a\\"));
  // Unlike the delimiter functions above, IsFolder accepts the backslash alone.
  EXPECT_FALSE(F::IsFolder("a/"));
  EXPECT_EQ(F::UnixPathToDosPath("a/b/c"), "a\\b\\c");
  EXPECT_EQ(F::DosPathToUnixPath("a\\b"), "a/b");
}

TEST(FilenameUtilsTest, WrapDirectoryAndParentLevels) {
  const Conv wrap[] = {
      {"", "\\", "empty"},
      {"\\a", "\\a\\", "leading backslash"},
      {"C:", "C:\\", "drive"},
      {"C:\\a\\", "C:\\a\\", "already wrapped"},
      {"a\\b", "\\a\\b\\", "other names get both"},
  };
  for (const Conv& c : wrap) EXPECT_EQ(F::WrapDirectory(c.in), c.out) << c.why;
  struct Level { std::string dir; int level; std::string out; const char* why; };
  // The name is wrapped before its backslashes are counted: "a\b\c" becomes "\a\b\c\" with four of
  // them. Level 3 cuts after the third, giving "\a\b\", and level 5 finds too few and gives ''.
  const Level levels[] = {
      {"a\\b\\c", 1, "\\", "first backslash of the wrapped name"},
      {"a\\b\\c", 0, "\\", "levels below 1 count as 1"},
      {"a\\b\\c", 3, "\\a\\b\\", "third"},
      {"a\\b\\c", 5, "", "fewer backslashes"},
  };
  for (const Level& c : levels) EXPECT_EQ(F::ExtractParentDirectory(c.dir, c.level), c.out) << c.why;
}

TEST(FilenameUtilsTest, RemoveDoubleBackslashes) {
  struct Case { std::string in; bool not_unc; std::string out; const char* why; };
  // In the first row the slashes have to be turned before runs are collapsed, or "a//b" would keep
  // a double backslash. The start is handled apart from the rest: a run of two or more there
  // becomes two, or one when aNotUNC is set.
  const Case cases[] = {
      {"  \\\\srv\\\\\\a//b ", false, "\\\\srv\\a\\b", "trimmed, slashes turned, runs collapsed, UNC kept"},
      {"\\\\\\srv\\\\a", false, "\\\\srv\\a", "three leading become two"},
      {"\\\\srv", true, "\\srv", "aNotUNC collapses the start too"},
      {"", false, "", "empty"},
      {"C:\\\\" + kEmoji + "\\\\x", false, "C:\\" + kEmoji + "\\x", "non-ASCII between runs"},
  };
  for (const Case& c : cases) EXPECT_EQ(F::RemoveDoubleBackslashes(c.in, c.not_unc), c.out) << c.why;
}

TEST(FilenameUtilsTest, SameFilenameComparesPerUtf16Unit) {
  // max_len 0 means no cut. A cut counts UTF-16 units, so 2 keeps just the emoji of both names and
  // they are equal, while 3 reaches "a" against "b".
  struct Case { std::string a, b; int max_len; bool case_sensitive; bool same; const char* why; };
  const Case cases[] = {
      {"C:\\Dir", "c:\\dIR", 0, false, true, "ASCII case folded"},
      {"C:\\Dir", "c:\\dIR", 0, true, false, "case-sensitive"},
      {kUmlaut, "\xC3\x9C", 0, false, true, "ü equals Ü"},
      {"abcX", "abcY", 3, false, true, "cut to three characters"},
      {kEmoji + "a", kEmoji + "b", 2, false, true, "the pair counts as two characters"},
      {kEmoji + "a", kEmoji + "b", 3, false, false, "third character differs"},
      {"a\xFF", "a\xFE", 0, false, false, "different invalid bytes stay different"},
      {"ab", "abc", 0, false, false, "lengths differ"},
  };
  for (const Case& c : cases) {
    // The length comes before the case flag in SameFilename but after it in CompareFilename below.
    // int and bool convert to each other silently, so swapped arguments would compile and compare
    // by the wrong rule.
    const bool got = c.max_len > 0 ? F::SameFilename(c.a, c.b, c.max_len, c.case_sensitive)
                                   : F::SameFilename(c.a, c.b, c.case_sensitive);
    EXPECT_EQ(got, c.same) << c.why;
    // Ties the two functions together: a result of 0 has to mean the same as SameFilename being
    // true, for cut and uncut names alike.
    EXPECT_EQ(F::CompareFilename(c.a, c.b, c.case_sensitive, c.max_len) == 0, c.same) << c.why;
  }
  EXPECT_LT(F::CompareFilename("a", "b", false, 0), 0);
  EXPECT_GT(F::CompareFilename("ab", "a", false, 0), 0);
  const std::u16string w1 = u"ABC", w2 = u"abd";
  // Six bytes are three units. "AB" and "ab" fold to the same text, so the third unit decides, C
  // before D.
  EXPECT_LT(F::CompareFilename(w1.data(), w2.data(), 6, 6, false), 0);
  EXPECT_EQ(F::CompareFilename(w1.data(), w2.data(), 4, 4, false), 0) << "byte lengths: two units each";
  EXPECT_TRUE(F::SameFilenameEx("\\\\?\\C:\\a", "c:\\A", false));
  EXPECT_FALSE(F::SameFilenameEx("\\\\?\\GLOBALROOT\\x", "GLOBALROOT\\x", false)) << "safe form keeps device paths";
  // The longer name comes first here, whereas IsSubFolder below takes the parent, that is the
  // beginning, first.
  EXPECT_TRUE(F::StartsFilename("C:\\Data\\x", "c:\\data", false));
  EXPECT_FALSE(F::StartsFilename("C:\\Da", "c:\\data", false));
  EXPECT_TRUE(F::IsSubFolder("C:\\data", "c:\\DATA2\\x")) << "a plain prefix test";
}

TEST(FilenameUtilsTest, HashFilename) {
  // x65599 over UTF-16 units: h = h * 65599 + unit.
  const std::uint32_t ab = static_cast<std::uint32_t>('A') * 65599u + static_cast<std::uint32_t>('B');
  // 'A' is 65 and 'B' is 66, so the value is 65 * 65599 + 66 = 4264001. It is reached from "ab"
  // only when each unit is upper-cased before it is hashed.
  EXPECT_EQ(F::HashFilename("ab", false), ab);
  EXPECT_EQ(F::HashFilename("AB", true), ab);
  EXPECT_NE(F::HashFilename("ab", true), ab);
  // Names that SameFilename treats as equal without regard to case must share a hash, otherwise a
  // lookup by hash would miss them. This holds beyond ASCII, so folding only a-z is not enough.
  EXPECT_EQ(F::HashFilename(kUmlaut, false), F::HashFilename("\xC3\x9C", false));
  EXPECT_EQ(F::HashFilename("", false), 0u);
}

// The order of steps matters because the sort switch belongs to the whole process. The table
// relies on the switch being off and expects exactly -1, 0 or 1; the alternative order is checked
// afterwards, by sign only.
TEST(FilenameUtilsTest, CompareFilenameVisual) {
  struct Case { std::string a, b; int logical; const char* why; };
  const Case cases[] = {
      {"file2", "file10", -1, "numbers by value"},
      {"File10", "file9", 1, "case ignored, numbers by value"},
      {"a", "A", 0, "case only"},
      {"x01", "x1", -1, "equal values: more leading zeros first"},
  };
  for (const Case& c : cases) EXPECT_EQ(F::CompareFilenameVisual(c.a, c.b), c.logical) << c.why;
  F::SetFilenameVisualSortMethod(true);
  // As plain text "file2" comes after "file10", because '2' is greater than '1' at the fifth
  // character. By value the table above expects the opposite.
  EXPECT_GT(F::CompareFilenameVisual("file2", "file10"), 0) << "alternative sort: plain text order";
  // Puts the switch back for tests that run later in the same process. The check above has to stay
  // an EXPECT: a failing ASSERT would leave the function before this line.
  F::SetFilenameVisualSortMethod(false);
}

TEST(FilenameUtilsTest, MakeValidFilename) {
  // valid is the replacement character, and 0 means drop instead of replace. A reserved name still
  // needs a character to stop being one, so with 0 it gets '_'. In "a:b. " with '_' and strict,
  // the colon, the dot and the blank are replaced one for one, which gives "a_b__".
  struct Case { std::string in; char valid; bool strict; std::string out; const char* why; };
  const Case cases[] = {
      {"AUX", '_', false, "AUX_", "reserved device name"},
      {"com7", 0, false, "com7_", "reserved name, any case, #0 gives _"},
      {"a:b. ", 0, true, "ab", "invalid dropped, trailing blank and dot dropped"},
      {"a:b. ", '_', true, "a_b__", "trailing run replaced"},
      {"a*b?c\"d|e\x01", '-', false, "a-b-c-d-e-", "the whole set and controls"},
      {kEuro + "<x>", '_', false, kEuro + "_x_", "non-ASCII kept"},
      {"COM0", '_', false, "COM0", "COM0 is no device"},
  };
  for (const Case& c : cases) EXPECT_EQ(F::MakeValidFilename(c.in, c.valid, c.strict), c.out) << c.why;
}

TEST(FilenameUtilsTest, IsValidFilename) {
  // blank_valid concerns only the empty name; a name that merely ends with a blank is refused
  // whatever it says.
  struct Case { std::string in; bool blank_valid; bool valid; const char* why; };
  const Case cases[] = {
      {"", true, true, "blank allowed"},
      {"", false, false, "blank refused"},
      {"a.txt", false, true, "plain"},
      {"a.", false, false, "trailing dot"},
      {"a ", false, false, "trailing blank"},
      {"lpt1", false, false, "device name"},
      {"a\tb", false, false, "control character"},
      {kUmlaut + "ber", false, true, "non-ASCII"},
  };
  for (const Case& c : cases) EXPECT_EQ(F::IsValidFilename(c.in, c.blank_valid), c.valid) << c.why;
}

TEST(FilenameUtilsTest, IsValidCompleteFilename) {
  // invalid_part may be '' although the result is false, for an empty name and for one without a
  // drive part, so callers cannot tell failure from the text. In "C:\a?\b.\c" both "a?" and "b."
  // are bad, and the one nearer the end is reported.
  struct Case { std::string in; bool valid; std::string invalid_part; const char* why; };
  const Case cases[] = {
      {"", false, "", "empty"},
      {"dir\\f", false, "", "no drive part"},
      {"C:\\dir\\f.txt", true, "", "valid"},
      {"\\\\?\\C:\\dir\\f.txt", true, "", "long form read in its short form"},
      {"1:\\x", false, "1:", "a drive must be a letter"},
      {"C:\\a?\\b.\\c", false, "b.", "the last bad component is reported first"},
      {"\\\\srv\\share\\con", false, "con", "device name in a share"},
  };
  for (const Case& c : cases) {
    // A value that no row expects, so the check below also proves that the function overwrites
    // aInvalidPart when the name is valid.
    std::string part = "unset";
    EXPECT_EQ(F::IsValidCompleteFilename(c.in, part), c.valid) << c.why;
    EXPECT_EQ(part, c.invalid_part) << c.why;
  }
}

TEST(FilenameUtilsTest, UnixDosNameEncoding) {
  // A character is written as '%' and its two-digit upper-case hex code, ':' as "%3A". slashes
  // says what '/' means: when false it separates components and becomes a backslash, and blanks
  // and dots are encoded at the end of each one. When true it is an ordinary character, "%2F", and
  // the whole text is a single component, so the blank in "a /b." stays.
  struct Case { std::string unix_name; bool slashes; std::string dos; const char* why; };
  const Case cases[] = {
      {".", false, ".", "dot stays"},
      {"..", true, "..", "dot-dot stays"},
      {"a:b/c?", false, "a%3Ab\\c%3F", "separators turned, set encoded"},
      {"a /b.", false, "a%20\\b%2E", "blank and dot at the end of each component"},
      {"a /b.", true, "a %2Fb%2E", "with slashes only the end of the text"},
      {"x\\y", true, "x%5Cy", "backslash kept as a character"},
      {"t\x01", false, "t%01", "control characters"},
      {"<>|\"*", false, "%3C%3E%7C%22%2A", "the rest of the set"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(F::UNIXToDOS(c.unix_name, c.slashes), c.dos) << c.why;
    // The row with a control character is checked in the encoding direction only.
    if (c.unix_name.find('\x01') == std::string::npos) {
      EXPECT_EQ(F::DOSToUNIX(c.dos, c.slashes), c.unix_name) << "reverse: " << c.why;
    }
  }
  // Decoding follows what UNIXToDOS would produce. It encodes a blank only at the end of a
  // component, so "%20" in the middle must be literal text of the name and is left alone.
  EXPECT_EQ(F::DOSToUNIX("a%20b", false), "a%20b") << "%20 inside a component is no encoding";
  EXPECT_EQ(F::DOSToUNIX("a%2Fb", false), "a%2Fb") << "%2F only with aSlashes";
}

TEST(FilenameUtilsTest, DrivesAndVolumes) {
  struct Case { std::string in; std::string extract, remove; bool is_drive, uses_letter; const char* why; };
  const Case cases[] = {
      {"C:\\x", "C:", "\\x", false, true, "drive name"},
      {" C:\\ ", "C:", " C:\\ ", true, false, "trimmed drive: a drive, but the name itself starts with a blank"},
      {"\\\\?\\C:\\x", "\\\\?\\C:", "\\x", false, true, "long drive name"},
      {"\\\\?\\UNC\\s\\h\\x", "\\\\?\\UNC\\s\\h", "\\x", false, false, "long share"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5\\d",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5", "\\d", false, false, "device path"},
      {"\\\\?\\GLOBALROOT\\Device\\X", "\\\\?\\GLOBALROOT\\Device\\X", "\\\\?\\GLOBALROOT\\Device\\X", false, false,
       "device path with one backslash after the prefix: the whole name"},
      {"\\\\?\\GLOBALROOT\\Device", "", "\\\\?\\GLOBALROOT\\Device", false, false, "no backslash after the prefix"},
      {"\\\\?\\Volume{g}\\x", "\\\\?\\Volume{g}", "\\x", false, false, "volume name"},
      {"\\\\.\\pipe\\p", "\\\\.\\pipe", "\\p", false, false, "pipe"},
      {"x\\y", "", "x\\y", false, false, "relative"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(F::ExtractDrive(c.in), c.extract) << c.why;
    EXPECT_EQ(F::RemoveDrive(c.in), c.remove) << c.why;
    EXPECT_EQ(F::IsDrive(c.in), c.is_drive) << c.why;
    EXPECT_EQ(F::IsUsingDriveLetter(c.in), c.uses_letter) << c.why;
  }
  std::string guid;
  EXPECT_EQ(F::RemoveVolumeGUID(" \\\\?\\Volume{a-b}\\dir ", guid), "\\dir");
  EXPECT_EQ(guid, "\\\\?\\Volume{a-b}");
  // guid still holds the value of the previous successful call, so the next check proves that a
  // failed call clears it.
  EXPECT_EQ(F::RemoveVolumeGUID("\\\\?\\Volume{open", guid), "\\\\?\\Volume{open") << "no closing brace";
  EXPECT_EQ(guid, "");
  EXPECT_TRUE(F::IsWSL(" \\\\WSL$\\Ubuntu\\x"));
  EXPECT_TRUE(F::IsWSL("\\\\wsl.localhost\\d"));
  EXPECT_FALSE(F::IsWSL("\\\\wsl\\d"));
  EXPECT_EQ(F::DiskSerialNumber(0x1A2B3C4Du), "1A2B-3C4D");
  EXPECT_EQ(F::ExtractUNCServer("\\\\?\\UNC\\srv\\s"), "srv");
  EXPECT_EQ(F::ExtractUNCServer("\\\\srv"), "srv");
  EXPECT_EQ(F::ExtractUNCServer("C:\\x"), "");
  // The result matches the three backslashes, not the two folder names.
  EXPECT_EQ(F::DirectoryCount("\\a\\b\\"), 3);
}

TEST(FilenameUtilsTest, ChangeFilename) {
  // A new name that equals the old one except for case is returned as it stands, path included;
  // this is how a change of case only gets through. Otherwise new_name takes the place of the last
  // component, and a trailing backslash survives.
  struct Case { std::string name, new_name, out; const char* why; };
  const Case cases[] = {
      {"C:\\a\\b.txt", "", "C:\\a\\b.txt", "empty new name"},
      {"C:\\a\\b.txt", "c:\\A\\B.TXT", "c:\\A\\B.TXT", "same name in other case"},
      {"C:\\a\\b.txt", "c.txt", "C:\\a\\c.txt", "last component replaced"},
      {"C:\\a\\b\\", "c", "C:\\a\\c\\", "trailing backslash kept"},
      {"b.txt", "c.txt", "b.txtc.txt", "no backslash: appended"},
  };
  for (const Case& c : cases) EXPECT_EQ(F::ChangeFilename(c.name, c.new_name), c.out) << c.why;
}

TEST(FilenameUtilsTest, RelativeAndAbsolute) {
  // Shared by both tables. In the second one rel holds the absolute path that is to be made
  // relative to base.
  struct Case { std::string rel, base, out; const char* why; };
  // Each ".." removes one folder and has no effect at the root: in "C:\a\..\..\..\x" the first
  // removes "a" and the other two change nothing, which leaves "C:\x".
  const Case rel_cases[] = {
      {"..\\x", "C:\\a\\b", "C:\\a\\x", "parent resolved"},
      {".\\x\\.\\y", "C:\\a\\", "C:\\a\\x\\y", "dots removed"},
      {"..\\..\\..\\x", "C:\\a", "C:\\x", "never above the root"},
      {"x\\", "\\\\srv\\sh", "\\\\srv\\sh\\x\\", "share root, trailing backslash kept"},
      {std::string(300, 'a'), "C:\\", "", "too long for the buffer"},
  };
  for (const Case& c : rel_cases) EXPECT_EQ(F::RelativeToAbsolute(c.rel, c.base), c.out) << c.why;
  // In the second row the drives match without regard to case and nothing else is shared, so both
  // folders of "a\b" are climbed, "..\..\", before "x\f" is added.
  const Case abs_cases[] = {
      {"C:\\a\\b\\f.txt", "C:\\a", ".\\b\\f.txt", "below the base"},
      {"C:\\x\\f", "c:\\a\\b", "..\\..\\x\\f", "up and down, drive in any case"},
      {"D:\\x", "C:\\a", "", "different drives"},
  };
  for (const Case& c : abs_cases) EXPECT_EQ(F::AbsoluteToRelative(c.rel, c.base), c.out) << c.why;
  // The base is compared with its trailing backslash added, so what remains starts with the
  // component itself and not with a delimiter.
  EXPECT_EQ(F::RemoveBaseFolder("C:\\Base", "c:\\base\\" + kEmoji + "\\f"), kEmoji + "\\f");
  EXPECT_EQ(F::RemoveBaseFolder("C:\\Base", "C:\\Other\\f"), "");
  EXPECT_EQ(F::RemoveBaseFolder("\\\\srv\\s", "\\\\srv\\s\\f"), "") << "shares are never a base";
  EXPECT_EQ(F::RemoveBaseFolder("", "C:\\f"), "");
}

TEST(FilenameUtilsTest, PathTexts) {
  EXPECT_TRUE(F::FolderNamesAreSpaces("C:\\a\\  \\b"));
  // An empty component between two backslashes does not count as blank; at least one blank is
  // needed.
  EXPECT_FALSE(F::FolderNamesAreSpaces("C:\\a\\\\b"));
  // The first name supplies the spelling for its own length, with slashes turned, and the second
  // supplies the rest: seven characters "c:\Data", then "\Sub\f" from position 8 on.
  EXPECT_EQ(F::CasePriority("c:/Data", "C:\\DATA\\Sub\\f"), "c:\\Data\\Sub\\f");
  EXPECT_EQ(F::CasePriority("c:\\" + kEmoji, "C:\\" + kEmoji + "x"), "c:\\" + kEmoji + "x") << "cut by characters";
  EXPECT_EQ(F::CasePriority("C:\\long\\name", "c:\\l"), "C:\\long\\name");
  EXPECT_EQ(F::IMAPFolderToDos("a/b"), "\\a\\b\\");
  EXPECT_EQ(F::RemoveDoubleForwardSlashes("https://h//a///b"), "https://h/a/b");
  // Only the "//" of a scheme is kept. A leading pair collapses, unlike the leading backslash pair
  // of a share in RemoveDoubleBackslashes.
  EXPECT_EQ(F::RemoveDoubleForwardSlashes("//a//b"), "/a/b");
}

TEST(FilenameUtilsTest, ParseUrls) {
  struct Case {
    std::string url; bool ok; TFTPType type; std::string user, pass, host, path; int port; const char* why;
  };
  const Case cases[] = {
      {" ftp://u:p@host:21/dir/f ", true, EFTPT_FTP, "u", "p", "host", "/dir/f", 21, "everything"},
      {"SFTP://host", true, EFTPT_SFTP, "", "", "host", "", 0, "scheme in upper case"},
      {"ftps://user:2121", true, EFTPT_FTPS, "", "", "user", "", 2121, "user:number read as host and port"},
      {"ftp://a@b@host/x", true, EFTPT_FTP, "a@b", "", "host", "/x", 0, "the last @ ends the user"},
      {"host:990", true, EFTPT_Unknown, "", "", "host", "", 990, "no scheme: host and port"},
      {"host", false, EFTPT_Unknown, "", "", "host", "", 0, "no scheme, no port"},
      {"host:0", false, EFTPT_Unknown, "", "", "host", "", 0, "port must be above 0"},
  };
  for (const Case& c : cases) {
    TFTPType type;
    std::string user, pass, host, path;
    // No row expects -1, so a path through the parser that leaves the port unset shows up. The
    // outputs are compared for refused texts too: "host" fails, yet its host name is filled in.
    int port = -1;
    EXPECT_EQ(F::ParseFTPUrl(c.url, type, user, pass, host, path, port), c.ok) << c.why;
    EXPECT_EQ(type, c.type) << c.why;
    EXPECT_EQ(user, c.user) << c.why;
    EXPECT_EQ(pass, c.pass) << c.why;
    EXPECT_EQ(host, c.host) << c.why;
    EXPECT_EQ(path, c.path) << c.why;
    EXPECT_EQ(port, c.port) << c.why;
  }
  bool https = false;
  std::string stripped;
  EXPECT_TRUE(F::ParseHTTPUrl(" HTTPS://host:8080/x/y", https, stripped));
  EXPECT_TRUE(https);
  // The port stays and the path goes, whereas StripHTTPFromUrl below keeps the path.
  EXPECT_EQ(stripped, "host:8080");
  EXPECT_FALSE(F::ParseHTTPUrl("ftp://h", https, stripped));
  EXPECT_EQ(F::StripHTTPFromUrl(" http://h/x "), "h/x");
  EXPECT_EQ(F::StripHTTPFromUrl("ftp://h"), "");
}

TEST(FilenameUtilsTest, BlockedExtensions) {
  const std::string list = F::BannedExtensions();
  EXPECT_EQ(list.substr(0, 12), "ADE,ADP,BAS,");
  // The comma in front makes sure that an entry begins with WSH, so the end of a longer entry
  // cannot match.
  EXPECT_NE(list.find(",WSH"), std::string::npos);
  // The extensions are random, so one draw says little; 200 draws make a missing check against the
  // list likely to show, but a pass is no proof.
  for (int k = 0; k < 200; ++k) {
    const std::string ext = F::RandomExtension();
    ASSERT_EQ(ext.size(), 3u);
    // A plain search is enough because the extension contains no comma and so cannot match across
    // the border of two entries.
    EXPECT_EQ(list.find(ext), std::string::npos) << ext;
    for (char c : ext) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << ext;
  }
}

}  // namespace
}  // namespace twp
