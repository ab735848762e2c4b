/*
 * Exercises the registry classes end to end through their public calls: script export and import,
 * typed values, key opening, moving, walking, searching, copying and INI export. Each test runs on
 * the shared fixture, which makes a fresh home directory first and removes it afterwards, so the
 * tests can reuse short key names and count on starting empty. A typical test opens or creates a
 * key, writes values relative to it, runs one operation and reads the result back. Because the
 * open key is state kept in the registry object, the order of OpenKey calls decides what later
 * relative names mean.
 */
#include "foundation/WideRegistry.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/RegScript.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"

namespace twp {
namespace {

using namespace platform::win;
using Bytes = std::vector<std::uint8_t>;

class WideRegistryTest : public ::testing::Test {
 protected:
  // Runs before the test body, so the variable is set before a test constructs its first registry
  // object.
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/twp-widereg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Assigned after the check, so home_ stays empty if no directory could be made.
    home_ = tmpl;
    ::setenv("TIDEWELLPERCH_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TIDEWELLPERCH_HOME");
    // The path goes into the shell command unquoted, which works because the template above has no
    // spaces or shell characters.
    std::system(("rm -rf " + home_).c_str());
  }

  // Every value below a key as "relative\path|name" -> (type, bytes).
  static std::map<std::string, std::pair<DWORD, Bytes>> Snapshot(const std::string& key) {
    // A sorted map makes two snapshots comparable with ==, whatever order the walk delivers the
    // values in.
    std::map<std::string, std::pair<DWORD, Bytes>> out;
    TTWWideRegistryEx reg;
    // An ASSERT cannot be used here, as it returns without a value and this function returns a
    // map. The key is named from the root, so `key` must come without a leading backslash.
    EXPECT_TRUE(reg.OpenKey("\\" + key, false)) << key;
    reg.Walk(
        [&](const std::string& k, const std::string& v, DWORD type, const void* data, int len) {
          // A key without values arrives with length 0, so it becomes an entry with type 0 and an
          // empty byte vector and still counts in a comparison.
          const auto* p = static_cast<const std::uint8_t*>(data);
          // Cuts the starting key and the backslash after it. With key "Software\Src" (12
          // characters), "Software\Src\Sub" becomes "Sub", and the starting key itself becomes the
          // empty string. This is what lets trees under different parents compare equal.
          const std::string rel = k.size() > key.size() ? k.substr(key.size() + 1) : "";
          out[rel + "|" + v] = {type, Bytes(p, p + len)};
        },
        true);
    return out;
  }

  // Reads an exported file and returns its text as UTF-8 without the byte-order mark, so that
  // tests can compare it with plain literals.
  static std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string raw = s.str();
    EXPECT_GE(raw.size(), 2u);
    EXPECT_EQ(raw.substr(0, 2), "\xFF\xFE") << "UTF-16LE with a byte-order mark";
    std::u16string units;
    // Starts after the two mark bytes and joins each pair low byte first. The casts to unsigned
    // char keep bytes from 0x80 up from being sign-extended into the high half. A lone last byte
    // would be dropped by the i + 1 bound.
    for (std::size_t i = 2; i + 1 < raw.size(); i += 2)
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8)));
    return Utf16ToUtf8(units);
  }

  // Writes the bytes as given, with no byte-order mark, so the import is also tested on plain
  // 8-bit files. The temporary stream is closed at the end of the statement, so the whole text is
  // on disk before the import opens it.
  static void WriteUtf8(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  std::string home_;
};

// Writes one value for each awkward case, exports the tree, imports it under another key and
// compares both trees byte for byte. The text checks in between pin the file format itself, which
// a round trip alone would not notice if export and import changed together.
TEST_F(WideRegistryTest, ExportThenImportGivesBackKeysValuesAndTypes) {
  struct Case {
    const char* why;
    const char* key;
    std::string name;
    DWORD type;
    Bytes data;
  };
  // The bytes run from 0 to 199 without repeats, so a piece lost or doubled where the export wraps
  // the line would change the result.
  Bytes blob(200);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i);
  const Case cases[] = {
      {"text with quotes and backslashes", "", "Path", REG_SZ, regscript::TextToRegSz("C:\\a \"b\" \\\\srv\\")},
      {"a default value", "", "", REG_SZ, regscript::TextToRegSz("the default")},
      {"a default value in a subkey", "Sub", "", REG_DWORD, {7, 0, 0, 0}},
      {"a name with quote and backslash", "Sub", "we\"ird\\name", REG_SZ, regscript::TextToRegSz("x")},
      {"a dword", "", "Count", REG_DWORD, {0x1a, 0, 0, 0}},
      {"a binary that wraps", "Sub\\Deeper", "Blob", REG_BINARY, blob},
      {"an empty binary", "Sub", "Nothing", REG_BINARY, {}},
      {"type 10", "", "Ten", 10, {1, 2, 3}},
      {"a qword (type 11)", "", "Q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"type 4660", "", "Odd type", 0x1234, {0xff}},
      {"expandable text", "", "Exp", REG_EXPAND_SZ, regscript::TextToRegSz("%PATH%;x")},
      {"a multi-string", "", "Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {"non-ASCII text", "Sub", "Ünïcode ✓", REG_SZ, regscript::TextToRegSz("Grüße 𝄞")},
  };
  {
    // This block ends the writing object before the export starts, so what is exported comes from
    // the store and not from state left in one object.
    TTWWideRegistryEx reg;
    for (const Case& c : cases) {
      // The separator is added only for a non-empty subkey, so an empty one gives "\Software\Src"
      // without a trailing backslash. The leading backslash is needed because the key from the
      // previous round is still open and a relative name would nest below it.
      ASSERT_TRUE(reg.OpenKey(std::string("\\Software\\Src") + (*c.key ? "\\" : "") + c.key, true)) << c.why;
      // Raw bytes with an explicit type number are used because the typed writers cannot produce
      // cases such as type 4660 or an odd-length type 10.
      reg.WriteTypedBinaryData(c.name, c.type, c.data.data(), static_cast<int>(c.data.size()));
    }
    // One call makes two keys without values, Empty and Inner below it. They test that keys
    // survive the round trip even with nothing in them.
    ASSERT_TRUE(reg.CreateKey("\\Software\\Src\\Empty\\Inner"));
  }
  const std::string file = home_ + "/export.reg";
  TTWWideRegistryEx reg;
  ASSERT_TRUE(reg.OpenKey("\\Software\\Src", false));
  ASSERT_TRUE(reg.ExportKey(file));

  const std::string text = FileText(file);
  // rfind with start position 0 can match only at the beginning, so this is a starts-with test.
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Src]\r\n", 0), 0u);
  // The stored bytes 1a 00 00 00 are little-endian, so the script shows the number as 0000001a.
  EXPECT_NE(text.find("\"Count\"=dword:0000001a\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"Ten\"=hex(10):01,02,03\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"Q\"=hex(b):"), std::string::npos);
  EXPECT_NE(text.find("\"Path\"=\"C:\\\\a \\\"b\\\" \\\\\\\\srv\\\\\"\r\n"), std::string::npos);
  EXPECT_NE(text.find(",\\\r\n  "), std::string::npos) << "long binaries continue on indented lines";
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Src\\Empty\\Inner]\r\n\r\n"), std::string::npos)
      << "an empty key gives its line alone";
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n") << "a final empty line";

  std::vector<std::string> errors;
  // The key names in the file start with the old prefix, which the import replaces with the new
  // one. The copy therefore lands beside the source instead of overwriting it, and both can be
  // compared.
  ASSERT_TRUE(reg.ImportRegFile(file, {"Software\\Src"}, "Software\\Dst",
                                [&](const std::string& m, int line) { errors.push_back(m + "@" + std::to_string(line)); }));
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  const auto source = Snapshot("Software\\Src");
  const auto copy = Snapshot("Software\\Dst");
  EXPECT_EQ(copy, source);
  // Guards against two equal but incomplete snapshots: 13 cases with distinct key and name pairs
  // plus the two empty keys make 15 entries.
  EXPECT_EQ(source.size(), std::size(cases) + 2 /* Empty and Empty\Inner */);
}

// Covers three behaviours of the import: which first lines it accepts, how it goes on after faulty
// lines, and that callbacks turn it into a dry run.
TEST_F(WideRegistryTest, ImportVersionLinesAndFaultyLines) {
  TTWWideRegistryEx reg;
  const std::string file = home_ + "/in.reg";
  WriteUtf8(file, "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Imp]\r\n\"a\"=\"1\"\r\n");
  EXPECT_TRUE(reg.ImportRegFile(file));
  ASSERT_TRUE(reg.OpenKey("\\Imp", false));
  EXPECT_EQ(reg.ReadString("a"), "1");

  WriteUtf8(file, "[HKEY_CURRENT_USER\\Imp]\r\n");
  // A missing version line raises, unlike the line faults further down, which go to the callback.
  try {
    reg.ImportRegFile(file);
    FAIL() << "a file without a version line is refused";
  } catch (const platform::rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "Bad file format. Missing version information in first line.");
  }

  WriteUtf8(file,
            "Windows Registry Editor Version 5.00\n"
            "\"early\"=\"no key yet\"\n"               // line 2
            "[HKEY_NOWHERE\\X]\n"                       // line 3
            "[HKEY_CURRENT_USER\\Imp2]\n"
            "junk\n"                                    // line 5
            "\"ok\"=dword:00000002\n"
            "\"bad\"=hex:1,zz\n");                      // line 7
  std::vector<std::pair<std::string, int>> errors;
  // The result is False because some lines failed, even though the good lines were stored.
  EXPECT_FALSE(reg.ImportRegFile(file, {}, "", [&](const std::string& m, int line) { errors.emplace_back(m, line); }));
  // Must stop the test on a mismatch, since the next lines index the vector.
  ASSERT_EQ(errors.size(), 4u);
  // Line numbers count from 1 and include the version line. The four faults are a value before any
  // key, an unknown root, a line that is neither key nor value, and a hex byte that is not
  // hexadecimal.
  EXPECT_EQ(errors[0].second, 2);
  EXPECT_EQ(errors[1].second, 3);
  EXPECT_EQ(errors[2].second, 5);
  EXPECT_EQ(errors[3].second, 7);
  ASSERT_TRUE(reg.OpenKey("\\Imp2", false));
  EXPECT_EQ(reg.ReadInteger("ok"), 2) << "the import goes on after a faulty line";

  // With callbacks, keys and values are only reported.
  std::vector<std::string> seen;
  // Answers True for each item and leaves the abort flag alone, so the key missing afterwards is
  // not due to a refusal.
  auto note = [&](HKEY, const std::string& name, bool&) {
    seen.push_back(name);
    return true;
  };
  WriteUtf8(file, "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\OnlySeen]\n\"v\"=\"x\"\n");
  EXPECT_TRUE(reg.ImportRegFile(file, {}, "", {}, note, note));
  // Names are reported without the root, which comes as the separate handle argument. A key ends
  // in a backslash and a value is that key path plus its name.
  EXPECT_EQ(seen, (std::vector<std::string>{"\\OnlySeen\\", "\\OnlySeen\\v"}));
  EXPECT_FALSE(reg.KeyExists("\\OnlySeen"));
}

// Writes one value of each kind, reads them back, then checks that reads of the wrong type or size
// raise instead of converting.
TEST_F(WideRegistryTest, TypedReadsCheckTypeAndSize) {
  TTWWideRegistryEx reg;
  ASSERT_TRUE(reg.OpenKey("\\Typed", true));
  reg.WriteInteger("Int", -5);
  reg.WriteString("Str", "text");
  reg.WriteExpandString("Exp", "%X%");
  reg.WriteBool("Bool", true);
  reg.WriteFloat("Float", 2.5);
  // Stored as a count of 1/10000, so 12.3456 is kept as 123456 and the exact comparison below
  // holds.
  reg.WriteCurrency("Money", 12.3456);
  // The fraction .75 is 18:00. The number is exact in binary, so it can be compared without a
  // tolerance.
  reg.WriteDateTime("When", 45000.75);
  const std::uint8_t four[4] = {1, 2, 3, 4};
  // Four bytes, so that the same value serves a good binary read and, below, a float read that
  // needs exactly eight.
  reg.WriteBinaryData("Four", four, 4);

  EXPECT_EQ(reg.ReadInteger("Int"), -5);
  EXPECT_EQ(reg.ReadString("Str"), "text");
  EXPECT_EQ(reg.ReadString("Exp"), "%X%") << "not expanded";
  EXPECT_EQ(reg.ReadString("Missing"), "");
  EXPECT_TRUE(reg.ReadBool("Bool"));
  EXPECT_EQ(reg.ReadFloat("Float"), 2.5);
  EXPECT_EQ(reg.ReadCurrency("Money"), 12.3456);
  EXPECT_EQ(reg.ReadDateTime("When"), 45000.75);
  EXPECT_EQ(reg.GetDataType("When"), TRegDataType::rdBinary);
  EXPECT_EQ(reg.GetDataSize("When"), 8);
  EXPECT_EQ(reg.GetDataSize("Missing"), -1);
  std::uint8_t buffer[8] = {};
  EXPECT_EQ(reg.ReadBinaryData("Four", buffer, 8), 4);
  EXPECT_EQ(buffer[3], 4);
  // A missing value gives 0 here and an empty text in ReadString, whereas ReadInteger raises for
  // it.
  EXPECT_EQ(reg.ReadBinaryData("Missing", buffer, 8), 0);

  struct Case {
    const char* why;
    std::function<void()> read;
    // Compared as text because the handler catches the common base class. ReadString raises a
    // different class from the other reads, and callers that catch one of them depend on that.
    const char* class_name;
    const char* message;
  };
  const Case cases[] = {
      {"a string read of a dword", [&] { reg.ReadString("Int"); }, "ERegistryException", "Invalid data type for 'Int'"},
      {"an integer read of a text", [&] { reg.ReadInteger("Str"); }, "EExRegistryException",
       "Invalid data type for 'Str'"},
      {"an integer read of a missing value", [&] { reg.ReadInteger("Missing"); }, "EExRegistryException",
       "Failed to get data for 'Missing'"},
      {"a float read of 4 bytes", [&] { reg.ReadFloat("Four"); }, "EExRegistryException",
       "Invalid data type for 'Four'"},
      {"a date read of a text", [&] { reg.ReadDateTime("Str"); }, "EExRegistryException",
       "Invalid data type for 'Str'"},
      {"a binary read into a small buffer", [&] { reg.ReadBinaryData("When", buffer, 4); }, "EExRegistryException",
       "Invalid data type for 'When'"},
      {"a binary read of a text", [&] { reg.ReadBinaryData("Str", buffer, 8); }, "EExRegistryException",
       "Invalid data type for 'Str'"},
  };
  for (const Case& c : cases) {
    try {
      c.read();
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.why << ": no exception";
    } catch (const platform::rtl::Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.class_name) << c.why;
      EXPECT_EQ(e.Message(), c.message) << c.why;
    }
  }
}

TEST_F(WideRegistryTest, KeysOpenRelativeOrFromTheRoot) {
  TTWWideRegistryEx reg;
  ASSERT_TRUE(reg.OpenKey("\\A\\B", true));
  EXPECT_EQ(reg.CurrentPath(), "A\\B");
  // No leading backslash, so the name is resolved below A\B, which the previous call left open.
  ASSERT_TRUE(reg.OpenKey("C", true));
  EXPECT_EQ(reg.CurrentPath(), "A\\B\\C") << "relative to the open key";
  ASSERT_TRUE(reg.OpenKey("\\A", false));
  EXPECT_EQ(reg.CurrentPath(), "A");
  EXPECT_TRUE(reg.KeyExists("B\\C"));
  EXPECT_TRUE(reg.HasSubKeys());
  EXPECT_FALSE(reg.OpenKey("\\Nope", false));
  // Must directly follow the failed open, because a later registry call can replace the thread's
  // last error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(reg.CurrentPath(), "A") << "a failed open keeps the open key";

  // Uses a second object, so that narrowing its Access to reading does not affect `reg`, which
  // still has to delete keys below.
  auto ro = TTWWideRegistryEx::Create32();
  ASSERT_TRUE(ro->OpenKeyReadOnly("\\A\\B"));
  EXPECT_EQ(ro->Access(), static_cast<DWORD>(KEY_READ | KEY_WOW64_32KEY)) << "the mask that worked, view kept";
  // Opening read-only changed the rights of the open key itself, so a write through it raises.
  EXPECT_THROW(ro->WriteString("x", "y"), EExRegistryException);

  std::vector<std::string> names;
  // `reg` still has A open, so only its direct child B is listed and not C below it.
  reg.GetKeyNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"B"});
  // Works on the key that `reg` itself has open, and while `ro` holds B inside it.
  EXPECT_TRUE(reg.DeleteKey("\\A"));
  EXPECT_FALSE(reg.KeyExists("\\A")) << "deleted with its subkeys";
}

TEST_F(WideRegistryTest, MoveAndRename) {
  TTWWideRegistryEx reg;
  ASSERT_TRUE(reg.OpenKey("\\M\\Old\\Child", true));
  reg.WriteInteger("n", 1);
  ASSERT_TRUE(reg.OpenKey("\\M\\Exists", true));
  reg.WriteInteger("keep", 2);
  reg.CloseKey();

  // MoveKey returns nothing, so a refused move can be told from a completed one only by looking at
  // the keys afterwards.
  reg.MoveKey("\\M\\Old", "\\M\\Exists", true);
  EXPECT_TRUE(reg.KeyExists("\\M\\Old")) << "moving onto an existing key does nothing";
  // With deletion, a target inside the source would be removed together with it, so the call must
  // leave both names as they were.
  reg.MoveKey("\\M\\Old", "\\M\\Old\\Inside", true);
  EXPECT_TRUE(reg.KeyExists("\\M\\Old\\Child")) << "moving a key into itself does nothing";
  EXPECT_FALSE(reg.KeyExists("\\M\\Old\\Inside"));

  reg.MoveKey("\\M\\Old", "\\M\\New", true);
  EXPECT_FALSE(reg.KeyExists("\\M\\Old"));
  ASSERT_TRUE(reg.OpenKey("\\M\\New\\Child", false));
  EXPECT_EQ(reg.ReadInteger("n"), 1);

  // The open key is now M\New\Child, so the renames below act on values there.
  reg.WriteStrings("multi", {"a", "b"});
  reg.RenameValue("multi", "renamed");
  EXPECT_FALSE(reg.ValueExists("multi"));
  // GetValueType is needed because TRegDataType has no member for multi-strings and could not show
  // that the type survived.
  EXPECT_EQ(reg.GetValueType("renamed"), static_cast<DWORD>(REG_MULTI_SZ)) << "the raw type is kept";
  reg.WriteInteger("other", 3);
  reg.RenameValue("renamed", "other");
  EXPECT_EQ(reg.ReadInteger("other"), 3) << "renaming onto an existing value does nothing";
}

TEST_F(WideRegistryTest, MultiStrings) {
  TTWWideRegistryEx reg;
  ASSERT_TRUE(reg.OpenKey("\\Multi", true));
  std::vector<std::string> out;
  reg.WriteStrings("list", {"one", "zwei ✓", "three"});
  reg.ReadStrings("list", out);
  EXPECT_EQ(out, (std::vector<std::string>{"one", "zwei ✓", "three"}));
  reg.WriteStrings("empty", {});
  // Each NUL is one UTF-16 unit of two bytes, which gives the 4.
  EXPECT_EQ(reg.GetDataSize("empty"), 4) << "an empty multi-string is two NULs";
  // `out` still holds three entries from the first read, so this also shows that ReadStrings
  // empties the list before filling it.
  reg.ReadStrings("empty", out);
  EXPECT_TRUE(out.empty());
  reg.WriteString("text", "x");
  try {
    reg.ReadStrings("text", out);
    FAIL();
  } catch (const EExRegistryException& e) {
    EXPECT_EQ(e.Message(), "String list expected: text");
  }
  // Unlike ReadString, which answers an empty text, ReadStrings raises for a missing value.
  EXPECT_THROW(reg.ReadStrings("missing", out), EExRegistryException);
}

// The keys are created in the order b, a, c, while the expected visits are in name order.
TEST_F(WideRegistryTest, WalkFiltersAndSize) {
  TTWWideRegistryEx reg;
  ASSERT_TRUE(reg.OpenKey("\\W\\b", true));
  reg.WriteInteger("v", 1);
  ASSERT_TRUE(reg.OpenKey("\\W\\a", true));
  ASSERT_TRUE(reg.OpenKey("\\W\\c", true));
  reg.WriteString("skip", "x");
  reg.WriteString("take", "y");
  ASSERT_TRUE(reg.OpenKey("\\W", false));

  std::vector<std::string> visits;
  EXPECT_TRUE(reg.Walk([&](const std::string& k, const std::string& v, DWORD type, const void*, int len) {
    visits.push_back(k + "|" + v + "|" + std::to_string(type) + "|" + std::to_string(len));
  }, true));
  // A key without values still gives one visit, with type 0 and length 0. The one-letter texts
  // have length 4: one UTF-16 unit for the letter and one for the closing NUL.
  EXPECT_EQ(visits, (std::vector<std::string>{"W||0|0", "W\\a||0|0", "W\\b|v|4|4", "W\\c|skip|1|4", "W\\c|take|1|4"}));

  visits.clear();
  // Filters receive full paths below the root, for a value with its name appended, hence
  // "W\c\skip". Refusing a key or value leaves it out, and the walk goes on with the next one.
  EXPECT_TRUE(reg.Walk(
      [&](const std::string& k, const std::string& v, DWORD, const void*, int) { visits.push_back(k + "|" + v); }, true,
      true, {}, [](HKEY, const std::string& k, bool&) { return k != "W\\b"; },
      [](HKEY, const std::string& v, bool&) { return v != "W\\c\\skip"; }));
  EXPECT_EQ(visits, (std::vector<std::string>{"W|", "W\\a|", "W\\c|take"}));

  // The filter answers True even when it sets the flag, which shows that the abort counts
  // regardless of the answer.
  EXPECT_FALSE(reg.Walk([](auto&&...) {}, true, true, {}, [](HKEY, const std::string& k, bool& abort) {
    abort = k == "W\\b";
    return true;
  })) << "an abort ends the walk with False";

  std::int64_t size = 0;
  EXPECT_TRUE(reg.GetValuesSize(size));
  // Three values of 4 bytes each: the integer in b and the two short texts in c.
  EXPECT_EQ(size, 12);
  ASSERT_TRUE(reg.OpenKey("\\W\\a", false));
  // The call still succeeds when there is no data; the -1 is reported through the parameter, not
  // as a failure.
  EXPECT_TRUE(reg.GetValuesSize(size));
  EXPECT_EQ(size, -1) << "no data at all";
}

TEST_F(WideRegistryTest, SearchRunsFromTheOpenKeyOnwards) {
  TTWWideRegistryEx reg;
  for (const char* key : {"\\S\\a\\match1", "\\S\\b", "\\S\\c\\x"}) ASSERT_TRUE(reg.OpenKey(key, true));
  ASSERT_TRUE(reg.OpenKey("\\S\\b", false));
  reg.WriteString("Other", "");
  reg.WriteString("the MATCH value", "");
  ASSERT_TRUE(reg.OpenKey("\\S\\c", false));
  reg.WriteString("match", "");

  // The starting point matters here: a\match1 also matches but sorts before b, while c is reached
  // as the next sibling although it is not below b.
  ASSERT_TRUE(reg.OpenKey("\\S\\b", false));
  std::string path, value;
  std::vector<std::string> found;
  // FindFirst stores the text and options, and each FindNext continues from the saved position,
  // overwriting path and value. The loop ends at the first False.
  for (bool ok = reg.FindFirst("match", rsKeys | rsValues, false, path, value); ok; ok = reg.FindNext(path, value))
    found.push_back(path + "|" + value);
  EXPECT_EQ(found, (std::vector<std::string>{"S\\b|the MATCH value", "S\\c|match"}))
      << "keys before the open key (S\\a) are not visited; names come back as stored";

  ASSERT_TRUE(reg.OpenKey("\\S", false));
  found.clear();
  // Only key names are searched, so the value named "match" is not considered. The whole name must
  // match, with case ignored, and a key hit leaves the value name empty.
  for (bool ok = reg.FindFirst("MATCH1", rsKeys, true, path, value); ok; ok = reg.FindNext(path, value))
    found.push_back(path + "|" + value);
  EXPECT_EQ(found, (std::vector<std::string>{"S\\a\\match1|"}));

  // The first hit is the key a\match1, and matching values in b and c are still to come. The False
  // below therefore comes from the cancel and not from running out of matches.
  ASSERT_TRUE(reg.FindFirst("match", rsKeys | rsValues, false, path, value));
  reg.CancelSearch();
  EXPECT_FALSE(reg.FindNext(path, value));
}

TEST_F(WideRegistryTest, CopiesBetweenObjects) {
  TTWWideRegistryEx src, dst;
  ASSERT_TRUE(src.OpenKey("\\C\\From\\Tree\\Leaf", true));
  src.WriteInteger("deep", 9);
  ASSERT_TRUE(src.OpenKey("\\C\\From", false));
  src.WriteString("single", "s");
  ASSERT_TRUE(dst.OpenKey("\\C\\To", true));

  dst.CopyValueFromReg("single", src, true);
  EXPECT_EQ(dst.ReadString("single"), "s");
  EXPECT_FALSE(src.ValueExists("single"));
  // "Tree" is looked up below the open key of `src` and recreated below the open key of `dst`, so
  // both objects must have the right key open first.
  dst.CopyKeyFromReg("Tree", src, true);
  EXPECT_FALSE(src.KeyExists("Tree"));
  ASSERT_TRUE(dst.OpenKey("Tree\\Leaf", false));
  EXPECT_EQ(dst.ReadInteger("deep"), 9);
  EXPECT_THROW(dst.CopyValueFromReg("missing", src, false), EExRegistryException);

  // A key copied into its own tree with deletion would destroy itself: refused.
  ASSERT_TRUE(src.OpenKey("\\C\\Self\\K", true));
  src.WriteInteger("v", 1);
  ASSERT_TRUE(src.OpenKey("\\C\\Self", false));
  // With K open here, the copy of K would go to Self\K\K, inside its own source.
  ASSERT_TRUE(dst.OpenKey("\\C\\Self\\K", false));
  EXPECT_THROW(dst.CopyKeyFromReg("K", src, true), EExRegistryException);
  EXPECT_TRUE(src.KeyExists("K"));
  dst.CopyKeyFromReg("K", src, false);  // without deletion it copies the tree as it was
  EXPECT_TRUE(src.KeyExists("K\\K"));
  // This key would appear if the copy descended into the keys it had just created.
  EXPECT_FALSE(src.KeyExists("K\\K\\K"));
}

TEST_F(WideRegistryTest, IniExport) {
  TTWWideRegistryEx reg;
  ASSERT_TRUE(reg.OpenKey("\\Ini", true));
  reg.WriteString("b", "two\r\nlines  ");
  reg.WriteInteger("a", -1);
  reg.WriteBinaryData("blob", "x", 1);
  const std::string file = home_ + "/out.ini";
  ASSERT_TRUE(reg.ExportKeyToINI(file, "Section", false));
  // The line break inside the text becomes one space and the trailing spaces are dropped, which
  // keeps the value on a single INI line. The binary value is left out, -1 is written as signed
  // decimal, and a comes before b although it was written later.
  EXPECT_EQ(FileText(file), "\r\n[Section]\r\na=-1\r\nb=two lines\r\n");
}

TEST_F(WideRegistryTest, RootsHivesAndRemoteRegistries) {
  EXPECT_EQ(TTWWideRegistry::RootKeyName(HKEY_LOCAL_MACHINE), "HKEY_LOCAL_MACHINE");
  EXPECT_EQ(TTWWideRegistry::RootKeyVal("hkey_users"), HKEY_USERS);
  // Short root names are not recognised and give the same all-ones result as any unknown name.
  EXPECT_EQ(TTWWideRegistry::RootKeyVal("HKLM"), HKEY{0xFFFFFFFFu});

  TTWWideRegistryEx reg;
  ASSERT_TRUE(reg.OpenKey("\\Hive", true));
  EXPECT_FALSE(reg.SaveKey("\\Hive", "/tmp/x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(reg.LoadKey("\\Hive", "/tmp/x"));
  EXPECT_FALSE(reg.UnLoadKey("\\Hive"));
  EXPECT_FALSE(reg.RestoreKey("\\Hive", "/tmp/x"));
  EXPECT_FALSE(reg.ReplaceKey("\\Hive", "/tmp/x", "/tmp/y"));
  EXPECT_FALSE(reg.RegistryConnect("\\\\other"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  try {
    // The connection failure raises here, while RegistryConnect answers False. The 50 in the
    // message is the last error of the refused connection.
    reg.SetRoot(HKEY_LOCAL_MACHINE, "other");
    FAIL();
  } catch (const EExRegistryException& e) {
    EXPECT_EQ(e.Message(), "Unable to connect to the registry on other (50)");
  }
  // An empty server name means the local registry, and the object remains usable after the failed
  // connection.
  reg.SetRoot(HKEY_LOCAL_MACHINE, "");
  EXPECT_EQ(reg.RootKey(), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(reg.LocalRoot(), HKEY_LOCAL_MACHINE);
}

TEST_F(WideRegistryTest, ReadStringExAndLastErrorText) {
  TTWWideRegistryEx reg;
  // Has to come before OpenKey, because changing the root closes the open key.
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("\\Software\\Ex", true));
  reg.WriteString("Name", "value");
  reg.WriteInteger("Num", 42);
  reg.WriteBinaryData("Bin", "x", 1);
  EXPECT_EQ(reg.ReadStringEx("HKEY_LOCAL_MACHINE\\Software\\Ex\\Name"), "value");
  EXPECT_EQ(reg.ReadStringEx("hkey_local_machine\\Software\\Ex\\Num"), "42");
  // A binary value, a missing key and an unknown root all give an empty text without raising, so
  // callers cannot tell these cases apart by the result.
  EXPECT_EQ(reg.ReadStringEx("HKEY_LOCAL_MACHINE\\Software\\Ex\\Bin"), "");
  EXPECT_EQ(reg.ReadStringEx("HKEY_LOCAL_MACHINE\\Software\\Nope\\Name"), "");
  EXPECT_EQ(reg.ReadStringEx("NOROOT\\Software\\Ex\\Name"), "");

  // Set immediately before the call, since CreateLastError takes its code from the thread's last
  // error and a registry call in between could change it.
  SetLastError(ERROR_ACCESS_DENIED);
  const EExRegistryException e = EExRegistryException::CreateLastError("Unable to copy value");
  EXPECT_EQ(e.Message(), "Error 5 : Access is denied:Unable to copy value");
  EXPECT_EQ(e.Code(), 5);
  // A number without a system message, which selects the short form without the " : " part.
  SetLastError(123456);
  EXPECT_EQ(EExRegistryException::CreateLastError("x").Message(), "Error 123456:x");
}

}  // namespace
}  // namespace twp
