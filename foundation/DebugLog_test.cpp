/*
 * Checks the log by writing real files on a scratch drive and comparing the text that ends up in
 * them. Most tests keep the log in an inner block, because its destructor writes the summary and
 * closes the file; only then does Lines read the lines back. The counters have to be fetched
 * before that block ends. A last test covers the processor meter on its own, with a live process
 * id and an unknown one.
 */
#include "foundation/DebugLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include "foundation/FsTestSupport.h"

namespace twp {
namespace {

using fstest::ScratchDrive;

class DebugLogTest : public testing::Test {
 protected:
  // A log without time prefix or resource lines unless asked.
  std::unique_ptr<TDebugLog> Open(const std::string& rel, std::int32_t level, bool date_time = false,
                                  bool res_check = false, const std::string& version_folder = "") {
    // The file is never appended to and is flushed after each line. There is no console output, so
    // a log whose file fails to open is inactive.
    return std::make_unique<TDebugLog>(true, false, date_time, false, true, res_check, level, drive_.Long(rel),
                                       version_folder);
  }
  // The file's lines after the header, without their CR LF.
  std::vector<std::string> Lines(const std::string& rel) const {
    std::string content = drive_.Read(rel);
    // A new file starts with the three-byte UTF-8 mark and an empty line, five bytes in all. The
    // explicit length builds the expected string from exactly those bytes.
    EXPECT_EQ(content.substr(0, 5), std::string("\xEF\xBB\xBF\r\n", 5));
    content.erase(0, 5);
    std::vector<std::string> lines;
    // Text after the last CR LF would not be returned, so an unfinished line shows up as a missing
    // one.
    for (std::size_t at; (at = content.find("\r\n")) != std::string::npos; content.erase(0, at + 2)) {
      lines.push_back(content.substr(0, at));
    }
    return lines;
  }

  ScratchDrive drive_;
};

TEST_F(DebugLogTest, LevelsGiveTagsCountsAndTheLevelFilter) {
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  {
    auto log = Open("l.log", 5);
    for (int level : {-2, -1, 0, 1, 2, 5, 6}) log->LogDebug("f", std::to_string(level), "", level);
    errors = log->Errors();
    warnings = log->Warnings();
  }
  const std::vector<std::string> lines = Lines("l.log");
  const std::vector<std::string> expected = {
      "[E]:f:-2",  // below -1: an error
      "f:-1",      // -1: no tag, counts nothing
      "[E]:f:0", "[E]:f:1",
      "[W]:f:2", "[W]:f:5",
      // 6 is above the log's level
      "---:Errors=3, Warnings=2",
  };
  // The two further lines are the cache summary and the closing line, whose text varies and is not
  // compared here.
  ASSERT_GE(lines.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), expected);
  EXPECT_EQ(errors, 3u);
  EXPECT_EQ(warnings, 2u);
}

TEST_F(DebugLogTest, MessageShapesAndRepeatsThatStillCount) {
  std::uint64_t errors = 0;
  {
    auto log = Open("m.log", 10);
    log->LogDebug("name", "", "x", 10);
    log->LogDebug("name", "a", "", 10);
    log->LogDebug("name", "a", "b", 10);
    log->LogDebug("only", 10);                   // message form
    log->LogDebug("g", "file", "m1", "m2");      // named error form
    log->LogDebug("g", "file", "", "m2");
    log->LogDebug("same", "", "", 1);
    log->LogDebug("same", "", "", 1);  // written once, counted twice
    errors = log->Errors();
  }
  const std::vector<std::string> lines = Lines("m.log");
  const std::vector<std::string> expected = {"name [x]", "name:a",           "name:a [b]", "only",
                                             "[E]:g:file [m1, m2]", "[E]:g:file [m2]", "[E]:same"};
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), expected);
  // Two lines from the named error form, which has level 1, and the two calls with "same".
  EXPECT_EQ(errors, 4u);
}

TEST_F(DebugLogTest, TheHundredAndFirstLineComesAfterAResourceLine) {
  {
    auto log = Open("r.log", 10, false, true);
    for (int i = 1; i <= 101; ++i) log->LogDebug("n", std::to_string(i), "", 10);
  }
  const std::vector<std::string> lines = Lines("r.log");
  ASSERT_GE(lines.size(), 102u);
  EXPECT_EQ(lines[99], "n:100");
  // The second figure is "?" because no thread meter was started; the process figure has at least
  // two digits before the point through its zero padding.
  EXPECT_TRUE(std::regex_match(lines[100], std::regex(R"(\{\d+/\d+ \d\d+\.\d\d% \?% 0/0\})"))) << lines[100];
  EXPECT_EQ(lines[101], "n:101");
}

TEST_F(DebugLogTest, ClosingWritesTheSummaryWithTimePrefixes) {
  { auto log = Open("s.log", 10, true); }
  const std::vector<std::string> lines = Lines("s.log");
  ASSERT_EQ(lines.size(), 2u) << "no Errors= line without errors or warnings";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d=---:Cache: size=0, hits=0, RCHits=0)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d\d:\d\d:\d\d=---:LOG FILE CLOSED \[.+\])"))) << lines[1];
}

// Must not be inlined: the reported address lies inside this function, so both calls from the test
// yield the same address and the name of this routine.
[[gnu::noinline]] void ReportFromHere(TDebugLog& log, int& line) {
  log.LogDebugAddr(TDebugLog::MyAddrEx(), "m", "", 10);
  // Stands directly below the logging call, so one less than its own line number is the line the
  // log should name.
  line = __LINE__ - 1;
}

TEST_F(DebugLogTest, CallerNamesComeFromTheProgramsSymbolsAndAreCached) {
  int line = 0;
  {
    auto log = Open("n.log", 10);
    ReportFromHere(*log, line);
    ReportFromHere(*log, line);  // the same address: served from the cache
    static const int not_code = 0;
    EXPECT_EQ(log->MyName(&not_code), "");  // nothing known, nothing cached
    EXPECT_EQ(log->MyName(nullptr), "");
  }
  const std::vector<std::string> lines = Lines("n.log");
  // One message line and two closing lines: the second report has the same text as the first, and
  // the writer skips repeats.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "DebugLog_test.ReportFromHere." + std::to_string(line) + ":m");
  // The first report missed and stored one name, the second was a hit. The data address and the
  // null pointer left both figures alone.
  EXPECT_EQ(lines[1], "---:Cache: size=1, hits=1, RCHits=0");
}

TEST_F(DebugLogTest, WinErrCallbackNamesTheFileTheSystemTextAndTheCode) {
  {
    auto log = Open("w.log", 10);
    log->ErrCallback()(nullptr, 5, "f", "CreateFileW failed", "");
    log->WinErrCallback(nullptr, 0, "g", "a", "b");
  }
  const std::vector<std::string> lines = Lines("w.log");
  ASSERT_GE(lines.size(), 2u);
  // A null caller has an empty name, so the colon of the tag is followed directly by the one
  // before the first message.
  EXPECT_EQ(lines[0], "[E]::f: Access is denied (5) [CreateFileW failed]");
  EXPECT_EQ(lines[1], "[E]::g [a, b]");
}

TEST_F(DebugLogTest, ErrorLinesKeepTheirEndWhateverTheNamesLength) {
  // The prefix has 7 characters, the run of n 289 and the extension 4. With the system text added,
  // the message outgrows the 256-byte buffer in Format and takes its second pass.
  const std::string name = "\\\\?\\C:\\" + std::string(289, 'n') + ".txt";  // 300 characters
  {
    auto log = Open("long.log", 10);
    log->WinErrCallback(nullptr, 5, name, "CreateFileW failed", "");
    log->LogDebug("f", name + name + name, "the end", 1);
  }
  const std::vector<std::string> lines = Lines("long.log");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[E]::" + name + ": Access is denied (5) [CreateFileW failed]");
  EXPECT_EQ(lines[1], "[E]:f:" + name + name + name + " [the end]");
}

TEST_F(DebugLogTest, ALogWithoutItsFileDoesNothingAndNeverThrows) {
  // A folder already has the log's name, so opening it as a file fails and the constructor carries
  // on without one.
  drive_.MakeDir("taken");
  TDebugLog log(true, false, true, false, true, true, 10, drive_.Long("taken"), "");
  EXPECT_FALSE(log.DoDebugOut());
  EXPECT_EQ(log.LogFilename(), "");
  log.LogDebug("f", "m", "", 1);
  log.LogDebugAddr(TDebugLog::MyAddrEx(), "m", "", 1);
  EXPECT_EQ(log.MyAddr(), nullptr);
  // An inactive log turns lines away before they are counted.
  EXPECT_EQ(log.Errors(), 0u);
}

TEST_F(DebugLogTest, ANameWithoutFileOutputDeletesTheOldFile) {
  drive_.WriteFile("old.log", "x");
  TDebugLog log(false, false, true, false, true, false, 10, drive_.Long("old.log"), "");
  EXPECT_FALSE(drive_.Exists("old.log"));
  EXPECT_FALSE(log.DoDebugOut());
}

TEST_F(DebugLogTest, VersionFolderGetsADatedCopyAndClonesGetTheirOwnFile) {
  {
    auto log = Open("x.log", 10, true, false, drive_.Win("versions"));
    log->LogDebug("a", "", "", 10);
    // The clone is declared after the log and so is closed first; each of them makes its own dated
    // copy on closing.
    auto clone = log->Clone(12, "T");
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->LogFilename(), drive_.Long("x_T12.log"));
    EXPECT_TRUE(clone->AutoFlush());
  }
  EXPECT_TRUE(drive_.Exists("x_T12.log"));
  std::error_code ec;
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(drive_.Native("versions"), ec)) {
    const std::string name = e.path().filename().string();
    // The clone's copy begins with "x_T12." and does not match "x.", which leaves just the copy of
    // the first log.
    if (name.rfind("x.", 0) == 0) copies.push_back(name);  // the clone leaves its own copy too
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0], std::regex(R"(x\.\d{8}-\d{6}\.log)"))) << copies[0];
  EXPECT_EQ(drive_.Read("versions/" + copies[0]), drive_.Read("x.log"));
}

TEST(CPUUsageTest, MetersOpenLiveIdsAndRefuseUnknownOnes) {
  TCPUUsage self(static_cast<std::uint32_t>(::getpid()), false);
  EXPECT_EQ(self.ProcessID(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(self.ThreadID(), 0u);
  const float first = self.CurrentUsage();
  EXPECT_EQ(self.CurrentUsage(), first) << "a second sample within 250 ms answers the last value";
  try {
    // This id, 2147483632 in decimal, is far above the highest process id Linux hands out, so its
    // /proc folder cannot exist.
    TCPUUsage missing(0x7FFFFFF0u, false);
    ADD_FAILURE() << "no such process";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot monitor process ID 2147483632: The parameter is incorrect");
  }
}

}  // namespace
}  // namespace twp
