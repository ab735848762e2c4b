/*
 * Writes INI text into files and "user." attributes of the temporary folder and reads single
 * values back through GetPrivateProfileStringW. The Read helper also checks, on each call, that
 * the returned count matches the UTF-16 length of the value. The default "none" marks a value that
 * was not found.
 */
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/win/WinFsTestUtil.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinProfile.h"

namespace twp::platform::win {
namespace {

class ProfileTest : public testing::WinFsTest {
 protected:
  std::string Read(const std::string& section, const std::string& key, const std::string& file,
                   DWORD size = 64, const std::string& def = "none") {
    std::string value;
    const DWORD n = GetPrivateProfileStringW(section, key, def, value, size, file);
    EXPECT_EQ(n, Utf16Length(value));
    return value;
  }
  void SetStream(const std::string& rel, const std::string& stream, const std::string& text) {
    // Set with the native call, so the test fixes the attribute name that a stream is expected to
    // have.
    ASSERT_EQ(::setxattr(N(rel).c_str(), ("user." + stream).c_str(), text.data(), text.size(), 0), 0);
  }
};

TEST_F(ProfileTest, ValuesOfFilesAndStreams) {
  // The second section mixes indentation, blanks around the equals sign, quotes and a carriage
  // return, all of which must vanish from the value.
  MakeFile("a.ini", "; comment\n[One]\nk=1\n[Two]\n  Key = \"quoted value\" \r\nlong=abcdefghijklmnopqrstuvwxyz\nwide=ab\xF0\x9F\x98\x80z\n");
  EXPECT_EQ(Read("two", "KEY", W("a.ini")), "quoted value") << "names ignore case, quotes go";
  EXPECT_EQ(Read("One", "k", W("a.ini")), "1");
  EXPECT_EQ(Read("One", "key", W("a.ini")), "none") << "the key is in another section";
  EXPECT_EQ(Read("Two", "long", W("a.ini"), 17), "abcdefghijklmnop") << "room for 16 and the zero";
  EXPECT_EQ(Read("Two", "wide", W("a.ini"), 4), "ab") << "a character is never split";
  EXPECT_EQ(Read("Two", "k", W("missing.ini"), 3, " default "), "de") << "the default, trimmed and cut";

  MakeFile("f.txt");
  SetStream("f.txt", "Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(Read("ZoneTransfer", "ZoneId", W("f.txt") + ":Zone.Identifier"), "3");
  EXPECT_EQ(Read("ZoneTransfer", "ZoneId", W("f.txt") + ":Zone.Identifier:$DATA"), "3");
  EXPECT_EQ(Read("ZoneTransfer", "ZoneId", W("f.txt") + ":Other"), "none");
  EXPECT_EQ(Read("ZoneTransfer", "ZoneId", W("f.txt")), "none") << "the file itself holds no INI text";
}

TEST_F(ProfileTest, StreamsStayInsideTheSandbox) {
  MakeDir("box");
  MakeFile("outside");
  SetStream("outside", "Zone.Identifier", "[ZoneTransfer]\nZoneId=3\n");
  MakeLink("box/link", N("outside"));
  // The same read succeeds while no sandbox is set, which shows that the later "none" comes from
  // the sandbox and not from a broken link.
  EXPECT_EQ(Read("ZoneTransfer", "ZoneId", W("box\\link:Zone.Identifier")), "3");
  // TearDown lifts the sandbox again.
  ASSERT_TRUE(SetSandboxRoot(N("box")));
  EXPECT_EQ(Read("ZoneTransfer", "ZoneId", W("box\\link:Zone.Identifier")), "none");
}

}  // namespace
}  // namespace twp::platform::win
