/*
 * Runs TFindingFiles searches against real files and links in a scratch folder mapped as drive T:,
 * and exercises the read-ahead queue classes directly. The fixture builds one fixed tree for each
 * test, and ListAll drives a whole search from first entry to close and returns the entries by
 * name. The searches are checked for link resolving, retries, end errors, case sensitivity and
 * volume listing, with and without read-ahead. Failures are injected through the platform layer,
 * and the fixture resets them after each test.
 */
#include "foundation/FindingFiles.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "foundation/DateTimeUtils.h"
#include "foundation/FsTestSupport.h"
#include "foundation/WindowsFS.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileTypes.h"
#include "platform/win/WinFind.h"

namespace twp {
namespace {

namespace win = platform::win;

// Lets the tests compare a found file time with the day number they passed to SetFileAgeUTC.
TDateTime TDateTimeFromFT(const FILETIME& ft) { return TDateTimeUtils::FileTimeAsSystem(ft, true, false); }

// Every entry of a search, by name.
std::map<std::string, TFindingFilesDetails> ListAll(const std::string& pattern, bool parallel,
                                                    bool no_follow_files, bool no_follow_dirs,
                                                    DWORD* final_error = nullptr) {
  std::map<std::string, TFindingFilesDetails> out;
  TFindingFilesRec rec;
  if (TFindingFiles::FindFirstLegacy(pattern, rec, parallel, no_follow_files, no_follow_dirs)) {
    // The successful first call has already filled rec with an entry, so it is stored before
    // FindNext is asked for another.
    do {
      out[rec.Details.Name] = rec.Details;
    } while (TFindingFiles::FindNext(rec));
  }
  // Taken before FindClose, so that it is the error the search itself ended with. When the first
  // call fails, this is that call's error and the map stays empty.
  if (final_error) *final_error = rec.Details.LastError;
  TFindingFiles::FindClose(rec);
  return out;
}

// Each test gets its own ScratchDrive and a fresh copy of the tree. The folder "dir" holds one
// link of each kind: relative and absolute, to a file and to a folder, to nothing, and to a place
// off the drive.
class FindingFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive.MakeDir("dir");
    drive.WriteFile("dir/plain", "12345");
    drive.MakeDir("dir/sub");
    drive.MakeDir("target");
    drive.WriteFile("target/in", "x");
    // 300 bytes here against 5 in "plain": the reported size shows which target a link was
    // followed to.
    drive.WriteFile("other", std::string(300, 'o'));
    drive.Symlink("plain", "dir/rel");                          // relative, to a file
    drive.Symlink(drive.Native("other"), "dir/abs");            // absolute, to a file
    drive.Symlink("nothing-here", "dir/dangling");              // to nothing
    drive.Symlink(drive.Native("target"), "dir/linkdir");       // absolute, to a folder
    drive.Symlink("../target", "dir/reldir");                   // relative, to a folder
    drive.Symlink("/nowhere-mapped-xyz/f", "dir/outside");     // cannot be written in Windows form
  }
  // An injected failure is not tied to a search record, so a test that stops early could otherwise
  // leave one for the next test to hit.
  void TearDown() override {
    win::InjectFindFirstFailure(0, 0);
    win::InjectFindNextFailure(0, 0);
  }
  fstest::ScratchDrive drive;
};

// Lists the folder with both kinds of link followed, and checks for each link its type, its target
// in Windows form and whose data it reports.
TEST_F(FindingFilesTest, LinksAreResolved) {
  DWORD end = 0;
  auto all = ListAll(drive.Win("dir\\*.*"), false, false, false, &end);
  EXPECT_EQ(end, DWORD{win::ERROR_NO_MORE_FILES});
  EXPECT_TRUE(all.count(".") && all.count("..")) << "a folder below the root has . and ..";

  const auto& plain = all.at("plain");
  EXPECT_EQ(plain.LinkType, EFSLT_None);
  EXPECT_EQ(plain.LinkTo, "");
  EXPECT_EQ(plain.Size, 5);

  const auto& rel = all.at("rel");
  EXPECT_EQ(rel.LinkType, EFSLT_RelativeSymLink);
  EXPECT_EQ(rel.LinkTo, "plain");
  EXPECT_EQ(rel.Size, 5) << "a followed link reports its target's size";
  EXPECT_EQ(rel.Attr & win::FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "a followed file link shows its target's attributes";

  // The link was made with a native path; the search must map it back through the drive map to
  // T:\other.
  const auto& abs = all.at("abs");
  EXPECT_EQ(abs.LinkType, EFSLT_AbsoluteSymLink);
  EXPECT_EQ(abs.LinkTo, "T:\\other");
  EXPECT_EQ(abs.Size, 300);

  const auto& dangling = all.at("dangling");
  EXPECT_EQ(dangling.LinkType, EFSLT_RelativeSymLink);
  EXPECT_EQ(dangling.LinkTo, "nothing-here");
  // With no target to take data from, the entry keeps the link's attributes, and the failed lookup
  // must not show up as an error of the entry.
  EXPECT_NE(dangling.Attr & win::FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "the link's own data";
  EXPECT_EQ(dangling.LastError, 0u);

  const auto& outside = all.at("outside");
  EXPECT_EQ(outside.LinkType, EFSLT_AbsoluteSymLink);
  // The path lies outside the folder mapped as T:, so it has no Windows name. LinkTo then holds a
  // single quotation mark, while the link type is still reported.
  EXPECT_EQ(outside.LinkTo, "\"") << "a target that cannot be told is marked";

  const auto& linkdir = all.at("linkdir");
  EXPECT_EQ(linkdir.LinkType, EFSLT_AbsoluteSymLink);
  // A folder target gets a trailing backslash, which the file targets above do not have.
  EXPECT_EQ(linkdir.LinkTo, "T:\\target\\");
  // Unlike a followed file link, a followed folder link keeps its reparse bit beside the directory
  // bit.
  EXPECT_EQ(linkdir.Attr & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT),
            win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT);

  const auto& reldir = all.at("reldir");
  EXPECT_EQ(reldir.LinkType, EFSLT_RelativeSymLink);
  EXPECT_EQ(reldir.LinkTo, "..\\target\\") << "a relative folder target stays relative";
}

TEST_F(FindingFilesTest, LinkedFolderWithAndWithoutFollowing) {
  // The folder and the link to it get different times, so the time found tells which of the two
  // was read. The fractions .5 and .25 are exact in binary, which suits the exact comparisons
  // below.
  TWindowsFS::SetFileAgeUTC(drive.Win("target\\"), 44000.5, nullptr, false);
  TWindowsFS::SetFileAgeUTC(drive.Win("dir\\linkdir"), 43000.25, nullptr, true);
  auto followed = ListAll(drive.Win("dir\\linkdir"), false, false, false);
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(TDateTimeFromFT(followed.at("linkdir").LastWriteTime), 44000.5) << "the target's time";
  // Not following changes whose time is reported; the link type and target are still filled in.
  auto own = ListAll(drive.Win("dir\\linkdir"), false, false, true);
  ASSERT_EQ(own.size(), 1u);
  const auto& d = own.at("linkdir");
  EXPECT_EQ(TDateTimeFromFT(d.LastWriteTime), 43000.25) << "the link's own time";
  EXPECT_EQ(d.LinkType, EFSLT_AbsoluteSymLink);
  EXPECT_EQ(d.LinkTo, "T:\\target\\");

  // Not following file links keeps a file link's own size.
  auto files = ListAll(drive.Win("dir\\abs"), false, true, false);
  EXPECT_NE(files.at("abs").Size, 300);
}

// Each retry waits 250 ms longer than the one before, and four retries are the limit. The cases
// run just inside the limit, just beyond it, and on a later step of an open search.
TEST_F(FindingFilesTest, RetriesError1237WithGrowingPauses) {
  std::vector<std::uint32_t> pauses;
  TFindingFilesRec rec;
  // The pauses are recorded instead of slept; the first case alone would otherwise wait 2500 ms.
  rec.Sleeper = [&](std::uint32_t ms) { pauses.push_back(ms); };
  win::InjectFindFirstFailure(win::ERROR_RETRY, 4);
  EXPECT_TRUE(TFindingFiles::FindFirstLegacy(drive.Win("dir\\plain"), rec, false, false, false));
  EXPECT_EQ(pauses, (std::vector<std::uint32_t>{250, 500, 750, 1000}));
  EXPECT_EQ(rec.Details.Name, "plain");
  TFindingFiles::FindClose(rec);

  pauses.clear();
  // The first call and its four retries all fail, so the error reaches the caller. There are still
  // only four pauses, as none follows the last attempt.
  win::InjectFindFirstFailure(win::ERROR_RETRY, 5);
  // The same record is used again, so its Sleeper has to survive FindClose for the pauses to be
  // recorded.
  EXPECT_FALSE(TFindingFiles::FindFirstLegacy(drive.Win("dir\\plain"), rec, false, false, false));
  EXPECT_EQ(rec.Details.LastError, DWORD{win::ERROR_RETRY});
  EXPECT_EQ(pauses.size(), 4u);
  TFindingFiles::FindClose(rec);

  pauses.clear();
  ASSERT_TRUE(TFindingFiles::FindFirstLegacy(drive.Win("dir\\*"), rec, false, false, false));
  // Injected once the search is open, so it is FindNext that fails. Its pauses start again at 250.
  win::InjectFindNextFailure(win::ERROR_RETRY, 2);
  EXPECT_TRUE(TFindingFiles::FindNext(rec));
  EXPECT_EQ(pauses, (std::vector<std::uint32_t>{250, 500}));
  TFindingFiles::FindClose(rec);
}

TEST_F(FindingFilesTest, DriveRootHasNoDotEntries) {
  auto root = ListAll(drive.Win("*.*"), false, false, false);
  EXPECT_FALSE(root.count(".") || root.count(".."));
  EXPECT_TRUE(root.count("dir") && root.count("other"));
}

// Covers the calls around the edges of a search: stepping without an open search, closing twice,
// and stepping again after the end.
TEST_F(FindingFilesTest, EndAndCloseRules) {
  TFindingFilesRec rec;
  EXPECT_FALSE(TFindingFiles::FindFirstLegacy(drive.Win("missing"), rec, false, false, false));
  EXPECT_EQ(rec.Details.LastError, DWORD{win::ERROR_FILE_NOT_FOUND});
  EXPECT_FALSE(TFindingFiles::FindNext(rec)) << "no search is open";
  TFindingFiles::FindClose(rec);
  // Closing a record a second time must be harmless.
  TFindingFiles::FindClose(rec);

  // A pattern without wildcards matches one entry, so the very next step is the end.
  ASSERT_TRUE(TFindingFiles::FindFirstLegacy(drive.Win("dir\\plain"), rec, false, false, false));
  EXPECT_FALSE(TFindingFiles::FindNext(rec));
  EXPECT_EQ(rec.Details.LastError, DWORD{win::ERROR_NO_MORE_FILES});
  EXPECT_EQ(rec.Details.Name, "plain") << "a step that ends changes only LastError";
  EXPECT_FALSE(TFindingFiles::FindNext(rec)) << "after the end, again the end";
  TFindingFiles::FindClose(rec);
  EXPECT_EQ(rec.FindFirstBase, "");
}

// Runs the same search directly and through the queue. The entries are compared by name, and the
// final errors must agree as well.
TEST_F(FindingFilesTest, ReadAheadGivesTheSameEntries) {
  DWORD plain_end = 0, ahead_end = 0;
  auto plain = ListAll(drive.Win("dir\\*.*"), false, false, false, &plain_end);
  auto ahead = ListAll(drive.Win("dir\\*.*"), true, false, false, &ahead_end);
  ASSERT_EQ(plain.size(), ahead.size());
  for (const auto& [name, d] : plain) {
    ASSERT_TRUE(ahead.count(name)) << name;
    EXPECT_EQ(ahead.at(name).Size, d.Size) << name;
    EXPECT_EQ(ahead.at(name).LinkTo, d.LinkTo) << name;
    EXPECT_EQ(ahead.at(name).LinkType, d.LinkType) << name;
  }
  EXPECT_EQ(ahead_end, plain_end);

  TFindingFilesRec rec;
  // A search that fails at once must say so from the first call, although it ran on another
  // thread, and must leave no read-ahead object in PFind.
  EXPECT_FALSE(TFindingFiles::FindFirstLegacy(drive.Win("missing\\*"), rec, true, false, false));
  EXPECT_EQ(rec.Details.LastError, DWORD{win::ERROR_PATH_NOT_FOUND});
  EXPECT_EQ(rec.PFind, nullptr);
}

// The last argument selects case sensitivity: "PL*" finds "plain" without it and nothing with it.
TEST_F(FindingFilesTest, ExtendedSearchHonoursCaseSensitivity) {
  TFindingFilesRec rec;
  EXPECT_TRUE(TFindingFiles::FindFirst(drive.Win("dir\\PL*"), rec, true, false, true, false, false, false));
  EXPECT_EQ(rec.Details.Name, "plain");
  TFindingFiles::FindClose(rec);
  EXPECT_FALSE(TFindingFiles::FindFirst(drive.Win("dir\\PL*"), rec, true, false, true, false, false, true));
  EXPECT_EQ(rec.Details.LastError, DWORD{win::ERROR_FILE_NOT_FOUND});
  TFindingFiles::FindClose(rec);
  EXPECT_TRUE(TFindingFiles::FindFirst(drive.Win("dir\\pl*"), rec, false, true, false, false, false, true))
      << "with read-ahead";
  EXPECT_EQ(rec.Details.Name, "plain");
}

TEST_F(FindingFilesTest, VolumesAreListedAsFolders) {
  DWORD end = 0;
  auto volumes = ListAll("\\\\?\\*.*", false, false, false, &end);
  ASSERT_FALSE(volumes.empty());
  for (const auto& [name, d] : volumes) {
    EXPECT_EQ(name.rfind("Volume{", 0), 0u) << name;
    EXPECT_EQ(d.Attr, DWORD{win::FILE_ATTRIBUTE_DIRECTORY});
    EXPECT_EQ(d.Size, 0);
    EXPECT_EQ(d.LastWriteTime.dwLowDateTime | d.LastWriteTime.dwHighDateTime, 0u);
  }
  EXPECT_EQ(end, DWORD{win::ERROR_NO_MORE_FILES});
  // The prefix counts with or without its last backslash, but not once a drive follows it.
  EXPECT_TRUE(TFindingFiles::IsAllVolumes("\\\\?\\"));
  EXPECT_TRUE(TFindingFiles::IsAllVolumes("\\\\?"));
  EXPECT_FALSE(TFindingFiles::IsAllVolumes("\\\\?\\C:"));
}

// ---- The read-ahead queue on its own ----

TEST(FastQueueTest, KeepsOrderWhileGrowing) {
  TFastQueue q(1);  // raised to 64
  EXPECT_TRUE(q.IsEmpty());
  for (int i = 0; i < 200; ++i) {
    auto d = std::make_unique<TFindingFilesDetails>();
    d->Size = i;
    q.Push(std::move(d));
  }
  for (int i = 0; i < 200; ++i) {
    auto d = q.Pop();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Size, i);
  }
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_TRUE(q.IsEmpty());
}

// One thread plays producer and consumer in turn, which makes the order of Add and Pop calls, and
// so each answer, predictable.
TEST(ParallelFindListTest, PopRules) {
  TParallelFindList list("pattern");
  TFindingFilesRec producer, consumer;
  bool again = false;
  // A new list counts as busy, so an empty queue means "not yet" and not "ended".
  EXPECT_FALSE(list.Pop(consumer, again));
  EXPECT_TRUE(again) << "busy and empty: call again";

  producer.Details.Name = "a";
  list.Add(producer, QS_Busy);
  producer.Details.Name = "b";
  list.Add(producer, QS_Busy);
  producer.Details.LastError = 5;
  list.Add(producer, QS_Failed);

  EXPECT_TRUE(list.Pop(consumer, again));
  EXPECT_EQ(consumer.Details.Name, "a");
  EXPECT_TRUE(list.Pop(consumer, again));
  EXPECT_EQ(consumer.Details.Name, "b");
  EXPECT_EQ(consumer.Details.LastError, 0u);
  EXPECT_FALSE(list.Pop(consumer, again)) << "the last element marks the end";
  EXPECT_FALSE(again);
  EXPECT_EQ(consumer.Details.LastError, 5u);
  EXPECT_EQ(consumer.Details.Name, "b");
  // The marker is gone by now; the answer comes from the branch for an empty, ended queue.
  EXPECT_FALSE(list.Pop(consumer, again));
  EXPECT_EQ(consumer.Details.LastError, 5u);

  // The producer's record still holds error 5 here, so these two cases show that the finished and
  // terminated states set their own error codes.
  TParallelFindList finished("p");
  finished.Add(producer, QS_Finished);
  EXPECT_FALSE(finished.Pop(consumer, again));
  EXPECT_EQ(consumer.Details.LastError, DWORD{win::ERROR_NO_MORE_FILES});
  TParallelFindList stopped("p");
  stopped.Add(producer, QS_Terminated);
  EXPECT_FALSE(stopped.Pop(consumer, again));
  EXPECT_EQ(consumer.Details.LastError, 1067u);
}

}  // namespace
}  // namespace twp
