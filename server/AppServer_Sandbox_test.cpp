// Client paths: how MakeFilename turns them into local long paths, and the
// sandbox that keeps every path of every client inside one folder, also
// against symbolic links that lead out of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFiles.h"
#include "platform/win/WinFileTypes.h"
#include "server/AppServer_Module.h"
#include "server/AppServer_fixture_test.h"

namespace twp {
namespace {

namespace win = platform::win;
using platform::rtc::TRtcFunctionInfo;
using platform::rtc::TRtcValue;
using namespace twp::testing;

// The sandbox folder and the drive map are set through static and free functions and outlive a
// test object. TearDown therefore puts both back, or one test's folder would restrict the names
// used by the next.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override { TestHome(); }
  void TearDown() override {
    TAppSrv_Module::SetSandboxFolder("");
    win::SetDriveMap("");
  }

  // The answer of CheckSandbox: the name, or "refused: <message>".
  static std::string Check(const std::string& name) {
    // Both outcomes become one string, so a table row needs a single comparison. Only the
    // platform's own Exception is turned into text; an exception of another type leaves Check and
    // fails the test.
    try {
      return TAppSrv_Module::CheckSandbox(name);
    } catch (const platform::rtl::Exception& e) {
      return std::string("refused: ") + e.Message();
    }
  }
};

// With the folder cleared, these rows show the conversion alone. "/c/Data/x.txt" has one letter
// between separators, so it becomes drive c: and then gets the long prefix, while "/1/x" keeps its
// leading separator behind the prefix. In a share the two leading separators give way to UNC and a
// backslash.
TEST_F(SandboxTest, MakeFilenameGivesLocalLongPaths) {
  TAppSrv_Module::SetSandboxFolder("");
  struct Case {
    const char* client;
    const char* local;
    const char* why;
  };
  const Case cases[] = {
      {"/c/Data/x.txt", R"(\\?\c:\Data\x.txt)", "slashes, and the letter's drive in the case sent"},
      {"\\d", R"(\\?\d:)", "a backslash and a letter alone are the drive"},
      {"/1/x", R"(\\?\\1\x)", "a digit is no drive: only the slashes change"},
      {"/cd/x", R"(\\?\\cd\x)", "two letters are no drive"},
      {"", "", "empty stays empty"},
      {"C:\\dir\\f", R"(\\?\C:\dir\f)", "a drive path"},
      {"\\\\srv\\share\\f", R"(\\?\UNC\srv\share\f)", "a share"},
      {"//srv/share/f", R"(\\?\UNC\srv\share\f)", "a share with slashes"},
      {R"(\\?\C:\x)", R"(\\?\C:\x)", "already long"},
  };
  for (const auto& c : cases) EXPECT_EQ(TAppSrv_Module::MakeFilename(c.client), c.local) << c.why;
}

// Tries the name rules directly through CheckSandbox, without opening a file, so most of the names
// need not exist.
TEST_F(SandboxTest, NamesOutsideTheSandboxFolderAreRefused) {
  const std::string drive = SharedTestFolder() + "/namesdrive";
  std::filesystem::create_directories(drive + "/DATA");
  // The map comes before the sandbox folder, so that C:\DATA already leads to a real folder when
  // it is set.
  ASSERT_TRUE(win::SetDriveMap("C=" + drive));
  TAppSrv_Module::SetSandboxFolder("C:\\DATA");
  EXPECT_EQ(TAppSrv_Module::SandboxFolder(), "C:\\DATA");
  const std::string outside = "refused: Access to \"";
  struct Case {
    std::string name;
    bool allowed;
    const char* why;
  };
  // Dot-dot is judged by where it ends: C:\DATA\sub\..\f comes to C:\DATA\f and stays inside,
  // while C:\DATA\sub/../../x comes to C:\x and is out. DATA2 shows that a match has to end at a
  // separator. Only the drive letter may change its case, not the folder names.
  const Case cases[] = {
      {R"(\\?\C:\DATA)", true, "the folder itself"},
      {R"(\\?\C:\DATA\sub\f)", true, "below it"},
      {R"(\\?\c:\DATA\sub\f)", true, "the drive letter names the same drive in either case"},
      {R"(C:\DATA\f)", true, "without the long-path prefix"},
      {R"(\\?\C:\DATA\sub\..\f)", true, "dot-dot that stays inside"},
      {R"(\\?\C:\DATA\.\f)", true, "a dot"},
      {"", true, "no name at all"},
      {R"(\\?\C:\Data\..\Windows)", false, "dot-dot out of it"},
      {R"(\\?\C:\DATA\..\..\..\etc)", false, "dot-dot beyond the root"},
      {R"(\\?\C:\DATA\sub/../../x)", false, "slashes are separators too"},
      {R"(\\?\C:\DATA2\x)", false, "a folder whose name only begins the same"},
      {R"(\\?\c:\data\sub\f)", false, "another case is another folder here"},
      {R"(\\?\D:\DATA\f)", false, "another drive"},
      {R"(\\?\UNC\srv\DATA\f)", false, "a share"},
      {R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1\DATA\f)", false, "a device path"},
      {R"(\\.\pipe\DATA)", false, "a pipe"},
      {R"(\\?\DATA\f)", false, "a relative name"},
  };
  for (const auto& c : cases) {
    const std::string answer = Check(c.name);
    if (c.allowed) {
      // An accepted name comes back exactly as it was given, with its dots and without an added
      // prefix.
      EXPECT_EQ(answer, c.name) << c.why;
    } else {
      EXPECT_EQ(answer, outside + c.name + "\" is not permitted (restricted to \"C:\\DATA\")") << c.why;
    }
  }
  // The length is given because the literal would otherwise end at its U+0000. Fourteen characters
  // reach just that character and leave out the b, so a name that merely ends in it is refused
  // too. rfind with position 0 tests for the beginning only.
  EXPECT_EQ(Check(std::string("\\\\?\\C:\\DATA\\a\0b", 14)).rfind("refused: ", 0), 0u) << "U+0000";
}

// Clearing the folder lifts the restriction to one place, but the rule against U+0000 stays. Here
// the ten characters include the b behind it, so the character stands inside the name.
TEST_F(SandboxTest, WithoutSandboxEveryNameButOneWithNulPasses) {
  TAppSrv_Module::SetSandboxFolder("");
  EXPECT_EQ(Check(R"(\\?\D:\anything)"), R"(\\?\D:\anything)");
  EXPECT_EQ(Check(std::string("\\\\?\\C:\\a\0b", 10)).rfind("refused: ", 0), 0u);
}

// Answers fileexists by opening the file for reading through the file layer
// (following a final link), so that the path mapper's sandbox root takes part.
class TFileLayerFunctions : public TRecordingFunctions {
 public:
  // Replaces the recording, so such a call leaves no line in Calls. A failed open is thrown with
  // its code, which reaches the client as "E:error 5 (Exception)" and lets a test tell the file
  // layer's refusal from that of the name rules.
  void FileExists(const std::string& aFilename, TRtcValue& aResult) override {
    win::FileHandle file = win::CreateFileW(aFilename, win::GENERIC_READ, win::FILE_SHARE_READ,
                                            win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
    if (!file) throw platform::rtl::Exception("error " + std::to_string(win::GetLastError()));
    aResult.setBoolean(true);
  }
};

TEST_F(SandboxTest, EscapesFromTheSandboxAreRefusedOverTheProtocol) {
  namespace fs = std::filesystem;
  const fs::path sandbox = fs::path(SharedTestFolder()) / "sbx";
  const fs::path outside = fs::path(SharedTestFolder()) / "outside";
  // SharedTestFolder stays the same for the whole process. Anything left there would make
  // create_symlink fail on an existing name.
  fs::remove_all(sandbox);
  fs::remove_all(outside);
  fs::create_directories(sandbox / "sub");
  fs::create_directories(outside);
  { std::ofstream(sandbox / "in.txt") << "in"; }
  { std::ofstream(outside / "secret") << "out"; }
  // A relative target is resolved from the link's own folder, so this one leads from sbx to its
  // neighbour. The file link below has an absolute target, which covers the other way to write
  // one.
  fs::create_symlink("../outside", sandbox / "link");
  fs::create_symlink(outside / "secret", sandbox / "filelink");

  std::string win_sandbox;
  ASSERT_TRUE(win::NativeToWindowsName(sandbox.string(), win_sandbox));
  std::string win_outside;
  ASSERT_TRUE(win::NativeToWindowsName(outside.string(), win_outside));
  TAppSrv_Module::SetSandboxFolder(win_sandbox);

  // The settings are in place before the server starts, and the logon below uses this password.
  SetLocalPassword("pw");
  DeleteSetting("TWMS_Hostname");
  SetImpersonation(false, false);
  TTestServer server(true, true, std::make_shared<TFileLayerFunctions>());
  TTestClient client(server);
  ASSERT_TRUE(client.Logon("x", "pw"));
  // Sends a real call through logon, encryption and compression, and gives "true" or "E:" with the
  // message.
  auto exists = [&](const std::string& path) {
    TRtcFunctionInfo call("fileexists");
    call.setWideString("filename", path);
    return AnswerText(client.Call(call));
  };
  // The client's form of the same folder: "\c\dir".
  const std::string client_form =
      "\\" + std::string(1, static_cast<char>(std::tolower(win_sandbox[0]))) + win_sandbox.substr(2);
  // Raises the whole path, so sbx becomes SBX and the name differs from the real folder even if
  // the rest had no small letters.
  std::string upper = win_sandbox;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(exists(win_sandbox + "\\in.txt"), "true") << "a file inside";
  EXPECT_EQ(exists(client_form + "\\in.txt"), "true") << "the same in the client's form";
  // The message quotes the name with the long prefix although the client sent it without one: the
  // name is converted first and then checked.
  EXPECT_EQ(exists(win_outside + "\\secret"), "E:Access to \"\\\\?\\" + win_outside +
                                                  "\\secret\" is not permitted (restricted to \"" + win_sandbox +
                                                  "\") (Exception)")
      << "the file outside, named directly";
  struct Escape {
    std::string path;
    const char* why;
  };
  // The dot-dot and link rows aim at outside\secret, a file that exists, so a leak would answer
  // "true" and not hide behind a file that is missing. In the U+0000 row the length 9 takes in
  // that character and the dot after it.
  const Escape escapes[] = {
      {win_sandbox + "\\..\\outside\\secret", "dot-dot"},
      {win_sandbox + "/../outside/secret", "dot-dot with slashes"},
      {win_sandbox + "\\sub\\..\\..\\outside\\secret", "dot-dot from deeper down"},
      {upper + "\\in.txt", "another case"},
      {win_sandbox + "\\link\\secret", "a link inside to a folder outside"},
      {win_sandbox + "\\filelink", "a link inside to a file outside"},
      {win_sandbox + std::string("\\in.txt\0.x", 9), "U+0000"},
      {"\\\\server\\share\\x", "a share"},
      {"\\\\?\\UNC\\server\\share\\x", "a long share name"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\x", "a device path"},
      {"\\\\.\\C:\\x", "the device namespace"},
      {"\\\\.\\pipe\\x", "a pipe"},
      {"in.txt", "a relative name"},
      {"Q:\\x", "a drive not in the map"},
  };
  for (const auto& e : escapes) {
    const std::string answer = exists(e.path);
    // Only the beginning is compared, because the rows are refused at different layers and with
    // different messages.
    EXPECT_EQ(answer.rfind("E:", 0), 0u) << e.why << ": " << answer;
  }
  // The link is refused by the file layer (access denied), not by the names.
  EXPECT_EQ(exists(win_sandbox + "\\link\\secret"), "E:error 5 (Exception)");
}

// C: is moved into a folder of the test, which holds x/box (a file and a
// link out of it) and x/outside.
class SandboxRootTest : public SandboxTest {
 protected:
  void SetUp() override {
    // The base goes first, so that the service home is set before the drive map is touched.
    SandboxTest::SetUp();
    namespace fs = std::filesystem;
    drive_ = fs::path(SharedTestFolder()) / "rootdrive";
    fs::remove_all(drive_);
    fs::create_directories(drive_ / "x" / "box");
    fs::create_directories(drive_ / "x" / "outside");
    { std::ofstream(drive_ / "x" / "box" / "in.txt") << "in"; }
    { std::ofstream(drive_ / "x" / "outside" / "secret.txt") << "out"; }
    fs::create_symlink("../outside", drive_ / "x" / "box" / "link");
    ASSERT_TRUE(win::SetDriveMap("C=" + drive_.string()));
  }
  void TearDown() override {
    // The log function may hold a reference to a vector of the test body, which is gone by now. It
    // has to be taken out before the base TearDown changes the sandbox again, as that could write
    // a line.
    TAppSrv_Module::SetSandboxLogForTesting(nullptr);
    SandboxTest::TearDown();
  }

  // What opening a client path for reading gives: "ok", "error <code>" from
  // the file layer, or "refused: <message>" from the path rules.
  static std::string Open(const std::string& client_path) {
    // The same two steps as a served call: the name rules, then the file layer. Each has its own
    // form of answer, so a test can say which of them stopped a path.
    std::string name;
    try {
      name = TAppSrv_Module::MakeFilename(client_path);
    } catch (const platform::rtl::Exception& e) {
      return std::string("refused: ") + e.Message();
    }
    win::FileHandle file = win::CreateFileW(name, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING,
                                            win::FILE_ATTRIBUTE_NORMAL);
    return file ? "ok" : "error " + std::to_string(win::GetLastError());
  }

  // The native folder that C: stands for; C:\x\box is x/box beneath it.
  std::filesystem::path drive_;
};

// Each spelling has to give the same native root, with no trailing separator. The folder x\sub
// does not exist, so its dot-dot can only be resolved in the text and not by walking the disk.
// Opening in.txt shows that the folder is served, which gives the refusal of the link its meaning.
TEST_F(SandboxRootTest, EverySpellingOfTheFolderHoldsAgainstLinks) {
  const char* spellings[] = {R"(C:\x\box)", R"(C:/x/box)", R"(C:\x\box\.)", R"(C:\x\box\\)", R"(C:\\x\\box)",
                             R"(C:\x\sub\..\box)", R"(\\?\C:\x\box)"};
  for (const char* spelling : spellings) {
    TAppSrv_Module::SetSandboxFolder("");  // no root left over from the row before
    TAppSrv_Module::SetSandboxFolder(spelling);
    EXPECT_EQ(win::GetSandboxRoot(), (drive_ / "x" / "box").string()) << spelling;
    EXPECT_EQ(Open("C:\\x\\box\\in.txt"), "ok") << spelling;
    EXPECT_EQ(Open("C:\\x\\box\\link\\secret.txt"), "error 5") << spelling << ": a link out of the folder";
  }
}

TEST_F(SandboxRootTest, TheRootFollowsTheDriveMap) {
  namespace fs = std::filesystem;
  TAppSrv_Module::SetSandboxFolder("C:\\x\\box");
  // A first open makes sure that the root is in use under the old map before C: moves.
  ASSERT_EQ(Open("C:\\x\\box\\in.txt"), "ok");
  // C: moves; the folder of the same name there has a link out of it too.
  const fs::path moved = drive_ / "moved";
  fs::create_directories(moved / "x" / "box");
  { std::ofstream(moved / "x" / "box" / "there.txt") << "there"; }
  fs::create_symlink(drive_ / "x" / "outside", moved / "x" / "box" / "link");
  // The sandbox folder is not set again. The file there.txt exists only in the moved folder, so
  // opening it proves that the root went along with the drive.
  ASSERT_TRUE(win::SetDriveMap("C=" + moved.string()));
  EXPECT_EQ(Open("C:\\x\\box\\there.txt"), "ok");
  EXPECT_EQ(win::GetSandboxRoot(), (moved / "x" / "box").string());
  EXPECT_EQ(Open("C:\\x\\box\\link\\secret.txt"), "error 5");
}

// A sandbox whose folder cannot be opened must shut everything out instead of falling back to no
// sandbox.
TEST_F(SandboxRootTest, WithoutARootEveryPathIsRefusedUntilTheFolderCanBeOpened) {
  namespace fs = std::filesystem;
  std::vector<std::string> log;
  TAppSrv_Module::SetSandboxLogForTesting([&log](const std::string& line) { log.push_back(line); });
  struct Case {
    const char* folder;
    const char* why;
  };
  const Case cases[] = {
      {R"(C:\x\later)", "a folder that does not exist yet"},
      {R"(Q:\x\box)", "a drive that is not mapped"},
  };
  for (const auto& c : cases) {
    log.clear();
    TAppSrv_Module::SetSandboxFolder(c.folder);
    const std::string refused =
        std::string("refused: The sandbox folder \"") + c.folder + "\" cannot be opened: no file can be reached";
    // The paths lie outside the folder, beneath it and on an unmapped drive. Even the empty name
    // is refused here, although CheckSandbox lets it pass once the folder can be opened.
    for (const char* path : {"C:\\x\\box\\link\\secret.txt", "C:\\x\\later\\f", "Q:\\x\\box\\f", ""}) {
      EXPECT_EQ(Open(path), refused) << c.why << ": " << path;
    }
    ASSERT_EQ(log.size(), 1u) << c.why << ": the log says why once";
    EXPECT_NE(log[0].find(std::string("Sandbox folder \"") + c.folder + "\" cannot be opened ("), std::string::npos)
        << log[0];
  }
  // Once the folder is there, calls are served beneath it.
  log.clear();
  // Set while the folder is still missing, which logs the failure. The folder is made afterwards
  // and not set again, so the next call has to find it by itself. That call goes straight for the
  // link, to show that the root already holds for the first call served.
  TAppSrv_Module::SetSandboxFolder("C:\\x\\later");
  fs::create_directories(drive_ / "x" / "later");
  fs::create_symlink("../outside", drive_ / "x" / "later" / "link");
  EXPECT_EQ(Open("C:\\x\\later\\link\\secret.txt"), "error 5");
  EXPECT_EQ(win::GetSandboxRoot(), (drive_ / "x" / "later").string());
  EXPECT_EQ(log.size(), 2u) << "the failure, then the recovery";
}

}  // namespace
}  // namespace twp

namespace twp {
namespace {

// Whatever name the sandbox lets through, the path mapper puts beneath the
// sandbox's native folder (or refuses): the name rules and the mapper agree.
TEST(SandboxPropertyTest, AcceptedNamesMapBeneathTheSandboxFolder) {
  namespace fs = std::filesystem;
  // This test has no fixture, so it prepares the home itself and clears the sandbox folder at its
  // end.
  testing::TestHome();
  const fs::path sandbox = fs::path(testing::SharedTestFolder()) / "prop" / "box";
  fs::create_directories(sandbox);
  std::string win_sandbox;
  ASSERT_TRUE(win::NativeToWindowsName(sandbox.string(), win_sandbox));
  TAppSrv_Module::SetSandboxFolder(win_sandbox);

  const std::vector<std::string> pieces = {"\\", "/", ".", "..", "box", "BOX", "prop", "x", ":", "c:",
                                           "C:", "\\\\", "\\\\?\\", "UNC\\", " ", "?", "*", "\\.\\"};
  // A fixed start gives the same names on every run, so a failure can be repeated. It must not be
  // zero, because shifts and exclusive-ors would then give zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    // About three names in four begin with the sandbox folder, since purely random ones would
    // seldom be accepted. Up to seven pieces follow: a backslash, "..", a slash and "x" lead to
    // prop/x and have to be refused.
    std::string name = (next() % 4 == 0) ? std::string() : win_sandbox;
    const int count = static_cast<int>(next() % 8);
    for (int k = 0; k < count; ++k) name += pieces[next() % pieces.size()];
    std::string local;
    try {
      local = TAppSrv_Module::MakeFilename(name);
    } catch (const platform::rtl::Exception&) {
      continue;
    }
    if (local.empty()) continue;
    ++accepted;
    win::MappedName mapped;
    // The mapper may still refuse a name that the rules let through; what counts is that it never
    // maps one outside.
    if (!win::MapWindowsName(local, mapped)) continue;
    const std::string native = mapped.native;
    // The slash belongs to the comparison: the folder name with "x" added gives prop/boxx, which
    // begins the same but is a neighbour.
    EXPECT_TRUE(native == sandbox.string() || native.rfind(sandbox.string() + "/", 0) == 0)
        << name << " -> " << local << " -> " << native;
  }
  // Guards against a test that passes because nearly every name was refused.
  EXPECT_GT(accepted, 1000);
  TAppSrv_Module::SetSandboxFolder("");
}

}  // namespace
}  // namespace twp
