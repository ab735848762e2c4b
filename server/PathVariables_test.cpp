// Path variables expanded for the process's own user, whose folders the test
// points at folders of its own through the XDG settings.
#include "server/PathVariables.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/WindowsInfo.h"
#include "platform/win/StateFolder.h"
#include "server/AppServer_fixture_test.h"
#include "twp_version.h"

namespace twp {
namespace {

using namespace twp::testing;


// Points the XDG settings at folders under the test home before each test and takes them away
// after it. The environment belongs to the whole process, so whatever a test sets would otherwise
// reach the next one. The helpers build the expected texts in the form ExpandVariables gives: a
// Windows name with a trailing backslash.
class PathVariablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = TestHome() + "/xdg";
    std::filesystem::create_directories(base_ + "/config");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any look-up reads it. The leaves differ from the customary names ("Desk", not
    // "Desktop"), so an expansion that ignored this file would not match.
    std::ofstream(base_ + "/config/user-dirs.dirs")
        << "XDG_DESKTOP_DIR=\"" << base_ << "/Desk\"\n"
        << "XDG_DOCUMENTS_DIR=\"" << base_ << "/Docs\"\n"
        << "XDG_DOWNLOAD_DIR=\"" << base_ << "/Down\"\n"
        << "XDG_MUSIC_DIR=\"" << base_ << "/Tunes\"\n"
        << "XDG_PICTURES_DIR=\"" << base_ << "/Pics\"\n"
        << "XDG_VIDEOS_DIR=\"" << base_ << "/Films\"\n"
        << "XDG_TEMPLATES_DIR=\"" << base_ << "/Forms\"\n";
    ::setenv("XDG_CONFIG_HOME", (base_ + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base_ + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (base_ + "/cache").c_str(), 1);
  }
  void TearDown() override {
    // The TWPTEST names are set by one test only; unsetenv does nothing for a name that is not
    // set, so one list serves both.
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TWPTEST_TEXT", "TWPTEST_DIR"}) {
      ::unsetenv(v);
    }
  }
  std::string Xdg(const std::string& leaf) const { return WindowsNameOnC(base_ + "/" + leaf) + "\\"; }
  // The common folders are expected under the service's state folder, which the user's XDG
  // user-dirs file does not name.
  static std::string State(const std::string& leaf) {
    return WindowsNameOnC(platform::win::StateFolderPath() + "/" + leaf) + "\\";
  }
  // Taken from the password entry of the effective user, not from HOME.
  static std::string Home() { return WindowsNameOnC(::getpwuid(::geteuid())->pw_dir) + "\\"; }

  std::string base_;
};

TEST_F(PathVariablesTest, EveryVariableGivesItsFolderWithOrWithoutTextAfterIt) {
  struct Case {
    const char* variable;
    std::string value;  // empty: this machine has no such folder, the name stays
  };
  // Built inside the test because Xdg needs the base_ that SetUp fills. The rows follow the order
  // of kVariables; a new variable needs a row here, an entry in kListOrder and a higher line count
  // in the test below.
  const Case cases[] = {
      {"%TWP_DESKTOP%", Xdg("Desk")},
      {"%TWP_PROGRAMS%", ""},
      {"%TWP_PERSONAL%", Xdg("Docs")},
      {"%TWP_FAVORITES%", ""},
      {"%TWP_STARTUP%", ""},
      {"%TWP_RECENT%", ""},
      {"%TWP_SENDTO%", ""},
      {"%TWP_STARTMENU%", ""},
      {"%TWP_DESKTOPDIRECTORY%", Xdg("Desk")},
      {"%TWP_NETHOOD%", ""},
      {"%TWP_FONTS%", "C:\\usr\\share\\fonts\\"},
      {"%TWP_TEMPLATES%", Xdg("Forms")},
      {"%TWP_COMMON_STARTMENU%", ""},
      {"%TWP_COMMON_PROGRAMS%", ""},
      {"%TWP_COMMON_STARTUP%", ""},
      {"%TWP_COMMON_DESKTOPDIRECTORY%", State("public/Desktop")},
      {"%TWP_APPDATA%", Xdg("config")},
      {"%TWP_PRINTHOOD%", ""},
      {"%TWP_ALTSTARTUP%", ""},
      {"%TWP_COMMON_ALTSTARTUP%", ""},
      {"%TWP_COMMON_FAVORITES%", ""},
      {"%TWP_INTERNET_CACHE%", Xdg("cache")},
      {"%TWP_COOKIES%", ""},
      {"%TWP_HISTORY%", ""},
      {"%TWP_PROFILE%", Home()},
      {"%TWP_CDBURN_AREA%", ""},
      {"%TWP_WINDOWS%", ""},
      {"%TWP_SYSTEM%", ""},
      {"%TWP_SYSTEMX86%", ""},
      {"%TWP_PROGRAM_FILES%", ""},
      {"%TWP_PROGRAM_FILESX86%", ""},
      {"%TWP_PROGRAM_FILES_COMMON%", ""},
      {"%TWP_PROGRAM_FILES_COMMONX86%", ""},
      {"%TWP_VERSION%", TWP_VERSION_STRING},
      {"%TWP_LOCAL_APPDATA%", Xdg("Down")},
      {"%TWP_COMMON_MUSIC%", State("public/Music")},
      {"%TWP_COMMON_PICTURES%", State("public/Pictures")},
      {"%TWP_COMMON_VIDEO%", State("public/Videos")},
      {"%TWP_COMMON_APPDATA%", WindowsNameOnC(platform::win::DataFolderPath()) + "\\"},
      {"%TWP_MYMUSIC%", Xdg("Tunes")},
      {"%TWP_MYVIDEO%", Xdg("Films")},
      {"%TWP_MYPICTURES%", Xdg("Pics")},
  };
  for (const Case& c : cases) {
    const std::string v = c.variable;
    // A variable without a folder is left as written, and the environment step then finds no
    // variable of that name either.
    const std::string expected = c.value.empty() ? v : c.value;
    EXPECT_EQ(ExpandVariables(v), expected) << v;
    // The text after the variable joins directly: a folder brings its own backslash, while the
    // version is followed by "sub" with nothing between.
    EXPECT_EQ(ExpandVariables(v + "sub\\f.txt"), expected + "sub\\f.txt") << v;
    // Names compare without regard to case.
    std::string lower = v;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // An unexpanded name must keep its lower-case spelling, not come back as the table writes it.
    // The leading "x" checks a match that does not start the text.
    EXPECT_EQ(ExpandVariables("x" + lower), "x" + (c.value.empty() ? lower : expected)) << lower;
  }
  // An empty version text would turn its row above into one that expects the name to stay, so the
  // dot is checked separately.
  EXPECT_NE(std::string(TWP_VERSION_STRING).find('.'), std::string::npos);
}

TEST_F(PathVariablesTest, EnvironmentAndOddTexts) {
  ::setenv("TWPTEST_TEXT", "val\\", 1);
  ::setenv("TWPTEST_DIR", (base_ + "/Docs").c_str(), 1);
  struct Case {
    std::string text;
    std::string expected;
    const char* why;
  };
  // In "%%TWPTEST_TEXT%" the first two "%" enclose an empty token, so the search resumes at the
  // second one and finds TWPTEST_TEXT; the first "%" stays and the result is "%val\\". In the row
  // with "twp_env_" the prefix is cut whatever its case, but the rest goes to getenv, which minds
  // case.
  const Case cases[] = {
      {"%TWPTEST_TEXT%", "val\\\\", "a backslash is added even after one"},
      {"a%twp_env_TWPTEST_TEXT%b%TWPTEST_TEXT%", "aval\\\\bval\\\\",
       "with the prefix in any case; the name as the environment spells it"},
      {"%TWPTEST_DIR%f", Xdg("Docs") + "f", "a native folder is written in Windows form"},
      {"%TWPTEST_UNSET%\\%TWP_NOSUCH%", "%TWPTEST_UNSET%\\%TWP_NOSUCH%", "unknown names stay"},
      {"%%TWP_DESKTOP%", "%" + Xdg("Desk"), "the variable's own % and one more"},
      {"%%TWPTEST_TEXT%", "%val\\\\", "the second % opens the next name"},
      {"%twp_variables_test%", "%twp_variables_test%", "the list only for the exact text"},
      {"%TWP_DESKTOP%%TWP_PROFILE%", Xdg("Desk") + Home(), "two in a row"},
      {"", "", "nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandVariables(c.text), c.expected) << c.why;

  const std::string list = ExpandVariables("%TWP_VARIABLES_TEST%");
  EXPECT_EQ(list, ListVariables());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // third line is the bare name because that folder does not exist here.
  EXPECT_EQ(list.rfind(std::string(TWP_VERSION_STRING) + "\n\r" + Xdg("Desk") + "\n\r%TWP_PROGRAMS%\n\r", 0), 0u)
      << "version first, each line ended by LF CR";
  // The 2 is the length of the LF CR that follows the last folder.
  EXPECT_EQ(list.substr(list.size() - Xdg("Pics").size() - 2), Xdg("Pics") + "\n\r");
  std::size_t lines = 0;
  // Stepping by 2 passes the pair just found, so each line end counts once.
  for (std::size_t at = list.find("\n\r"); at != std::string::npos; at = list.find("\n\r", at + 2)) ++lines;
  // One line for each entry of kListOrder, including those whose name stays unexpanded.
  EXPECT_EQ(lines, 42u);
}

}  // namespace
}  // namespace twp
