/*
 * Checks the script grammar in both directions: the lines FormatValue writes for chosen values,
 * and the entries ScanScript reports for chosen texts. Scan joins SplitLines and ScanScript, so
 * the reading tests start from plain text as a whole file would hold it, and the wrapping test
 * sends formatted lines back through it to compare the bytes.
 */
#include "platform/win/RegScript.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace twp::platform::win::regscript {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects copies of what the sink is handed. versioned receives the answer of ScanScript, to tell
// a refused script from one without entries; both give an empty list.
std::vector<ScriptEntry> Scan(const std::string& text, bool* versioned = nullptr) {
  std::vector<ScriptEntry> entries;
  const bool ok = ScanScript(SplitLines(text), [&](const ScriptEntry& e) { entries.push_back(e); });
  if (versioned) *versioned = ok;
  return entries;
}

TEST(RegScriptTest, ValueForms) {
  // One value and the single line expected for it; why names the case in a failure message.
  struct Case {
    const char* why;
    std::string name;
    DWORD type;
    Bytes data;
    bool exact;
    std::string line;
  };
  const Case cases[] = {
      {"dword in eight lowercase digits", "n", 4, {0x1a, 0, 0, 0}, false, "\"n\"=dword:0000001a"},
      {"the default value is @", "", 1, TextToRegSz("x"), false, "@=\"x\""},
      {"quotes and backslashes escaped", "a\"b\\c", 1, TextToRegSz("C:\\x \"y\""), true,
       "\"a\\\"b\\\\c\"=\"C:\\\\x \\\"y\\\"\""},
      {"type 10 in decimal", "n", 10, {1, 2}, false, "\"n\"=hex(10):01,02"},
      {"REG_QWORD is hex(b)", "n", 11, {1, 0, 0, 0, 0, 0, 0, 0}, false, "\"n\"=hex(b):01,00,00,00,00,00,00,00"},
      {"binary", "n", 3, {0xab}, false, "\"n\"=hex:ab"},
      {"empty binary", "n", 3, {}, false, "\"n\"=hex:"},
      {"the export cuts a text at its NUL", "n", 1, {'a', 0, 0, 0, 'b', 0, 0, 0}, false, "\"n\"=\"a\""},
      {"the store keeps such a text whole", "n", 1, {'a', 0, 0, 0, 'b', 0, 0, 0}, true,
       "\"n\"=hex(1):61,00,00,00,62,00,00,00"},
      {"a text without its NUL", "n", 1, {'a', 0}, true, "\"n\"=hex(1):61,00"},
      {"a text with a line break", "n", 1, {'a', 0, '\n', 0, 0, 0}, true, "\"n\"=hex(1):61,00,0a,00,00,00"},
      {"a dword of two bytes", "n", 4, {1, 2}, true, "\"n\"=hex(4):01,02"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = FormatValue(c.name, c.type, c.data, c.exact);
    // Fatal, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << c.why;
    EXPECT_EQ(lines[0], c.line) << c.why;
  }
}

TEST(RegScriptTest, LongBinaryWrapsBefore77AndReadsBack) {
  // A hundred bytes need several lines: 22 bytes after the 11 characters of "blob"=hex: to reach
  // 77, 25 on each full line that starts with two spaces, and 3 on the last.
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<std::string> lines = FormatValue("blob", 3, data, false);
  ASSERT_GT(lines.size(), 1u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].back(), '\\');
    // The backslash is counted here, so the cut lines of this value are 78 long.
    EXPECT_LE(lines[i].size(), 80u);
    EXPECT_GE(lines[i].size(), 77u);
    EXPECT_EQ(lines[i + 1].substr(0, 2), "  ");
  }
  std::string text = std::string(kVersionLine) + "\r\n\r\n[HKEY_CURRENT_USER\\k]\r\n";
  for (const std::string& l : lines) text += l + "\r\n";
  const auto entries = Scan(text);
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(entries[1].kind, ScriptEntry::kValue);
  EXPECT_EQ(entries[1].value.data, data);
  EXPECT_EQ(entries[1].value.type, 3u);
}

TEST(RegScriptTest, ScanReadsKeysValuesAndBadLines) {
  const std::string text =
      "; a comment before the version\n"
      "\n"
      "regedit4\n"
      "[HKEY_LOCAL_MACHINE\\Software\\A]\n"
      "; skipped\n"
      "\"s\"=\"two\n"
      "lines\"\n"
      "@=dword:ffffffff\n"
      "\"t\"=hex(7):61,00,00,00,00,00\n"
      "garbage\n"
      "\"x\"=wrong:1\n";
  bool versioned = false;
  const auto entries = Scan(text, &versioned);
  ASSERT_TRUE(versioned);
  // The key, the values s, @ and t, and the two bad lines; the comments, the empty line and the
  // version line give no entry.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].kind, ScriptEntry::kKey);
  EXPECT_EQ(entries[0].root_name, "HKEY_LOCAL_MACHINE");
  EXPECT_EQ(entries[0].path, "Software\\A");
  EXPECT_EQ(entries[1].kind, ScriptEntry::kValue);
  EXPECT_EQ(entries[1].value.data, TextToRegSz("two\r\nlines")) << "continued strings join with CR LF";
  EXPECT_EQ(entries[2].value.name, "");
  EXPECT_EQ(entries[2].value.data, (Bytes{0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(entries[3].value.type, 7u);
  EXPECT_EQ(entries[3].value.data, (Bytes{0x61, 0, 0, 0, 0, 0})) << "hex bytes are kept exactly";
  EXPECT_EQ(entries[4].kind, ScriptEntry::kBad);
  EXPECT_EQ(entries[4].line, 10);
  EXPECT_EQ(entries[5].kind, ScriptEntry::kBad);
}

TEST(RegScriptTest, MissingVersionLine) {
  // Starts as true so that the first check proves Scan has set it.
  bool versioned = true;
  Scan("[HKEY_CURRENT_USER\\x]\n", &versioned);
  EXPECT_FALSE(versioned);
  Scan("", &versioned);
  EXPECT_FALSE(versioned);
}

}  // namespace
}  // namespace twp::platform::win::regscript
