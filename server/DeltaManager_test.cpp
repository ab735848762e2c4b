// The delta job list with real files: jobs of each kind run on their own
// threads, their private files, ownership by the session user, the limits on
// unfinished jobs and signature memory, and freeing.
#include "server/DeltaManager.h"

#include <grp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delta/DeltaTestUtil.h"
#include "foundation/FilenameUtils.h"
#include "foundation/WindowsFS.h"
#include "platform/rtl/SysUtils.h"
#include "foundation/WinVSS.h"
#include "platform/win/FileStream.h"
#include "platform/win/SnapshotProvider.h"
#include "platform/win/StateFolder.h"
#include "server/AppServer_fixture_test.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
using delta_test::Bytes;
using delta_test::ReadBytes;
using delta_test::WriteBytes;
using namespace std::chrono_literals;
using testing::TestHome;
using testing::WindowsNameOnC;

constexpr const char* kAlice = "alice";
constexpr const char* kBob = "bob";

// A changed copy: a few stretches overwritten and some bytes inserted.
Bytes Changed(Bytes bytes) {
  // The loop runs only for more than 1100 bytes, so the step is never zero. For 3145745 bytes the
  // step is 629149 and five stretches are hit, at 1000, 630149, 1259298, 1888447 and 2517596. XOR
  // with a nonzero value surely changes each byte it touches, whatever the random content was.
  for (std::size_t at = 1000; at + 100 < bytes.size(); at += bytes.size() / 5) {
    for (std::size_t i = 0; i < 100; ++i) bytes[at + i] ^= 0x5A;
  }
  // The insertion moves the second half by 777 bytes, an odd distance, so a patch stays small only
  // if unchanged data is also found at offsets that are not multiples of a block size.
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), 777, 0x42);
  return bytes;
}

// The native path of a file the job list keeps in the private folder.
std::string PrivateNative(const std::string& aWindowsName) {
  // Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
  // kept. An empty name gives the folder itself, which exists: a check that a file is gone must
  // first know that its name is not empty.
  return platform::win::TempFolderPath() + "/" + aWindowsName.substr(aWindowsName.find_last_of('\\') + 1);
}

// The states a job does not leave again; in the others AwaitEnd goes on polling.
bool IsFinal(EDeltaState state) { return state == EDS_Done || state == EDS_Error || state == EDS_Aborted; }

// Gives each test its own directory for the files that jobs work on. The uploads, hash files and
// patches that jobs keep elsewhere, in the private temporary folder, are not covered by it: they
// go when the test's TDeltaManager frees its jobs.
class DeltaManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestHome();
    dir_ = TestHome() + "/delta-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what a run that ended before TearDown may have left; a missing directory is no error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Native(const std::string& name) const { return dir_ + "/" + name; }
  // The job list is addressed by Windows names and the test reads and writes by native ones, so
  // Native and Win of the same name lead to the same file.
  std::string Win(const std::string& name) const {
    return TFilenameUtils::WideFilename(WindowsNameOnC(Native(name)));
  }

  // The job's state once it has ended (at most 20 s).
  static TDeltaJobInfo AwaitEnd(TDeltaManager& jobs, const std::string& file, const std::string& user) {
    TDeltaJobInfo info;
    // The steady clock keeps the limit at 20 seconds even when the system time is set during the
    // wait.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      // A job that is not on the list ends the wait too, without a failure here, so callers check
      // the State they get back.
      if (!jobs.FindProcessByActualName(file, user, info)) return info;
      if (IsFinal(info.State)) return info;
      std::this_thread::sleep_for(5ms);
    }
    // An ASSERT macro returns without a value and cannot stand in a function that returns one;
    // this records the failure and lets the caller go on with the last state seen.
    ADD_FAILURE() << "the job did not end";
    return info;
  }

  std::string dir_;
};

// Follows a hash job through its whole life: created and started in one call, polled to its end,
// its output used as a client would use it, then freed by the output's name.
TEST_F(DeltaManagerTest, HashJobWritesAPrivateHashFileThatPatchesAgainst) {
  // The 17 extra bytes make the length odd, so the file cannot be a whole number of blocks of any
  // even size and its short tail is covered as well.
  const Bytes original = delta_test::RandomBytes(3 * 1024 * 1024 + 17, 1);
  WriteBytes(Native("f"), original);
  TDeltaManager jobs;
  // A hash job needs no upload, so the answer is an empty name, and the last argument starts it at
  // once. Jobs that wait for an upload pass false and are started later through StartProcess.
  EXPECT_EQ(jobs.CreateProcess(Win("f"), EDM_CreateHash, "", kAlice, ESC_Never, -1, true), "");
  const TDeltaJobInfo info = AwaitEnd(jobs, Win("f"), kAlice);
  // An assertion that stops the test, since what follows reads the output file, which is there
  // only after success.
  ASSERT_EQ(info.State, EDS_Done) << info.Error;
  EXPECT_EQ(info.Method, EDM_CreateHash);
  EXPECT_EQ(info.Error, "");

  const std::string output = PrivateNative(info.OutputFileName);
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0) << output;
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the service's own file";
  // The file's name begins with the name of the source file and a dot, and ends in the suffix
  // checked next; what lies between is left open.
  EXPECT_NE(output.find("/f."), std::string::npos);
  EXPECT_EQ(output.substr(output.size() - 5), ".poch");

  // The client builds a patch of its newer copy against the hash file, and
  // the service's copy is rebuilt from it.
  const Bytes modified = Changed(original);
  const auto patch = delta_test::MakePatch(modified, ReadBytes(output), false, ECL_None);
  ASSERT_EQ(patch.result, EBD_Success) << patch.message;
  // Changed altered 5 x 100 bytes and added 777, while the limit is 3146522 / 10 = 314652 bytes.
  // Random bytes do not compress, so the patch can stay below it only by referring to blocks
  // described in the hash file.
  EXPECT_LT(patch.output.size(), modified.size() / 10);
  const auto rebuilt = delta_test::ApplyPatch(original, patch.output);
  ASSERT_EQ(rebuilt.result, EBD_Success) << rebuilt.message;
  EXPECT_TRUE(rebuilt.output == modified);

  TDeltaJobInfo found;
  EXPECT_TRUE(jobs.FindProcessByOutputName(TFilenameUtils::WideFilename(info.OutputFileName), kAlice, found));
  jobs.DeleteProcessByOutputName(TFilenameUtils::WideFilename(info.OutputFileName), kAlice);
  EXPECT_EQ(jobs.Count(), 0u);
  EXPECT_FALSE(fs::exists(output)) << "freeing the job deletes its output";
}

// The file channel may still hold a hash file open for a moment after its
// client has read the last byte and asked to free the job: the file is
// deleted once the channel lets go of it, never left behind.
TEST_F(DeltaManagerTest, FreeingAJobWhoseFileIsStillOpenDeletesItOnceClosed) {
  WriteBytes(Native("f"), delta_test::RandomBytes(100000, 3));
  TDeltaManager jobs;
  EXPECT_EQ(jobs.CreateProcess(Win("f"), EDM_CreateHash, "", kAlice, ESC_Never, -1, true), "");
  const TDeltaJobInfo info = AwaitEnd(jobs, Win("f"), kAlice);
  ASSERT_EQ(info.State, EDS_Done) << info.Error;
  const std::string output = PrivateNative(info.OutputFileName);
  // Stands in for the file channel: it holds the hash file open for reading, and denies writing to
  // others, while the job is being freed.
  auto reader = std::make_unique<platform::win::TFileStream>(
      TFilenameUtils::WideFilename(info.OutputFileName), platform::win::fmOpenRead | platform::win::fmShareDenyWrite);
  // The thread uses the local reader by reference, so it must be joined before the test returns.
  // The pause makes it likely that the delete call below meets a file that is still open.
  std::thread channel([&] {
    std::this_thread::sleep_for(50ms);
    reader.reset();
  });
  jobs.DeleteProcessByOutputName(TFilenameUtils::WideFilename(info.OutputFileName), kAlice);
  // Once both the delete call and the reader have finished, the file must be gone: the check below
  // does not wait any longer.
  channel.join();
  EXPECT_EQ(jobs.Count(), 0u);
  EXPECT_FALSE(fs::exists(output)) << "the hash file outlived its job";
}

// Each lookup and change is tried with the right file or output name but the wrong user. The test
// then shows that the owner's job is as it was, and that both users can have a job for one file.
TEST_F(DeltaManagerTest, AJobIsItsUsersAlone) {
  WriteBytes(Native("f"), delta_test::RandomBytes(100000, 2));
  TDeltaManager jobs;
  (void)jobs.CreateProcess(Win("f"), EDM_CreateHash, "", kAlice, ESC_Never, -1, true);
  const TDeltaJobInfo alices = AwaitEnd(jobs, Win("f"), kAlice);
  ASSERT_EQ(alices.State, EDS_Done) << alices.Error;
  const std::string output = TFilenameUtils::WideFilename(alices.OutputFileName);

  TDeltaJobInfo info;
  EXPECT_FALSE(jobs.FindProcessByActualName(Win("f"), kBob, info)) << "querydelta: not found";
  EXPECT_FALSE(jobs.FindProcessByOutputName(output, kBob, info)) << "download: not found";
  EXPECT_FALSE(jobs.StartProcess(Win("f"), kBob, {})) << "uploadfinish: not found";
  // These three calls return nothing, so only the owner's lookup and the file check after them can
  // show that they had no effect.
  jobs.AbortProcess(Win("f"), kBob);
  jobs.DeleteProcessByName(Win("f"), kBob);
  jobs.DeleteProcessByOutputName(output, kBob);
  ASSERT_TRUE(jobs.FindProcessByActualName(Win("f"), kAlice, info)) << "untouched by another user";
  EXPECT_EQ(info.State, EDS_Done);
  EXPECT_TRUE(fs::exists(PrivateNative(output)));

  // Another user's job for the same file is a job of its own; it replaces nothing.
  (void)jobs.CreateProcess(Win("f"), EDM_DoPatch, "", kBob, ESC_Never, -1, false);
  // Creating a job replaces an earlier one only when file and user both match, so this makes two
  // jobs rather than one.
  EXPECT_EQ(jobs.Count(), 2u);
  ASSERT_TRUE(jobs.FindProcessByActualName(Win("f"), kAlice, info));
  EXPECT_EQ(info.Method, EDM_CreateHash);
  ASSERT_TRUE(jobs.FindProcessByActualName(Win("f"), kBob, info));
  EXPECT_EQ(info.Method, EDM_DoPatch);
  EXPECT_FALSE(jobs.FindProcessByActualName(TFilenameUtils::WideFilename(WindowsNameOnC(Native("F"))), kAlice, info))
      << "letter case counts";
}

// Runs one good patch against three expected checksums. The failing case differs from the others
// only in that checksum, so the rebuilding itself is known to work when the mismatch is reported.
TEST_F(DeltaManagerTest, ApplyJobRebuildsBesideTheFileWithItsDetails) {
  const Bytes original = delta_test::RandomBytes(2 * 1024 * 1024, 3);
  const Bytes modified = Changed(original);
  const auto hash = delta_test::MakeHash(original, EBD_CRC128, true, ECL_None);
  const auto patch = delta_test::MakePatch(modified, hash.output, true, ECL_Default);
  ASSERT_EQ(patch.result, EBD_Success);
  // The checksum is put into lower case so that the first case passes only if the job ignores
  // letter case when comparing.
  std::string lower = patch.hash;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct Case {
    std::string expected;
    EDeltaState state;
    const char* error;
    const char* why;
  };
  for (const Case& c : {Case{lower, EDS_Done, "", "the checksum compared without regard to case"},
                        Case{"", EDS_Done, "", "no checksum expected"},
                        Case{"0123", EDS_Error, "Patched file hash mismatch!", "another checksum"}}) {
    WriteBytes(Native("f"), original);
    // A rebuilt file left by the case before would hide a failure to write one, and would spoil
    // the last case, which expects none.
    fs::remove(Native("f.$$$"));
    TDeltaManager jobs;
    // Answers the name of an empty file that already exists; the test fills it as a client's
    // upload would, and only then starts the job.
    const std::string temp = jobs.CreateProcess(Win("f"), EDM_DoPatch, c.expected, kAlice, ESC_Never, -1, false);
    struct stat st {};
    ASSERT_EQ(::stat(PrivateNative(temp).c_str(), &st), 0) << temp;
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    WriteBytes(PrivateNative(temp), patch.output);

    TDeltaPatchParams params;
    // A date as a count of days, whose fraction .5 is noon.
    params.ModDateTime = 45000.5;
    params.Attrs = 0x21;  // read-only and archive
    ASSERT_TRUE(jobs.StartProcess(Win("f"), kAlice, params));
    // Refused whether the first run is still going or has already ended, so a repeated request
    // cannot run the job twice.
    EXPECT_FALSE(jobs.StartProcess(Win("f"), kAlice, params)) << "a job starts once";
    const TDeltaJobInfo info = AwaitEnd(jobs, Win("f"), kAlice);
    EXPECT_EQ(info.State, c.state) << c.why << ": " << info.Error;
    EXPECT_EQ(info.Error, c.error) << c.why;
    // AwaitEnd returns at the first poll that sees a final state, and nothing waits after it. The
    // job must therefore delete the upload before it shows that state; the reverse order would
    // make this check fail now and then.
    EXPECT_FALSE(fs::exists(PrivateNative(temp))) << "the uploaded patch is deleted when the job ends";
    EXPECT_TRUE(ReadBytes(Native("f")) == original) << "the file itself is left to the client";
    if (c.state == EDS_Done) {
      // Unlike hash files and patches, the rebuilt file lies beside the original and not in the
      // private folder, so it is found through Win and Native.
      EXPECT_EQ(info.OutputFileName, Win("f") + ".$$$");
      EXPECT_TRUE(ReadBytes(Native("f.$$$")) == modified) << c.why;
      // The tolerance is in days: 1e-6 of a day is about 0.09 seconds, enough for rounding in the
      // conversion but not for a time that is a whole second off.
      EXPECT_NEAR(TWindowsFS::GetFileAgeUTC(Win("f") + ".$$$", nullptr), 45000.5, 1e-6);
      EXPECT_EQ(::stat(Native("f.$$$").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only";
      fs::permissions(Native("f.$$$"), fs::perms::owner_write, fs::perm_options::add);
    } else {
      EXPECT_FALSE(fs::exists(Native("f.$$$"))) << "no rebuilt file after a failure";
    }
  }
}

// The rebuilt file takes the original's place when the client renames it
// over it: it gets the original's bits and group, never more, and is made
// anew, so that nothing left at its name (a link among them) is written.
TEST_F(DeltaManagerTest, TheRebuiltFileGetsTheOriginalsRightsAndIsMadeAnew) {
  // Only root may give a file to a group that the process is not a member of.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files a group";
  testing::TTestGroup group("rebuilt");
  const gid_t gid = ::getgrnam(group.Name().c_str())->gr_gid;
  const Bytes original = delta_test::RandomBytes(300000, 7);
  const Bytes modified = Changed(original);
  const auto hash = delta_test::MakeHash(original, EBD_CRC128, true, ECL_None);
  const auto patch = delta_test::MakePatch(modified, hash.output, true, ECL_Default);
  ASSERT_EQ(patch.result, EBD_Success);
  struct Case {
    const char* why;
    mode_t bits;
    const char* left;  // what stands at "f.$$$" before the job: "", "file" or "link"
  };
  // The first two cases vary the original's bits, the last two what already stands at the output
  // name. In the second, 02640 carries setgid, which must not come through: 02640 & 0777 is 0640.
  for (const Case& c : {Case{"a private original", 0600, ""}, Case{"a group's original", 02640, ""},
                        Case{"a world-readable leftover at the name", 0600, "file"},
                        Case{"a link at the name", 0600, "link"}}) {
    WriteBytes(Native("f"), original);
    ASSERT_EQ(::chown(Native("f").c_str(), static_cast<uid_t>(-1), gid), 0);
    // Comes after chown because changing the group may clear the setgid bit that the second case
    // needs.
    ASSERT_EQ(::chmod(Native("f").c_str(), c.bits), 0);
    // Removes a link itself and not the file it points to.
    fs::remove(Native("f.$$$"));
    WriteBytes(Native("victim"), Bytes(10, 1));
    if (std::string(c.left) == "file") {
      // Opened up to 0666 below: a job that wrote into this file instead of making a new one would
      // leave those bits on it, and the comparison with 0600 would fail.
      WriteBytes(Native("f.$$$"), Bytes(10, 2));
      ::chmod(Native("f.$$$").c_str(), 0666);
    } else if (std::string(c.left) == "link") {
      fs::create_symlink(Native("victim"), Native("f.$$$"));
    }
    TDeltaManager jobs;
    const std::string temp = jobs.CreateProcess(Win("f"), EDM_DoPatch, "", kAlice, ESC_Never, -1, false);
    WriteBytes(PrivateNative(temp), patch.output);
    ASSERT_TRUE(jobs.StartProcess(Win("f"), kAlice, {}));
    const TDeltaJobInfo info = AwaitEnd(jobs, Win("f"), kAlice);
    ASSERT_EQ(info.State, EDS_Done) << c.why << ": " << info.Error;
    struct stat st {};
    // lstat looks at the name itself. stat would follow a link that was still there and report the
    // regular file behind it.
    ASSERT_EQ(::lstat(Native("f.$$$").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.why;
    EXPECT_EQ(st.st_mode & 07777, c.bits & 0777) << c.why << ": never setuid, setgid or sticky";
    EXPECT_EQ(st.st_gid, gid) << c.why;
    EXPECT_TRUE(ReadBytes(Native("f.$$$")) == modified) << c.why;
    EXPECT_TRUE(ReadBytes(Native("victim")) == Bytes(10, 1)) << c.why << ": nothing written through a link";
  }
}

// Here the service holds the changed copy and the client the older one, so the client uploads a
// hash file and gets back a patch that brings its copy up to date.
TEST_F(DeltaManagerTest, PatchJobFailuresAndTheSignatureBound) {
  const Bytes clients = delta_test::RandomBytes(1024 * 1024, 4);
  WriteBytes(Native("f"), Changed(clients));
  const auto hash = delta_test::MakeHash(clients, EBD_CRC128, true, ECL_None);

  struct Case {
    std::int64_t memory;
    std::int64_t max_patch;
    EDeltaState state;
    const char* error;
  };
  // A limit of -1 lets a patch grow freely, while 1 byte is exceeded by any real patch. 100 bytes
  // of signature memory cannot hold the signature of a 1 MiB file even with no other job running,
  // so that job must fail at once rather than wait for memory that will never be enough.
  for (const Case& c :
       {Case{std::int64_t{1} << 30, -1, EDS_Done, ""},
        Case{std::int64_t{1} << 30, 1, EDS_Error,
             "Failed to create patch file: The patch file is too big (The patch file is too big, 15)"},
        Case{100, -1, EDS_Error,
             "Failed to create patch file: the hash file describes more blocks than the service may hold in "
             "memory"}}) {
    TDeltaManagerLimits limits;
    limits.MaxSignatureMemory = c.memory;
    TDeltaManager jobs(limits);
    const std::string temp = jobs.CreateProcess(Win("f"), EDM_CreatePatch, "", kAlice, ESC_Never, c.max_patch, false);
    WriteBytes(PrivateNative(temp), hash.output);
    ASSERT_TRUE(jobs.StartProcess(Win("f"), kAlice, {}));
    const TDeltaJobInfo info = AwaitEnd(jobs, Win("f"), kAlice);
    EXPECT_EQ(info.State, c.state) << info.Error;
    EXPECT_EQ(info.Error, c.error);
    // Read straight after the final state is seen, so the job has to give its memory back before
    // it shows that state.
    EXPECT_EQ(jobs.SignatureMemoryInUse(), 0) << "given back when the job ends";
    EXPECT_FALSE(fs::exists(PrivateNative(temp)));
    const std::string output = PrivateNative(info.OutputFileName);
    if (c.state == EDS_Done) {
      // The patch is proved by use: applied to the client's copy it must give the service's file,
      // and the checksum reported with the job must be the one that applying it yields.
      const auto rebuilt = delta_test::ApplyPatch(clients, ReadBytes(output));
      ASSERT_EQ(rebuilt.result, EBD_Success) << rebuilt.message;
      EXPECT_TRUE(rebuilt.output == ReadBytes(Native("f")));
      EXPECT_EQ(info.OutputHashValue, rebuilt.hash);
    } else {
      EXPECT_FALSE(fs::exists(output)) << "no patch left after a failure";
    }
  }
}

// Two jobs whose signatures fit singly but not together are started one right after the other;
// both must succeed while the memory in use stays within the bound.
TEST_F(DeltaManagerTest, AJobPastTheSignatureBoundWaitsForTheOther) {
  const Bytes clients = delta_test::RandomBytes(8 * 1024 * 1024, 6);
  WriteBytes(Native("a"), Changed(clients));
  WriteBytes(Native("b"), Changed(clients));
  const auto hash = delta_test::MakeHash(clients, EBD_CRC128, true, ECL_None);
  // What one signature takes: room for one job at a time.
  TDeltaManagerLimits limits;
  // Allows 25 bytes of memory for each whole 20 bytes of the hash file. The division comes first
  // and drops a remainder: 1010 bytes would give 50 x 25 = 1250.
  limits.MaxSignatureMemory = static_cast<std::int64_t>(hash.output.size()) / 20 * 25;
  TDeltaManager jobs(limits);
  for (const auto& [file, user] : {std::pair{"a", kAlice}, std::pair{"b", kBob}}) {
    const std::string temp = jobs.CreateProcess(Win(file), EDM_CreatePatch, "", user, ESC_Never, -1, false);
    WriteBytes(PrivateNative(temp), hash.output);
  }
  ASSERT_TRUE(jobs.StartProcess(Win("a"), kAlice, {}));
  ASSERT_TRUE(jobs.StartProcess(Win("b"), kBob, {}));
  std::int64_t most = 0;
  TDeltaJobInfo a, b;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < limit) {
    // Sampled about once a millisecond, so a shorter excess could be missed; a value above the
    // bound, once seen, is kept for the check at the end.
    most = std::max(most, jobs.SignatureMemoryInUse());
    ASSERT_TRUE(jobs.FindProcessByActualName(Win("a"), kAlice, a));
    ASSERT_TRUE(jobs.FindProcessByActualName(Win("b"), kBob, b));
    // When the time runs out the loop simply ends, and the state checks below report the job that
    // did not finish.
    if (IsFinal(a.State) && IsFinal(b.State)) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(a.State, EDS_Done) << a.Error;
  EXPECT_EQ(b.State, EDS_Done) << "waited rather than failed: " << b.Error;
  EXPECT_LE(most, limits.MaxSignatureMemory);
  EXPECT_EQ(jobs.SignatureMemoryInUse(), 0);
}

TEST_F(DeltaManagerTest, HashJobOfAMissingFileFailsAndLeavesNothing) {
  TDeltaManager jobs;
  (void)jobs.CreateProcess(Win("missing"), EDM_CreateHash, "", kAlice, ESC_Never, -1, true);
  // Creating the job does not fail for a missing file: the file is opened on the job's own thread,
  // and the error is found in the job's state.
  const TDeltaJobInfo info = AwaitEnd(jobs, Win("missing"), kAlice);
  EXPECT_EQ(info.State, EDS_Error);
  EXPECT_EQ(info.Error, "The source file cannot be opened: " + Win("missing"));
  EXPECT_FALSE(fs::exists(PrivateNative(info.OutputFileName)));
}

// Covers the ways a job that never ran leaves the list: replaced by a new one, deleted by name,
// and purged for being idle. Each must take its upload file with it.
TEST_F(DeltaManagerTest, FreeingAndReplacingDeleteTheUploadAndUnfinishedJobsAreBounded) {
  TDeltaManagerLimits limits;
  limits.MaxActiveJobsPerUser = 2;
  TDeltaManager jobs(limits);
  const std::string first = jobs.CreateProcess(Win("a"), EDM_DoPatch, "", kAlice, ESC_Never, -1, false);
  // Same file and user, so this replaces the first job. That one stops counting against the limit
  // of two; otherwise the job for "b" below would already be refused.
  const std::string second = jobs.CreateProcess(Win("a"), EDM_DoPatch, "", kAlice, ESC_Never, -1, false);
  EXPECT_NE(first, second) << "unique names";
  EXPECT_FALSE(fs::exists(PrivateNative(first))) << "the replaced job's upload is deleted";
  EXPECT_TRUE(fs::exists(PrivateNative(second)));
  (void)jobs.CreateProcess(Win("b"), EDM_CreatePatch, "", kAlice, ESC_Never, -1, false);
  EXPECT_THROW(jobs.CreateProcess(Win("c"), EDM_DoPatch, "", kAlice, ESC_Never, -1, false),
               platform::rtl::Exception)
      << "a third unfinished job of one user";
  // The limit is counted per user, so one user's full quota does not stop another.
  EXPECT_NO_THROW(jobs.CreateProcess(Win("c"), EDM_DoPatch, "", kBob, ESC_Never, -1, false));

  jobs.DeleteProcessByName(Win("a"), kAlice);
  EXPECT_FALSE(fs::exists(PrivateNative(second))) << "a job never started is released at once";
  // Left are alice's job for "b" and bob's for "c"; alice's refused job for "c" was not added.
  EXPECT_EQ(jobs.Count(), 2u);

  TDeltaManagerLimits idle;
  // With a limit of zero, time passed since the last use is enough to make a job idle. The purge
  // timer keeps its default of 300000 ms, five minutes, so it is the direct call below that frees
  // the job.
  idle.IdleLimit = std::chrono::milliseconds(0);
  TDeltaManager purged(idle);
  const std::string kept = purged.CreateProcess(Win("a"), EDM_DoPatch, "", kAlice, ESC_Never, -1, false);
  purged.DeleteIdleProcesses();
  EXPECT_EQ(purged.Count(), 0u);
  EXPECT_FALSE(fs::exists(PrivateNative(kept)));
}

// Eight threads create 160 jobs for the same file and user. Finding the old job, replacing it and
// adding the new one must act as one step, or two threads could each add a job and leave more than
// one.
TEST_F(DeltaManagerTest, ConcurrentRequestsForOneFileLeaveOneJob) {
  TDeltaManager jobs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) (void)jobs.CreateProcess(Win("f"), EDM_DoPatch, "", kAlice, ESC_Never, -1, false);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(jobs.Count(), 1u);
  int uploads = 0;
  for (const auto& entry : fs::directory_iterator(platform::win::TempFolderPath())) {
    // rfind with position 0 tests whether the name starts with "tmp", as the upload files do. The
    // whole folder is counted, so the result holds only while no other job list has uploads there.
    if (entry.path().filename().string().rfind("tmp", 0) == 0) ++uploads;
  }
  EXPECT_EQ(uploads, 1) << "every replaced job's upload file is gone";
}

// Jobs that surely run when they are stopped: a hash job over a terabyte (a
// sparse file: hours of reading), a patch job over it against the signature
// of a run of zeros, which matches it throughout (the engine reads a
// gigabyte of it before it yields a block), and a hash job waiting for a
// shadow copy that is never made. Asked to abort, each ends EDS_Aborted
// without error or output; freed, each is stopped and waited for within
// moments, its files deleted.
TEST_F(DeltaManagerTest, FreeingARunningJobStopsIt) {
  std::ofstream(Native("huge")).close();
  // Extending the file leaves a hole that reads as zeros and takes almost no disk space, so the
  // terabyte costs only the time to read it.
  fs::resize_file(Native("huge"), std::uintmax_t{1} << 40);
  const auto zeros = delta_test::MakeHash(Bytes(64 * 1024, 0), EBD_CRC128, true, ECL_None);
  ASSERT_EQ(zeros.result, EBD_Success);

  auto provider = std::make_shared<platform::win::TScriptedSnapshotProvider>();
  // One code answers one attempt, so the queue must outlast the time the test lets the third job
  // wait.
  provider->QueueCodes(std::vector<int>(1000, 9));  // another copy is being made, for minutes
  TVSSOptions options;
  options.Provider = provider;
  options.PurgeIntervalMs = 0;
  // Declared before the job list and so destroyed after it: the list keeps only a pointer to it,
  // and its jobs may use it until they are freed.
  TVSSManager vss(options);
  TDeltaManagerLimits limits;
  limits.VSS = &vss;
  TDeltaManager jobs(limits);

  struct Case {
    const char* why;
    EDeltaMethod method;
    EShadowCopyMode mode;
    EDeltaState running;
  };
  const Case cases[] = {
      {"a hash job reading", EDM_CreateHash, ESC_Never, EDS_CreatingHash},
      {"a patch job reading", EDM_CreatePatch, ESC_Never, EDS_CreatingPatch},
      {"a job waiting for its shadow copy", EDM_CreateHash, ESC_Always, EDS_CreatingHash},
  };
  // Starts the case's job and answers it once it runs.
  auto start = [&](const Case& c) {
    const std::string temp =
        jobs.CreateProcess(Win("huge"), c.method, "", kAlice, c.mode, -1, c.method == EDM_CreateHash);
    if (c.method == EDM_CreatePatch) {
      WriteBytes(PrivateNative(temp), zeros.output);
      EXPECT_TRUE(jobs.StartProcess(Win("huge"), kAlice, {}));
    }
    TDeltaJobInfo info;
    // Waits up to 1000 x 10 ms, ten seconds, for the job's thread to leave EDS_Ready.
    for (int i = 0; i < 1000 && jobs.FindProcessByActualName(Win("huge"), kAlice, info) && info.State == EDS_Ready;
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);  // well into its work
    EXPECT_TRUE(jobs.FindProcessByActualName(Win("huge"), kAlice, info));
    EXPECT_EQ(info.State, c.running) << "still at work";
    // A job waiting for its copy shows the same state as one that is reading, so the shadow copy
    // manager is asked whether the job is really still waiting.
    if (c.mode == ESC_Always) {
      std::string error;
      const EVSSState copy = vss.GetShadowVolumeState("C:\\", kAlice, error);
      EXPECT_TRUE(copy == EVSS_Init || copy == EVSS_Creating) << "the copy is still being made: " << copy;
    }
    return info;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    (void)start(c);
    // Taken after the job was started, so the pauses in start do not count towards the ten
    // seconds.
    auto asked = std::chrono::steady_clock::now();
    // Only asks the job to stop and leaves it on the list, which is why AwaitEnd can still see how
    // it ended.
    jobs.AbortProcess(Win("huge"), kAlice);
    const TDeltaJobInfo aborted = AwaitEnd(jobs, Win("huge"), kAlice);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_EQ(aborted.State, EDS_Aborted);
    EXPECT_EQ(aborted.Error, "");
    if (!aborted.OutputFileName.empty()) {
      EXPECT_FALSE(fs::exists(PrivateNative(aborted.OutputFileName))) << "no output after an abort";
    }

    // Replaces the aborted job with a new one for the same file, so that freeing is tried on a job
    // that is at work.
    const TDeltaJobInfo running = start(c);
    asked = std::chrono::steady_clock::now();
    // Returns only after the job's thread has ended, so the time measured includes stopping it and
    // the files can be checked at once.
    jobs.DeleteProcessByName(Win("huge"), kAlice);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "freeing waits only for the job to notice";
    EXPECT_EQ(jobs.Count(), 0u);
    // The names come from before the deletion, since the job can no longer be asked. A hash job
    // has no upload, so its empty name is skipped; it would lead to the folder itself.
    for (const std::string& file : {running.TempFileName, running.OutputFileName}) {
      if (!file.empty()) {
        EXPECT_FALSE(fs::exists(PrivateNative(file))) << file;
      }
    }
  }
}

}  // namespace
}  // namespace twp
