/*
 * Runs the registry functions on a store in a temporary folder and checks the outcome by a second
 * route: a fresh RegistryStore, the raw file, its modes, or another process. The fixture points
 * the environment at a new folder before a test touches the registry and removes that folder
 * afterwards. Tests make keys below HKEY_LOCAL_MACHINE through handles, then read back or spoil
 * the one store file behind that root. Log lines gather in log_, so a test that judges what one
 * step logged clears it first.
 */
#include "platform/win/WinReg.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/RegScript.h"
#include "platform/win/RegistryStore.h"
#include "platform/win/StateFolder.h"
#include "platform/win/WinError.h"

namespace twp::platform::win {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives a test its own empty home folder, so that keys and file modes left by one test cannot
// reach the next.
class WinRegTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but googletest still runs TearDown; home_ is then
  // empty and rm gets no path to remove.
  void SetUp() override {
    // mkdtemp writes the unique suffix over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/twp-reg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("TIDEWELLPERCH_HOME", home_.c_str(), 1);
    // The callback captures this fixture, so it must be unset before the fixture is destroyed. The
    // flag passed as its second argument is ignored.
    SetRegistryLogCallback([this](const std::string& line, bool) { log_ += line + "\n"; });
  }
  void TearDown() override {
    // Comes first, so that no later log line can reach log_ through a dangling pointer.
    SetRegistryLogCallback(nullptr);
    ::unsetenv("TIDEWELLPERCH_HOME");
    std::system(("rm -rf " + home_).c_str());
  }

  std::string StorePath() const { return RegistryFolderPath() + "/HKEY_LOCAL_MACHINE.reg"; }

  // A file that cannot be opened reads as an empty string. Symbolic links are followed, so content
  // can still be compared while a link stands in place of the file.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Truncates in place: an existing file keeps its inode and mode, while a new one gets its mode
  // from the umask. The temporary stream is closed at the end of the statement, so the bytes are
  // in the file on return.
  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // Uses EXPECT because ASSERT needs a function returning void; on failure the caller gets key 0.
  // The caller closes the handle.
  static HKEY Create(const char* path) {
    HKEY key = 0;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key, nullptr), 0);
    return key;
  }
  // The size is passed in bytes, not characters. Empty data goes through as size 0, possibly with
  // a null pointer.
  static LSTATUS Set(HKEY key, const std::string& name, DWORD type, const Bytes& data) {
    return RegSetValueExW(key, name, type, data.data(), static_cast<DWORD>(data.size()));
  }
  static LSTATUS Get(HKEY key, const std::string& name, DWORD* type, Bytes* data) {
    return RegQueryValueBytes(key, name, type, data);
  }
  static LSTATUS SetText(HKEY key, const std::string& name, const std::string& text) {
    return Set(key, name, REG_SZ, regscript::TextToRegSz(text));
  }
  // Any error, not just an absent value, comes back as "<missing>", so an expected "<missing>"
  // does not tell the error codes apart.
  static std::string GetText(HKEY key, const std::string& name) {
    Bytes data;
    return Get(key, name, nullptr, &data) == 0 ? regscript::RegSzToText(data) : "<missing>";
  }

  std::string home_;
  // The log lines so far, each ended by one line feed, which lets tests count them.
  std::string log_;
};

// A fresh store object over the same file sees exactly what was written.
TEST_F(WinRegTest, EveryValueKeepsItsTypeAndBytesOnDisk) {
  struct Case {
    const char* why;
    std::string name;
    DWORD type;
    Bytes data;
  };
  // Names must differ even without regard to case, or a later entry would replace an earlier one
  // and the count below would fail. The bytes are UTF-16 little-endian: {0x00, 0xd8, 0x41, 0x00}
  // is D800 followed by "A", a high surrogate without its partner. Type 0xFFFF0001 has 1 in its
  // low 16 bits, so cutting it to 16 bits would turn it into REG_SZ.
  const Case cases[] = {
      {"plain text", "Text", REG_SZ, regscript::TextToRegSz("hello \"quoted\" C:\\path\\")},
      {"the default value", "", REG_SZ, regscript::TextToRegSz("default")},
      {"text with an inner NUL", "Nul", REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}},
      {"text without its NUL", "NoNul", REG_SZ, {'a', 0, 'b', 0}},
      {"text of odd length", "Odd", REG_SZ, {'a', 0, 'b'}},
      {"text with line breaks", "Lines", REG_SZ, regscript::TextToRegSz("one\ntwo\r\nthree\r")},
      {"an unpaired surrogate", "Surrogate", REG_SZ, {0x00, 0xd8, 0x41, 0x00, 0, 0}},
      {"non-ASCII text", "Umlaut", REG_SZ, regscript::TextToRegSz("Grüße ✓ 𝄞")},
      {"expandable text", "Expand", REG_EXPAND_SZ, regscript::TextToRegSz("%TEMP%\\x")},
      {"a dword", "Dword", REG_DWORD, {0x1a, 0, 0, 0}},
      {"a short dword", "ShortDword", REG_DWORD, {1, 2}},
      {"a long binary", "Blob", REG_BINARY, Bytes(300, 0xa5)},
      {"an empty binary", "Empty", REG_BINARY, {}},
      {"a qword", "Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"a multi-string", "Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {"type 10", "Ten", 10, {9}},
      {"a type number above 16 bits", "Huge", 0xFFFF0001u, {1}},
      {"REG_NONE", "None", REG_NONE, {}},
      {"a name with quote, backslash, equals", "a\"b\\c=d", REG_SZ, regscript::TextToRegSz("v")},
      {"a name with ; and [", ";[x]", REG_DWORD, {1, 0, 0, 0}},
  };
  HKEY key = Create("Software\\Test\\Deep");
  for (const Case& c : cases) ASSERT_EQ(Set(key, c.name, c.type, c.data), 0) << c.why;
  RegCloseKey(key);
  // The last name begins and ends with a space, and the key has no values, so it survives only if
  // the file records keys as well as values.
  HKEY empty = Create("Software\\Empty Key\\ with spaces ");
  RegCloseKey(empty);

  // A separate object shares no loaded tree with the one that did the writing, so what it finds
  // must come from the file.
  RegistryStore fresh(RegistryFolderPath(), "HKEY_LOCAL_MACHINE");
  // The lambda returns a DWORD, so it cannot use ASSERT; it checks with EXPECT and steps around
  // null pointers itself.
  ASSERT_EQ(fresh.Read([&](const RegKeyNode& root) -> DWORD {
    const RegKeyNode* deep = root.FindSubkey("software");
    deep = deep ? deep->FindSubkey("TEST") : nullptr;
    deep = deep ? deep->FindSubkey("Deep") : nullptr;
    EXPECT_NE(deep, nullptr);
    if (!deep) return 1;
    // Catches extra values, which the lookups by name below would miss.
    EXPECT_EQ(deep->values.size(), std::size(cases));
    for (const Case& c : cases) {
      const RegValue* v = deep->FindValue(c.name);
      EXPECT_NE(v, nullptr) << c.why;
      if (!v) continue;
      // The lookup ignores case, so the exact spelling needs its own check.
      EXPECT_EQ(v->name, c.name) << c.why;
      EXPECT_EQ(v->type, c.type) << c.why;
      EXPECT_EQ(v->data, c.data) << c.why;
    }
    const RegKeyNode* sw = root.FindSubkey("Software");
    const RegKeyNode* e = sw ? sw->FindSubkey("Empty Key") : nullptr;
    EXPECT_NE(e ? e->FindSubkey(" with spaces ") : nullptr, nullptr) << "empty keys and spaces in names survive";
    return 0;
  }), 0u);
  // Unusual but valid values must pass without a warning.
  EXPECT_TRUE(log_.empty()) << log_;
}

TEST_F(WinRegTest, FileIsPrivateAndNoCopiesAreLeft) {
  HKEY key = Create("Software\\S");
  // The text is stored readably in the script, so a search of the raw file would find it if the
  // deletion left it behind.
  ASSERT_EQ(SetText(key, "Password_Clear", "secret"), 0);
  ASSERT_EQ(RegDeleteValueW(key, "Password_Clear"), 0);
  RegCloseKey(key);
  struct stat st {};
  ASSERT_EQ(::stat(StorePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(RegistryFolderPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadFile(StorePath()).find("secret"), std::string::npos);
  std::vector<std::string> names;
  DIR* dir = ::opendir(RegistryFolderPath().c_str());
  while (dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  // readdir gives no fixed order, so the names are sorted before the comparison. The lock file is
  // expected to stay.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"HKEY_LOCAL_MACHINE.reg", "HKEY_LOCAL_MACHINE.reg.lock"}))
      << "no temporary or backup copy is left";
}

TEST_F(WinRegTest, AChangeByAnotherProcessIsSeenAtTheNextRead) {
  HKEY key = Create("Software\\Shared");
  ASSERT_EQ(SetText(key, "Value", "parent"), 0);
  // Reading before the fork lets the parent load the old value, so the later read shows that a
  // loaded state is not trusted blindly.
  ASSERT_EQ(GetText(key, "Value"), "parent");
  const pid_t child = ::fork();
  // The child leaves through _exit, so it runs neither the rest of the test nor TearDown, which
  // would delete the folder the parent still uses.
  if (child == 0) {
    HKEY k = 0;
    const bool ok = RegOpenKeyExW(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_ALL_ACCESS, &k) == 0 &&
                    SetText(k, "Value", "child") == 0;  // same length: only the content differs
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(GetText(key, "Value"), "child");
  RegCloseKey(key);
}

TEST_F(WinRegTest, TwoProcessesWritingAtOnceBothKeepTheirValues) {
  HKEY key = Create("Software\\Race");
  RegCloseKey(key);
  constexpr int kPerProcess = 40;
  pid_t children[2];
  // Both children are started before either is waited for, so that their writes can overlap. Their
  // value names differ by the p0_ or p1_ prefix, so neither overwrites the other by design.
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    if (children[p] == 0) {
      HKEY k = 0;
      bool ok = RegOpenKeyExW(HKEY_LOCAL_MACHINE, "Software\\Race", 0, KEY_ALL_ACCESS, &k) == 0;
      // The first failed write ends the loop and becomes exit status 1.
      for (int i = 0; ok && i < kPerProcess; ++i)
        ok = SetText(k, "p" + std::to_string(p) + "_" + std::to_string(i), std::to_string(i)) == 0;
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, "Software\\Race", 0, KEY_READ, &key), 0);
  REG_KEY_INFO info;
  ASSERT_EQ(RegQueryInfoKeyW(key, &info), 0);
  // Two processes with 40 values each must leave 80. A writer that saved a tree loaded before the
  // other's latest change would drop values and lower the count.
  EXPECT_EQ(info.cValues, 2u * kPerProcess);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kPerProcess; ++i)
      EXPECT_EQ(GetText(key, "p" + std::to_string(p) + "_" + std::to_string(i)), std::to_string(i));
  RegCloseKey(key);
}

// Moves `path` to "<path>.real" and puts a symbolic link to it in its place;
// RestoreFromLink undoes it.
int ReplaceWithLink(const char* path) {
  const std::string real = std::string(path) + ".real";
  // The rename comes first because symlink fails when the name is taken. The content stays
  // reachable through the link, so the link itself is the sole difference.
  return ::rename(path, real.c_str()) != 0 ? -1 : ::symlink(real.c_str(), path);
}
int RestoreFromLink(const char* path) {
  const std::string real = std::string(path) + ".real";
  // unlink removes the link and not its target. It has to go first: a directory cannot be renamed
  // onto a link, which matters for the folder case.
  return ::unlink(path) != 0 ? -1 : ::rename(real.c_str(), path);
}

TEST_F(WinRegTest, UnsafeStoresAreRefusedAndLogged) {
  HKEY key = Create("Software\\X");
  ASSERT_EQ(SetText(key, "A", "1"), 0);
  RegCloseKey(key);
  // One way to spoil the store, with the step that undoes it and the words the refusal must
  // contain. The function pointers accept lambdas because those capture nothing.
  struct Case {
    const char* why;
    const char* file_or_folder;
    int (*spoil)(const char* path);
    int (*mend)(const char* path);
    const char* reason;
  };
  // The chown case needs the test to run as root; otherwise spoiling fails and the ASSERT ends the
  // test. Its mend step gives the file back to user and group 0.
  const Case cases[] = {
      {"a store file others can write", "file", [](const char* p) { return ::chmod(p, 0666); },
       [](const char* p) { return ::chmod(p, 0600); }, "can be written by group or others"},
      {"a store file of another user", "file", [](const char* p) { return ::chown(p, 65534, 65534); },
       [](const char* p) { return ::chown(p, 0, 0); }, "neither root nor the service account"},
      {"a folder the group can write", "folder", [](const char* p) { return ::chmod(p, 0770); },
       [](const char* p) { return ::chmod(p, 0700); }, "can be written by group or others"},
      {"a store file that is a link", "file", ReplaceWithLink, RestoreFromLink,
       "it is a symbolic link, not a regular file"},
      {"a store folder that is a link", "folder", ReplaceWithLink, RestoreFromLink, "its folder is a symbolic link"},
  };
  for (const Case& c : cases) {
    const std::string path = std::string(c.file_or_folder) == "file" ? StorePath() : RegistryFolderPath();
    ASSERT_EQ(c.spoil(path.c_str()), 0) << c.why;
    log_.clear();
    // Taken after the spoiling, so the later comparison covers just the refused calls.
    const std::string before = ReadFile(StorePath());
    HKEY k = 0;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, "Software\\X", 0, KEY_READ, &k), ERROR_ACCESS_DENIED) << c.why;
    // Creating is tried as well as opening, since a write that ignored the check could replace the
    // spoiled file with a good one and hide the problem.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, "Software\\Y", 0, KEY_ALL_ACCESS, &k, nullptr), ERROR_ACCESS_DENIED)
        << c.why;
    std::string message;
    EXPECT_EQ(RegStoreStatus(HKEY_LOCAL_MACHINE, &message), ERROR_ACCESS_DENIED) << c.why;
    EXPECT_NE(message.find("refused"), std::string::npos) << c.why << ": " << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.why << ": " << message;
    EXPECT_NE(log_.find("refused"), std::string::npos) << c.why;
    EXPECT_EQ(ReadFile(StorePath()), before) << c.why;
    // Mending within the loop lets the next case start from a sound store, and shows that a
    // refusal does not outlast its cause.
    ASSERT_EQ(c.mend(path.c_str()), 0) << c.why;
    EXPECT_EQ(RegStoreStatus(HKEY_LOCAL_MACHINE, nullptr), 0) << c.why << ": mended, the store is read again";
  }
}

// The store holds the password hash: a file others can read is closed again
// when the service owns it (files of others are refused, above).
TEST_F(WinRegTest, AStoreOthersCanReadIsTightenedWithAWarning) {
  HKEY key = Create("Software\\X");
  ASSERT_EQ(SetText(key, "A", "1"), 0);
  RegCloseKey(key);
  // These modes add read rights alone: to both group and others, to others, and to the group. A
  // write bit would lead to refusal instead.
  for (const mode_t open_mode : {0644, 0604, 0640}) {
    ASSERT_EQ(::chmod(StorePath().c_str(), open_mode), 0);
    log_.clear();
    // This status query is the access that tightens the file; the mode is checked right after it.
    EXPECT_EQ(RegStoreStatus(HKEY_LOCAL_MACHINE, nullptr), 0) << open_mode;
    struct stat st {};
    ASSERT_EQ(::stat(StorePath().c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, which 0777 would let through.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << open_mode;
    EXPECT_NE(log_.find("tightened to 0600"), std::string::npos) << log_;
    // The first line feed is also the last character, so there is exactly one line. An empty log
    // would pass too, as npos equals 0 - 1 in size_t; the search above rules that out.
    EXPECT_EQ(log_.find('\n'), log_.size() - 1) << "one line";
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, "Software\\X", 0, KEY_READ, &key), 0);
    RegCloseKey(key);
  }
}

TEST_F(WinRegTest, CorruptStoreIsReportedAndNeverOverwritten) {
  const std::string corrupt[] = {
      "",                                                                          // no version line
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\nnot a value\n",  // a stray line
      "Windows Registry Editor Version 5.00\n\n\"v\"=\"value before a key\"\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n",        // another root
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:zz\n",
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"\xff\"\n",  // not UTF-8
  };
  // No key has been created in this test yet, so the folder must be made before a file can be
  // written into it.
  ASSERT_TRUE(EnsureRegistryFolder());
  for (const std::string& text : corrupt) {
    // The mode is set to 0600 after writing because a new file follows the umask; a readable one
    // would add a tightening warning and spoil the one-line check.
    WriteFile(StorePath(), text);
    ::chmod(StorePath().c_str(), 0600);
    log_.clear();
    HKEY key = 0;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT) << text;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, "B", 0, KEY_ALL_ACCESS, &key, nullptr), ERROR_REGISTRY_CORRUPT);
    // A root key serves as a handle without being opened, so this write reaches the store although
    // the open and create above failed.
    EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, "v", REG_DWORD, nullptr, 0), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegStoreStatus(HKEY_LOCAL_MACHINE, nullptr), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(ReadFile(StorePath()), text) << "left exactly as it was";
    EXPECT_NE(log_.find("not a registry script"), std::string::npos) << log_;
    // Four calls met the corrupt file since the log was cleared, yet one line is expected.
    EXPECT_EQ(log_.find('\n'), log_.size() - 1) << "reported once, not at every access";
  }
}

// A read after any kind of change to the file finds the change, and the
// change stamp moves; reads of an unchanged store keep it.
TEST_F(WinRegTest, EveryKindOfChangeIsSeenAndMovesTheStamp) {
  HKEY key = Create("Software\\Watched");
  ASSERT_EQ(SetText(key, "Value", "one"), 0);
  const auto store = RegistryStore::ForRoot("HKEY_LOCAL_MACHINE");
  const std::string original = ReadFile(StorePath());
  // Guards the replacement below, which needs the value to stand in the script as plain quoted
  // text.
  ASSERT_NE(original.find("\"one\""), std::string::npos);
  // Swaps the five characters "one", quotes included, in a copy of the original script. With
  // "two", "six" or "ten" the file keeps its size, so size alone cannot reveal the change.
  const auto with = [&](const std::string& value) {
    std::string text = original;
    text.replace(text.find("\"one\""), 5, "\"" + value + "\"");
    return text;
  };
  struct Case {
    const char* why;
    std::function<void()> change;
    const char* expected;
  };
  // The order matters: each step starts from the file the previous one left, and "made again"
  // needs "removed" before it. The same key handle stays open throughout, even while its file is
  // gone.
  const Case cases[] = {
      {"rewritten in place, same size", [&] { WriteFile(StorePath(), with("two")); }, "two"},
      {"replaced by a rename",
       [&] {
         WriteFile(StorePath() + ".new", with("six"));
         // Set before the rename, so the file already has mode 0600 when it appears under the
         // store's name.
         ASSERT_EQ(::chmod((StorePath() + ".new").c_str(), 0600), 0);
         ASSERT_EQ(::rename((StorePath() + ".new").c_str(), StorePath().c_str()), 0);
       },
       "six"},
      {"removed", [&] { ASSERT_EQ(::unlink(StorePath().c_str()), 0); }, "<missing>"},
      {"made again", [&] { WriteFile(StorePath(), with("ten")); }, "ten"},
      {"written by the store", [&] { ASSERT_EQ(SetText(key, "Value", "eleven"), 0); }, "eleven"},
  };
  for (const auto& c : cases) {
    std::uint64_t before = 0;
    std::uint64_t again = 0;
    // Two stamps taken in a row must agree; otherwise a moved stamp after the change would prove
    // nothing.
    ASSERT_EQ(store->ChangeStamp(before), 0u) << c.why;
    ASSERT_EQ(store->ChangeStamp(again), 0u) << c.why;
    EXPECT_EQ(before, again) << c.why << ": nothing changed in between";
    c.change();
    std::uint64_t after = 0;
    // The stamp is taken before the value is read, so asking for it must be enough to notice the
    // change.
    ASSERT_EQ(store->ChangeStamp(after), 0u) << c.why;
    EXPECT_NE(after, before) << c.why;
    EXPECT_EQ(GetText(key, "Value"), c.expected) << c.why;
  }
  // Modes that make the store unsafe are a change too: it is refused at once.
  ASSERT_EQ(::chmod(StorePath().c_str(), 0666), 0);
  std::uint64_t stamp = 0;
  EXPECT_EQ(store->ChangeStamp(stamp), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  RegCloseKey(key);
}

// Values that belong together are written in one change, or not at all.
TEST_F(WinRegTest, SeveralValuesAreSetInOneChange) {
  HKEY key = Create("Software\\Pair");
  ASSERT_EQ(SetText(key, "name", "old"), 0);
  const auto text = [](const char* name, const char* value) {
    return RegValue{name, REG_SZ, regscript::TextToRegSz(value)};
  };
  // Valid entries stand on both sides of the bad name, so a change applied up to the fault, or one
  // that merely skipped it, would show in the checks below.
  EXPECT_EQ(RegSetValuesW(key, {text("name", "a"), text("bad\nname", "x"), text("hash", "b")}),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetText(key, "name"), "old") << "a refused value refuses the whole change";
  EXPECT_EQ(GetText(key, "hash"), "<missing>");

  ASSERT_EQ(RegSetValuesW(key, {text("name", "new"), text("hash", "ABC")}), 0);
  // Reads the pair back from disk through a separate store object, in one Read call, so both
  // values come from the same tree.
  RegistryStore fresh(RegistryFolderPath(), "HKEY_LOCAL_MACHINE");
  std::string seen;
  ASSERT_EQ(fresh.Read([&](const RegKeyNode& root) -> DWORD {
    const RegKeyNode* node = root.FindSubkey("Software")->FindSubkey("Pair");
    seen = regscript::RegSzToText(node->FindValue("name")->data) + "|" +
           regscript::RegSzToText(node->FindValue("hash")->data);
    return 0;
  }), 0u);
  EXPECT_EQ(seen, "new|ABC");
  RegCloseKey(key);
}

TEST_F(WinRegTest, HandleRules) {
  HKEY key = Create("Software\\Rules");
  HKEY reader = 0;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, "SOFTWARE\\rules\\", 0, KEY_READ | KEY_WOW64_32KEY, &reader), 0)
      << "names compare without case; a trailing backslash is allowed; views are one";
  // KEY_READ is 0x20019, whose low bits are 0x10, 0x08 and 0x01; KEY_SET_VALUE (0x02) is not among
  // them.
  EXPECT_EQ(SetText(reader, "x", "y"), ERROR_ACCESS_DENIED) << "read access cannot write";
  EXPECT_EQ(SetText(key, "x", "y"), 0);
  EXPECT_EQ(GetText(reader, "X"), "y");

  // "y" takes two bytes in UTF-16 and its NUL two more, so a one-byte buffer is too small and size
  // goes from 1 to 4.
  DWORD size = 1;
  std::uint8_t small[1];
  EXPECT_EQ(RegQueryValueExW(key, "x", nullptr, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(RegQueryValueExW(key, "missing", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

  HKEY child = Create("Software\\Rules\\Child");
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, "Software\\Rules", 0), ERROR_ACCESS_DENIED) << "has a subkey";
  // Deletes relative to an open key rather than a root, while the handle `child` to the deleted
  // key stays open.
  EXPECT_EQ(RegDeleteKeyExW(key, "Child", 0), 0);
  // A handle that outlives its key reports the deletion; writing through it must not bring the key
  // back.
  EXPECT_EQ(SetText(child, "z", "1"), ERROR_KEY_DELETED);
  std::string name;
  // Index 0 is already past the end, so no subkey is left.
  EXPECT_EQ(RegEnumKeyExW(key, 0, &name), ERROR_NO_MORE_ITEMS);
  // A leading backslash is refused, unlike the trailing one accepted above.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, "\\Software", 0, KEY_READ, &child), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, "a\nb", 0, KEY_ALL_ACCESS, &child, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(0x12345), ERROR_INVALID_HANDLE);

  HKEY none = 0;
  // The handles passed here are valid, so the answer comes from the operation itself and not from
  // a bad handle.
  EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, "Hive", "/x"), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, "Hive"), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegSaveKeyW(key, "/x"), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegRestoreKeyW(key, "/x", 0), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegReplaceKeyW(key, "", "/x", "/y"), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegConnectRegistryW("\\\\other", HKEY_LOCAL_MACHINE, &none), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_PERFORMANCE_DATA, "", 0, KEY_READ, &none), ERROR_NOT_SUPPORTED);
  RegCloseKey(key);
  RegCloseKey(reader);
}

}  // namespace
}  // namespace twp::platform::win
