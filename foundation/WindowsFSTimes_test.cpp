/*
 * Sets and reads back the three times of a file or folder through TWindowsFS, in UTC and in local
 * time, on a scratch drive that is new for each test. SetUp fixes the time zone first, so the
 * expected offsets don't depend on the machine. Steps whose error reports matter pass Recorder(),
 * which appends to the shared reports vector; a test that counts reports more than once clears it
 * in between. Expected times come from DT and are compared with ==, so a round trip has to be
 * exact to the millisecond.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "foundation/DateTimeUtils.h"
#include "foundation/FsTestSupport.h"
#include "foundation/WindowsFS.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileTypes.h"

namespace twp {
namespace {

namespace rtl = platform::rtl;
namespace win = platform::win;

// A date that can't be encoded fails the test without stopping it, and DT then returns 0, which
// the setters take as no time at all.
TDateTime DT(int y, int mo, int d, int h, int mi, int s, int ms) {
  rtl::TDateTimeParts p;
  p.year = y; p.month = mo; p.day = d; p.hour = h; p.minute = mi; p.second = s; p.millisecond = ms;
  TDateTime v = 0;
  EXPECT_TRUE(rtl::TryEncodeDateTime(p, v));
  return v;
}

// Holds copies of the strings, since the references given to the callback need not outlive the
// call. The second message has no field because Recorder expects it to be empty.
struct Report {
  DWORD err;
  std::string name;
  std::string msg1;
};

// Runs the test in a zone with daylight saving time, so that the skipped and
// repeated hours exist (Europe/Berlin: 2024-03-31 02:00-03:00 is skipped,
// 2024-10-27 02:00-03:00 comes twice).
class TimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Keeps an unset TZ apart from an empty one, so that TearDown can unset it again. The value is
    // copied before setenv, which may overwrite the buffer getenv points into.
    had_tz_ = old != nullptr;
    if (old) old_tz_ = old;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    drive.WriteFile("f", "data");
    drive.MakeDir("d");
  }
  void TearDown() override {
    if (had_tz_) ::setenv("TZ", old_tz_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }
  // The callback captures this, so it must not be called after the test object is gone.
  TWinFileErrCallback Recorder() {
    return [this](const void*, DWORD err, const std::string& name, const std::string& m1,
                  const std::string& m2) {
      EXPECT_EQ(m2, "");
      reports.push_back({err, name, m1});
    };
  }

  fstest::ScratchDrive drive;
  std::vector<Report> reports;
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(TimesTest, EachUtcTimeRoundTripsAndLeavesTheOthers) {
  const std::string f = drive.Long("f");
  TDateTime mod0, create0, access0;
  ASSERT_TRUE(TWindowsFS::GetFileDatesUTC(f, mod0, create0, access0, nullptr, false));

  // Each of the three times gets its own value with odd milliseconds, so a setter that writes the
  // wrong field or rounds to seconds shows up.
  const TDateTime t1 = DT(2021, 5, 6, 7, 8, 9, 123);
  ASSERT_EQ(TWindowsFS::SetFileAgeUTC(f, t1, nullptr, false), 0u);
  EXPECT_EQ(TWindowsFS::GetFileAgeUTC(f, nullptr), t1);

  const TDateTime t2 = DT(2019, 1, 2, 3, 4, 5, 678);
  ASSERT_EQ(TWindowsFS::SetFileCreationUTC(f, t2, nullptr, false), 0u);
  EXPECT_EQ(TWindowsFS::GetFileCreationUTC(f, nullptr), t2);
  EXPECT_EQ(TWindowsFS::GetFileAgeUTC(f, nullptr), t1) << "setting creation leaves last write";

  const TDateTime t3 = DT(2022, 12, 31, 23, 59, 59, 999);
  ASSERT_EQ(TWindowsFS::SetFileLastAccessUTC(f, t3, nullptr, false), 0u);
  TDateTime mod, create, access;
  DWORD attr = 0;
  ASSERT_TRUE(TWindowsFS::GetFileDetailsUTC(f, mod, create, access, attr, nullptr, false));
  EXPECT_EQ(mod, t1);
  EXPECT_EQ(create, t2);
  EXPECT_EQ(access, t3);
  // An exact match: setting the times must not add or drop any other attribute.
  EXPECT_EQ(attr, win::FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(TWindowsFS::GetFileLastAccessUTC(f, nullptr, false), t3);
  const FILETIME ft = TWindowsFS::GetFileLastAccessFT(f, nullptr, false);
  EXPECT_EQ(TDateTimeUtils::FileTimeAsSystem(ft, false, false), t3);

  // Setting the three at once, and a folder named with its trailing backslash.
  TWindowsFS::SetFileDatesUTC(drive.Long("d\\"), t3, t1, t2, nullptr, false);
  ASSERT_TRUE(TWindowsFS::GetFileDatesUTC(drive.Long("d"), mod, create, access, nullptr, false));
  // The setter takes last write, creation and last access in that order. Three different values
  // make a swap of two visible.
  EXPECT_EQ(mod, t3);
  EXPECT_EQ(create, t1);
  EXPECT_EQ(access, t2);
}

TEST_F(TimesTest, LocalTimesAndTheDaylightSavingHours) {
  const std::string f = drive.Long("f");
  // 2024-07-01 12:00:00.500 local (CEST, UTC+2) is 10:00:00.500 UTC.
  ASSERT_EQ(TWindowsFS::SetFileAge(f, DT(2024, 7, 1, 12, 0, 0, 500), nullptr, false), 0u);
  EXPECT_EQ(TWindowsFS::GetFileAge(f, nullptr), DT(2024, 7, 1, 12, 0, 0, 500));
  EXPECT_EQ(TWindowsFS::GetFileAgeUTC(f, nullptr), DT(2024, 7, 1, 10, 0, 0, 500));

  // The repeated hour: a local setter reads it as standard time (UTC+1).
  ASSERT_EQ(TWindowsFS::SetFileAge(f, DT(2024, 10, 27, 2, 30, 0, 0), nullptr, false), 0u);
  // 02:30 less one hour is 01:30 UTC; read as daylight saving time it would have been 00:30 UTC.
  EXPECT_EQ(TWindowsFS::GetFileAgeUTC(f, nullptr), DT(2024, 10, 27, 1, 30, 0, 0));

  // Through UTC both occurrences round-trip exactly.
  for (const TDateTime utc : {DT(2024, 10, 27, 0, 30, 0, 250), DT(2024, 10, 27, 1, 30, 0, 250)}) {
    ASSERT_EQ(TWindowsFS::SetFileAgeUTC(f, utc, nullptr, false), 0u);
    // Both values show as 02:30 local time, so a detour through local time would merge them.
    // Writing back what was read checks that a second pass doesn't drift either.
    const TDateTime got = TWindowsFS::GetFileAgeUTC(f, nullptr);
    EXPECT_EQ(got, utc);
    ASSERT_EQ(TWindowsFS::SetFileAgeUTC(f, got, nullptr, false), 0u);
    EXPECT_EQ(TWindowsFS::GetFileAgeUTC(f, nullptr), utc);
  }

  // The skipped hour does not exist: 1901, nothing changed.
  const TDateTime before = TWindowsFS::GetFileAgeUTC(f, nullptr);
  // Cleared so that the 1901 found below must come from this call.
  win::SetLastError(0);
  EXPECT_EQ(TWindowsFS::SetFileAge(f, DT(2024, 3, 31, 2, 30, 0, 0), Recorder(), false), 1901u);
  EXPECT_EQ(win::GetLastError(), 1901u);
  EXPECT_EQ(TWindowsFS::GetFileAgeUTC(f, nullptr), before);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].err, 1901u);
  EXPECT_EQ(reports[0].name, f);
  EXPECT_FALSE(reports[0].msg1.empty());

  // One bad time of three is reported with its label and left out.
  reports.clear();
  // The 0 for last access means "leave it alone" here and makes no report, unlike in SetFileAge:
  // the one report counted below belongs to the skipped hour.
  TWindowsFS::SetFileDates(f, DT(2024, 3, 31, 2, 15, 0, 0), DT(2020, 1, 1, 0, 0, 0, 0), 0,
                           Recorder(), false);
  ASSERT_EQ(reports.size(), 1u);
  // Searching backwards from position 0 can match only at 0, so this is a "starts with" test.
  EXPECT_EQ(reports[0].msg1.rfind("LastMod: ", 0), 0u) << reports[0].msg1;
  EXPECT_EQ(TWindowsFS::GetFileAgeUTC(f, nullptr), before);
  EXPECT_EQ(TWindowsFS::GetFileCreation(f, nullptr), DT(2020, 1, 1, 0, 0, 0, 0));
}

TEST_F(TimesTest, SettersAndGettersOnTheEdges) {
  const std::string f = drive.Long("f");
  const TDateTime before = TWindowsFS::GetFileAgeUTC(f, nullptr);
  // 1.0 is also what the getters return on failure, so passing a failed read on to a setter
  // changes nothing. The setter returns 0 for these values, and the report is the one sign that
  // nothing was written.
  for (const TDateTime none : {1.0, 0.0, -3.0}) {
    reports.clear();
    EXPECT_EQ(TWindowsFS::SetFileAge(f, none, Recorder(), false), 0u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].err, 0u);
    EXPECT_EQ(reports[0].msg1, "Invalid DT");
  }
  EXPECT_EQ(TWindowsFS::GetFileAgeUTC(f, nullptr), before);

  // A folder needs its trailing backslash to be opened for its times.
  EXPECT_EQ(TWindowsFS::SetFileAge(drive.Long("d"), DT(2020, 2, 2, 0, 0, 0, 0), nullptr, false),
            DWORD{win::ERROR_ACCESS_DENIED});
  EXPECT_EQ(TWindowsFS::SetFileAge(drive.Long("d\\"), DT(2020, 2, 2, 0, 0, 0, 0), nullptr, false), 0u);
  EXPECT_EQ(TWindowsFS::GetFileAge(drive.Long("d\\"), nullptr), DT(2020, 2, 2, 0, 0, 0, 0));

  reports.clear();
  EXPECT_EQ(TWindowsFS::GetFileAge(drive.Long("missing"), Recorder()), 1.0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].err, DWORD{win::ERROR_FILE_NOT_FOUND});
  TDateTime mod = 0, create = 0, access = 0;
  // Starts at a value other than the expected 0, as the times start at 0 and not 1.0, to prove
  // that a failed call overwrites its outs.
  DWORD attr = 7;
  EXPECT_FALSE(TWindowsFS::GetFileDetails(drive.Long("missing"), mod, create, access, attr,
                                          nullptr, false));
  EXPECT_EQ(mod, 1.0);
  EXPECT_EQ(create, 1.0);
  EXPECT_EQ(access, 1.0);
  EXPECT_EQ(attr, 0u);
  const FILETIME zero = TWindowsFS::GetFileLastAccessFT(drive.Long("missing"), nullptr, false);
  EXPECT_EQ(zero.dwLowDateTime | zero.dwHighDateTime, 0u);
  EXPECT_EQ(TWindowsFS::SetFileAge(drive.Long("missing"), DT(2020, 1, 1, 0, 0, 0, 0), nullptr, false),
            DWORD{win::ERROR_FILE_NOT_FOUND});
}

TEST_F(TimesTest, CopyFileDates) {
  drive.WriteFile("g", "");
  TWindowsFS::SetFileDatesUTC(drive.Long("f"), DT(2001, 1, 1, 1, 1, 1, 1), DT(2002, 2, 2, 2, 2, 2, 2),
                              DT(2003, 3, 3, 3, 3, 3, 3), nullptr, false);
  TDateTime mod, create, access;
  ASSERT_EQ(TWindowsFS::CopyFileDates(drive.Long("f"), drive.Long("g"), mod, create, access,
                                      nullptr, false), 0u);
  // January is UTC+1, so 01:01:01.001 UTC comes back as 02:01:01.001, while the times written to g
  // stay the same in UTC.
  EXPECT_EQ(mod, DT(2001, 1, 1, 2, 1, 1, 1)) << "the outs are local (CET)";
  TDateTime m2, c2, a2;
  ASSERT_TRUE(TWindowsFS::GetFileDatesUTC(drive.Long("g"), m2, c2, a2, nullptr, false));
  EXPECT_EQ(m2, DT(2001, 1, 1, 1, 1, 1, 1));
  EXPECT_EQ(c2, DT(2002, 2, 2, 2, 2, 2, 2));
  EXPECT_EQ(a2, DT(2003, 3, 3, 3, 3, 3, 3));
  reports.clear();
  EXPECT_EQ(TWindowsFS::CopyFileDates(drive.Long("missing"), drive.Long("g"), mod, create, access,
                                      Recorder(), false), DWORD{win::ERROR_FILE_NOT_FOUND});
  // mod still held the time of the first copy, so 1.0 shows that a failed copy resets it.
  EXPECT_EQ(mod, 1.0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, drive.Long("missing"));
}

TEST_F(TimesTest, OnlyTheOwnerSetsTimes) {
  const std::string f = drive.Long("f");
  const TDateTime before = TWindowsFS::GetFileAgeUTC(f, nullptr);
  // Starts as success, so the denial must come from the call inside the lambda. AsNobody has to
  // run the lambda before it returns, as result is read straight after.
  DWORD result = 0;
  fstest::AsNobody([&] {
    result = TWindowsFS::SetFileAgeUTC(f, DT(2000, 1, 1, 0, 0, 0, 0), Recorder(), false);
  });
  EXPECT_EQ(result, DWORD{win::ERROR_ACCESS_DENIED});
  EXPECT_EQ(TWindowsFS::GetFileAgeUTC(f, nullptr), before);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].err, DWORD{win::ERROR_ACCESS_DENIED});
}

TEST_F(TimesTest, DoNotFollowSetsTheLinkItself) {
  drive.Symlink("f", "link");
  const TDateTime t = DT(2010, 10, 10, 10, 10, 10, 10);
  // SetUp has just written f, so its time is far from t and a write that went through to the
  // target would be noticed.
  const TDateTime target_before = TWindowsFS::GetFileAgeUTC(drive.Long("f"), nullptr);
  ASSERT_EQ(TWindowsFS::SetFileAgeUTC(drive.Long("link"), t, nullptr, true), 0u);
  EXPECT_EQ(TWindowsFS::GetFileAgeUTC(drive.Long("f"), nullptr), target_before);
  EXPECT_EQ(TWindowsFS::GetFileAgeUTC(drive.Long("link"), nullptr), t) << "the link's own time";
  // With the last argument false the same call goes through the link and changes f.
  ASSERT_EQ(TWindowsFS::SetFileAgeUTC(drive.Long("link"), t, nullptr, false), 0u);
  EXPECT_EQ(TWindowsFS::GetFileAgeUTC(drive.Long("f"), nullptr), t);
}

}  // namespace
}  // namespace twp
