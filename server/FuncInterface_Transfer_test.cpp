// The upload and download operations on real files: part arithmetic, appends,
// digests, the safe copy's rename and the leftover list, the delta branches,
// and the errors a client gets for what it should not ask.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FilenameUtils.h"
#include "foundation/HashingAlg.h"
#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcMemoryBudget.h"
#include "platform/win/FileStream.h"
#include "platform/win/Identity.h"
#include "platform/win/PathMapper.h"
#include "platform/win/ReplacedFileRights.h"
#include "server/AppServer_fixture_test.h"
#include "server/DeltaJobs.h"
#include "server/FuncInterface.h"
#include "server/SafeFileList.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
namespace rtc = platform::rtc;
using testing::AnswerText;

// A file that cannot be opened reads as an empty string, so a comparison with "" does not by
// itself show that the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file is closed before the next operation opens it. A failed write is not reported here.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The operations are called directly on f_, with no server or transport between, so a test sees
// either the filled result or the exception itself. The dates, rights and sharing it checks are
// those of real files under dir_.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter outlives the fixture objects, of which there is one per test, so the tests of
    // one process get folders of their own: xfer0, xfer1 and so on.
    static std::atomic<int> counter{0};
    dir_ = testing::TestHome() + "/xfer" + std::to_string(counter++);
    fs::create_directories(dir_);
    // The list is the process's; a server destroyed earlier freed it.
    ReopenSafeFilesForTesting();
  }
  void TearDown() override {
    // A fake job list installed by a test would otherwise still be asked by the uploads and
    // downloads of the next one.
    SetDeltaJobs(nullptr);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The native path of `name` in the test's folder, and its long Windows name.
  std::string Native(const std::string& name) const { return dir_ + "/" + name; }
  std::string Win(const std::string& name) const {
    std::string win;
    // An ASSERT returns from its function without a value, which a function returning a string
    // does not allow; hence EXPECT, after which the test goes on with whatever name there is.
    EXPECT_TRUE(platform::win::NativeToWindowsName(Native(name), win));
    return TFilenameUtils::WideFilename(win);
  }

  // Sends one part with an empty session user and gives the answer as text: "null" for success, or
  // "E:" followed by the message when UploadPart answers with an exception. An exception that is
  // thrown rather than answered passes through to the test.
  std::string Part(const std::string& name, const std::string& data, std::int64_t pos,
                   const std::string& hash = "", EHashMethod method = EHM_None) {
    rtc::TRtcValue result;
    f_.UploadPart(Win(name), data, pos, hash, method, "", result);
    return AnswerText(result);
  }

  // `channel` becomes aUseArrayAsOutput, which chooses the byte array of the HTTP file channel
  // over the byte stream of the remote function and also forbids part size 0. ESC_Never is passed
  // throughout, and the answer memory is a default one without a budget. Exceptions reach the
  // caller, as the tests for refused parts need.
  rtc::TRtcValue Download(const std::string& name, std::int64_t part, std::int64_t size,
                          EHashMethod hash = EHM_None, std::int32_t sectype = 0, bool channel = false,
                          const TAppSrvFunctions::TClientGone& gone = {}) {
    rtc::TRtcValue result;
    rtc::TRtcAnswerMemory memory;
    f_.Download(Win(name), part, size, hash, ESC_Never, "", sectype, channel, gone, memory, result);
    return result;
  }

  TAppSrvFunctions f_;
  std::string dir_;
};

TEST_F(TransferTest, UploadStartEmptiesTheFileAndPartsLandWhereTheySay) {
  WriteAll(Native("f"), "old content");
  rtc::TRtcValue result;
  // EDM_CreateHash is not among the methods IsDeltaUpload accepts, so no job is made and the named
  // file itself is created anew, which drops its old content.
  f_.UploadStart(Win("f"), false, EDM_CreateHash, "", "", ESC_Never, 0, result);
  EXPECT_TRUE(result.isNull()) << "deltamethod 1 is an ordinary upload";
  EXPECT_EQ(ReadAll(Native("f")), "");

  // Seeking to 6 in an empty file and writing 5 bytes gives 11 bytes, the first 6 of them zero.
  // The next part, 6 bytes at position 0, fills exactly that gap, so parts may arrive in any
  // order.
  EXPECT_EQ(Part("f", "world", 6), "null");
  EXPECT_EQ(ReadAll(Native("f")), std::string(6, '\0') + "world") << "past the end makes the file longer";
  EXPECT_EQ(Part("f", "hello ", 0), "null");
  // UploadPart opens the file before it looks at the data, so even an empty part needs a started
  // upload.
  EXPECT_EQ(Part("f", "", 3), "null") << "empty data writes nothing";
  // A negative position means append: "!" lands at 11 and "?" at 12, which makes 13 bytes.
  EXPECT_EQ(Part("f", "!", -1), "null");
  EXPECT_EQ(Part("f", "?", -1), "null");
  EXPECT_EQ(ReadAll(Native("f")), "hello world!?") << "appends follow each other";

  rtc::TRtcValue query;
  f_.UploadStartWithQuery(Win("g"), false, EDM_None, "", "", ESC_Never, 0, query);
  EXPECT_TRUE(query.asRecord() && query.asRecord()->asBoolean("multipart"));
  EXPECT_TRUE(fs::exists(Native("g")));
}

TEST_F(TransferTest, ConcurrentAppendsNeverOverwriteEachOther) {
  rtc::TRtcValue result;
  f_.UploadStart(Win("f"), false, EDM_None, "", "", ESC_Never, 0, result);
  constexpr int kThreads = 8;
  constexpr int kParts = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own function object and each call opens its own handle, so the file is
      // all that the appends share. What keeps them apart is the append-only access OpenForUpload
      // asks for; a seek to the end followed by a write would let two threads choose the same
      // position.
      TAppSrvFunctions f;
      for (int i = 0; i < kParts; ++i) {
        rtc::TRtcValue r;
        f.UploadPart(Win("f"), std::string(1000, static_cast<char>('a' + t)), -1, "", EHM_None, "",
                     r);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string content = ReadAll(Native("f"));
  // 8 threads times 50 parts times 1000 bytes is 400000. An append that overwrote another would
  // leave the file shorter, and the walk below in steps of 1000 makes sense only when the size is
  // right.
  ASSERT_EQ(content.size(), std::size_t{kThreads * kParts * 1000});
  // The order of the parts is up to the threads, so each block is compared with 1000 copies of its
  // own first letter: a mixed block means that two writes ran into each other.
  for (std::size_t i = 0; i < content.size(); i += 1000) {
    EXPECT_EQ(content.substr(i, 1000), std::string(1000, content[i])) << "a part was torn at " << i;
  }
}

TEST_F(TransferTest, PartDigestsAreCheckedAndAMismatchIsReported) {
  rtc::TRtcValue result;
  f_.UploadStart(Win("f"), false, EDM_None, "", "", ESC_Never, 0, result);
  const std::string data = "0123456789";
  // The hash class gives uppercase hexadecimal; the lower-case copy made from it shows that
  // UploadPart compares digests without regard to case.
  const std::string md5 = TMD5Hash::Hash(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  std::string lower = md5;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  EXPECT_EQ(Part("f", data, 0, lower, EHM_MD5), "null") << "a lower-case digest matches";
  // The file has 10 bytes before this append and the position after it is 20, so the check reads
  // back from 20 - 10 = 10. Reading from the start would find the same digits here and pass as
  // well, so the "xyz" append below does not settle that point either.
  EXPECT_EQ(Part("f", data, -1, md5, EHM_MD5), "null") << "an append is checked where it landed";
  EXPECT_EQ(Part("f", "abc", 20, md5, EHM_SHA1), "E:Written data is corrupt, pos=20, length=3, hashMethod=2");
  // The message repeats the position the client sent, -1, and not 23, where the three bytes
  // landed.
  EXPECT_EQ(Part("f", "xyz", -1, md5, EHM_SHA256), "E:Written data is corrupt, pos=-1, length=3, hashMethod=3");
  EXPECT_EQ(Part("f", "!", 0, "whatever", static_cast<EHashMethod>(9)), "null") << "unknown method: no check";
  // The two runs of digits make 20 bytes, "abc" and "xyz" bring them to 26, and "!" has replaced
  // the first. The check comes after the write and undoes nothing, so a client told of a mismatch
  // has to send the part again.
  EXPECT_EQ(ReadAll(Native("f")), "!1234567890123456789abcxyz") << "mismatching bytes stay written";
}

TEST_F(TransferTest, APartWithoutAStartIsRefused) {
  const std::string answer = Part("never-started", "x", 0);
  // rfind with start 0 can match at the beginning only, so this is a test of the prefix; the
  // system's own reason, which follows it, is left open. UploadPart turns the open error into an
  // answer, whereas a failed write or seek is thrown.
  EXPECT_EQ(answer.rfind("E:The file cannot be uploaded because the upload was not started correctly: "
                         "Cannot open file \"" + Win("never-started") + "\". ", 0),
            0u)
      << answer;
  EXPECT_FALSE(fs::exists(Native("never-started")));
}

TEST_F(TransferTest, FinishRenamesTheSafeCopyAndSetsTimesAttributesInOrder) {
  WriteAll(Native("final"), "original");
  rtc::TRtcValue result;
  f_.UploadStart(Win("final.tmp"), true, EDM_None, "", "", ESC_Never, 0, result);
  ASSERT_EQ(Part("final.tmp", "new content", 0), "null");
  EXPECT_EQ(ReadAll(Native("final")), "original") << "the original is untouched until the finish";

  // Day 25569 of this calendar is 1 January 1970, so the Unix time is (45291.5 - 25569) * 86400 =
  // 1704024000, the value compared with st_mtime below.
  const double mod = 45291.5;  // noon, 31 December 2023, UTC
  rtc::TRtcValue details;
  // Both names are given, so the rename comes first and the dates and attributes are then set on
  // the final name. Dates go before attributes because a read-only file may refuse a later change
  // of its times.
  f_.UploadFinish(Win("final.tmp"), Win("final"), "", 1 /* read-only */, mod, 1.0, 0.0, 0, "", details);
  ASSERT_NE(details.asRecord(), nullptr);
  EXPECT_EQ(details.asRecord()->asInteger("errors"), 0) << details.asRecord()->asWideString("setmodified");
  EXPECT_EQ(ReadAll(Native("final")), "new content");
  EXPECT_FALSE(fs::exists(Native("final.tmp")));
  struct stat st {};
  ASSERT_EQ(::stat(Native("final").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1704024000) << "the time was set before the read-only bit";
  EXPECT_EQ(st.st_mode & 0222, 0u) << "ends read-only";
  // The name must leave the list once the rename has worked, or the sweep at the server's end
  // would delete whatever has that name by then.
  for (const auto& pending : PendingSafeFiles()) EXPECT_NE(pending, Win("final.tmp"));

  rtc::TRtcValue again;
  // The safe copy is gone, so UploadFinish answers with the rename error and returns before it
  // touches dates, attributes or security; the file finished above stays as it is.
  f_.UploadFinish(Win("final.tmp"), Win("final"), "", -1, mod, 1.0, 1.0, 0, "", again);
  EXPECT_EQ(again.asRecord()->asInteger("errors"), 1);
  EXPECT_EQ(again.asRecord()->asWideString("rename"), "File does not exist to be renamed: " + Win("final.tmp"));
}

// A file replaced through a safe copy keeps who may read and write it, as a
// file rewritten in place does; the copy itself is its maker's alone while it
// is written, and a file the upload made new gets what any new file gets.
TEST_F(TransferTest, AFileReplacedThroughASafeCopyKeepsItsRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files a group";
  testing::TTestGroup group("keep");
  const gid_t gid = ::getgrnam(group.Name().c_str())->gr_gid;
  // What a new file gets is asked of the platform layer instead of written down as a number, so
  // the last two rows do not depend on the settings of the process running the test.
  const auto fresh = static_cast<mode_t>(platform::win::DefaultNewFileBits());
  struct Case {
    const char* why;
    mode_t before;       // the replaced file's bits; 0: none there
    bool own_name;       // finished under the safe copy's own name
    mode_t after;
  };
  // The second row traces the masking: 04750 with the sticky bit goes in and 0750 comes out, so
  // the permission bits survive and the special ones do not. The last two rows differ in the
  // branch taken: a rename onto a free name, or no rename at all.
  const Case cases[] = {
      {"a private file stays private", 0600, false, 0600},
      {"bits and group are kept, setuid and sticky never", 04750 | S_ISVTX, false, 0750},
      {"a read-only file stays read-only", 0444, false, 0444},
      {"nothing replaced: the bits of any new file", 0, false, fresh},
      {"finished under its own name: the bits of any new file", 0, true, fresh},
  };
  for (const Case& c : cases) {
    fs::remove(Native("f"));
    if (c.before != 0) {
      WriteAll(Native("f"), "old");
      // An owner of -1 leaves the owner alone and changes the group only. This comes before chmod
      // because a change of group can clear the setuid bit, which the second case needs in place.
      ASSERT_EQ(::chown(Native("f").c_str(), static_cast<uid_t>(-1), gid), 0);
      ASSERT_EQ(::chmod(Native("f").c_str(), c.before), 0);
    }
    rtc::TRtcValue result;
    f_.UploadStart(Win("f.tmp"), true, EDM_None, "", "", ESC_Never, 0, result);
    struct stat st {};
    ASSERT_EQ(::stat(Native("f.tmp").c_str(), &st), 0);
    // The mask 07777 takes in setuid, setgid and sticky as well, so a stray special bit fails the
    // check too.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.why << ": the maker's alone while written";
    ASSERT_EQ(Part("f.tmp", "new", 0), "null");
    rtc::TRtcValue details;
    // An empty final name sends UploadFinish into its branch without a rename, where the copy
    // keeps its name and, being listed as newly made, gets the rights of a new file.
    f_.UploadFinish(Win("f.tmp"), c.own_name ? "" : Win("f"), "", -1, 1.0, 1.0, 1.0, 0, "", details);
    ASSERT_EQ(details.asRecord()->asInteger("errors"), 0) << c.why << ": " << AnswerText(details);
    const std::string final_name = Native(c.own_name ? "f.tmp" : "f");
    ASSERT_EQ(::stat(final_name.c_str(), &st), 0);
    EXPECT_EQ(ReadAll(final_name), "new");
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.why;
    // Both directions are checked: a replaced file passes its group on, and where there was none
    // the test group must not appear.
    EXPECT_EQ(st.st_gid == gid, c.before != 0) << c.why << ": the replaced file's group";
    fs::remove(final_name);
  }
}

// Impersonating a user: a group the user may not give stays out, and a safe
// copy that cannot take the replaced file's rights does not replace it.
TEST_F(TransferTest, AUsersSafeCopyNeverOpensTheFileItReplaces) {
  // Creating an account and a group and giving files to them needs root; an ordinary run skips the
  // test instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
  testing::TTestUser user("keepu", "Keep-pass-1");
  testing::TTestGroup group("keepg");
  platform::win::TIdentity identity;
  ASSERT_TRUE(platform::win::LookupIdentity(user.Name(), identity));
  const gid_t gid = ::getgrnam(group.Name().c_str())->gr_gid;
  // The process id keeps two runs at the same time out of each other's folder.
  const std::string dir = testing::SharedTestFolder() + "/keep" + std::to_string(::getpid());
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  std::string win_dir;
  ASSERT_TRUE(platform::win::NativeToWindowsName(dir, win_dir));
  auto win = [&](const std::string& name) { return TFilenameUtils::WideFilename(win_dir + "\\" + name); };
  // The user's file, readable by a group the user is not in.
  WriteAll(dir + "/mine", "old");
  ASSERT_EQ(::chown((dir + "/mine").c_str(), identity.uid, gid), 0);
  ASSERT_EQ(::chmod((dir + "/mine").c_str(), 0640), 0);
  // The user's file, private, and a safe copy named after root's file.
  WriteAll(dir + "/private", "old");
  ASSERT_EQ(::chown((dir + "/private").c_str(), identity.uid, identity.gid), 0);
  ASSERT_EQ(::chmod((dir + "/private").c_str(), 0600), 0);
  // This copy exists before the upload and belongs to root. Mode 0666 lets the user write its
  // parts, but only the owner or root may change its mode, so the step that takes over the
  // replaced file's rights has to fail.
  WriteAll(dir + "/roots.tmp", "");
  ASSERT_EQ(::chmod((dir + "/roots.tmp").c_str(), 0666), 0);

  {
    // The impersonation ends with this block. The checks and the cleanup after it run as root
    // again, which can read the user's 0600 files.
    const platform::win::TImpersonation as_user(identity);
    ASSERT_TRUE(as_user.Active());
    for (const char* safe : {"mine.tmp", "roots.tmp"}) {
      rtc::TRtcValue result;
      // For "mine.tmp" the user makes a new file; "roots.tmp" is already there, is emptied, and
      // goes into the list as not newly made.
      f_.UploadStart(win(safe), true, EDM_None, "", "", ESC_Never, 0, result);
      f_.UploadPart(win(safe), "new", 0, "", EHM_None, "", result);
      ASSERT_TRUE(result.isNull()) << safe;
    }
    rtc::TRtcValue details;
    f_.UploadFinish(win("mine.tmp"), win("mine"), "", -1, 1.0, 1.0, 1.0, 0, "", details);
    EXPECT_EQ(details.asRecord()->asInteger("errors"), 0) << AnswerText(details);
    // The rights are taken before the rename, so when that fails "private" has not been touched.
    // `details` still holds the first answer until UploadFinish puts a new record in it.
    f_.UploadFinish(win("roots.tmp"), win("private"), "", -1, 1.0, 1.0, 1.0, 0, "", details);
    EXPECT_EQ(details.asRecord()->asInteger("errors"), 1);
    EXPECT_EQ(details.asRecord()->asWideString("rename"),
              "Rename failed with error code 5: the file's permissions cannot be kept: Access is denied");
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/mine").c_str(), &st), 0);
  EXPECT_EQ(ReadAll(dir + "/mine"), "new");
  EXPECT_EQ(st.st_gid, identity.gid) << "the user may not give the file that group";
  // The replaced file had 0640. Its group cannot be kept, so the group digit 4 is cut to what
  // everyone else had, 0, which gives 0600; keeping the 4 would have let the user's own group read
  // the file.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "so the user's own group reads no more than everyone else did";
  ASSERT_EQ(::stat((dir + "/private").c_str(), &st), 0);
  EXPECT_EQ(ReadAll(dir + "/private"), "old") << "a replacement that would open the file is not made";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The refused finish returned before RemoveSafeFile, so "roots.tmp" is still listed and the list
  // has to be dealt with before the folder goes.
  DeleteSafeFiles(false);
  fs::remove_all(dir);
}

TEST_F(TransferTest, FinishWithoutSafeNameSetsTheFileItselfAndAbortDeletes) {
  rtc::TRtcValue result;
  f_.UploadStart(Win("plain"), false, EDM_None, "", "", ESC_Never, 0, result);
  const auto before = fs::status(Native("plain")).permissions();
  rtc::TRtcValue details;
  // With no safe name the target is the final name itself: nothing is renamed and the list of safe
  // copies is not touched.
  f_.UploadFinish("", Win("plain"), "", -1, 1.0, 1.0, 1.0, 0, "", details);
  EXPECT_EQ(details.asRecord()->asInteger("errors"), 0);
  EXPECT_EQ(fs::status(Native("plain")).permissions(), before) << "attrs -1 leaves the attributes alone";

  f_.UploadStart(Win("aborted.tmp"), true, EDM_None, "", "", ESC_Never, 0, result);
  rtc::TRtcValue abort;
  // UploadAbort deletes the file first and takes its name off the list only if that worked; a copy
  // that could not be deleted stays listed for the sweep.
  f_.UploadAbort(Win("aborted.tmp"), "", abort);
  EXPECT_TRUE(abort.isNull());
  EXPECT_FALSE(fs::exists(Native("aborted.tmp")));
  for (const auto& pending : PendingSafeFiles()) EXPECT_NE(pending, Win("aborted.tmp"));
}

TEST_F(TransferTest, FinishSetsTheSecurityADownloadReportsAndRefusesMalformedText) {
  rtc::TRtcValue result;
  f_.UploadStart(Win("secured"), false, EDM_None, "", "", ESC_Never, 0, result);
  rtc::TRtcValue details;
  // S-1-22-1 followed by a uid is the SID form Samba uses for Unix users, so the entry names
  // whoever runs the test, who can still read the file afterwards.
  const std::string owner = "S-1-22-1-" + std::to_string(::geteuid());
  f_.UploadFinish("", Win("secured"), "D:P(A;;FA;;;" + owner + ")", -1, 1.0, 1.0, 1.0, 4 /* DACL */, "",
                  details);
  EXPECT_EQ(details.asRecord()->asInteger("errors"), 0) << AnswerText(details);
  rtc::TRtcValue start;
  f_.DownloadStart(Win("secured"), ESC_Never, "", 4, start);
  ASSERT_NE(start.asRecord(), nullptr) << AnswerText(start);
  const std::string sddl = start.asRecord()->asString("ntfssecurity");
  // The text is not compared whole, since the rights are read back from the file and may be worded
  // differently; that it is a DACL and names the owner is enough.
  EXPECT_EQ(sddl.rfind("D:", 0), 0u) << sddl;
  EXPECT_NE(sddl.find(owner), std::string::npos) << sddl;

  rtc::TRtcValue bad;
  f_.UploadFinish("", Win("secured"), "D:(this is no ACE", -1, 1.0, 1.0, 1.0, 4, "", bad);
  // The errors are flags: a failed rename gave 1 in the tests above, a failed security change
  // gives 4. Exactly 4 therefore also says that setting the dates reported nothing.
  EXPECT_EQ(bad.asRecord()->asInteger("errors"), 4) << "the set-security flag alone";
  rtc::TRtcValue again;
  f_.DownloadStart(Win("secured"), ESC_Never, "", 4, again);
  EXPECT_EQ(again.asRecord()->asString("ntfssecurity"), sddl) << "a malformed text leaves the file untouched";
}

// A delta job list that remembers what it was asked.
class TFakeDeltaJobs : public IDeltaJobs {
 public:
  TFakeDeltaJobs(std::string temp, std::string native_temp)
      : temp_(std::move(temp)), native_temp_(std::move(native_temp)) {}
  // Keeps the name and method for later lookups. The temporary file must exist when this returns,
  // because UploadPart opens existing files only and would otherwise answer that the upload was
  // not started.
  std::string CreateProcess(const std::string& aActualFilename, EDeltaMethod aMethod, const std::string&,
                            const std::string&, EShadowCopyMode, std::int64_t, bool) override {
    actual_ = aActualFilename;
    method_ = aMethod;
    WriteAll(native_temp_, "");  // the job list makes the upload's file
    return temp_;
  }
  // An empty actual_ means that there is no job. The session user is ignored, so this fake cannot
  // show that one user's job is hidden from another. Started follows started_, so the job the
  // operations see changes once StartProcess has been called.
  bool FindProcessByActualName(const std::string& aName, const std::string&, TDeltaJobInfo& aJob) override {
    if (actual_.empty() || aName != actual_) return false;
    aJob.Method = method_;
    aJob.TempFileName = temp_;
    aJob.Started = !started_.empty();
    return true;
  }
  bool FindProcessByOutputName(const std::string&, const std::string&, TDeltaJobInfo&) override { return false; }
  // Nothing is run: the name and attributes are kept so that the test can see what UploadFinish
  // handed over.
  bool StartProcess(const std::string& aName, const std::string&, const TDeltaPatchParams& aParams) override {
    started_ = aName;
    attrs_ = aParams.Attrs;
    return true;
  }
  void AbortProcess(const std::string&, const std::string&) override {}
  // Clearing actual_ is how the fake frees a job, since lookups then find nothing. started_ and
  // attrs_ stay for the test to read.
  void DeleteProcessByName(const std::string& aName, const std::string&) override {
    if (aName == actual_) actual_.clear();
  }
  void DeleteProcessByOutputName(const std::string&, const std::string&) override {}

  std::string temp_, native_temp_, actual_, started_;
  EDeltaMethod method_ = EDM_None;
  std::int64_t attrs_ = 0;
};

TEST_F(TransferTest, DeltaUploadsGoToTheJobAndAbortKeepsTheRealFile) {
  rtc::TRtcValue result;
  EXPECT_THROW(f_.UploadStart(Win("real"), false, EDM_DoPatch, "", "", ESC_Never, 0, result),
               platform::rtl::Exception)
      << "without delta jobs a delta method is refused";

  WriteAll(Native("real"), "the service's file");
  // The test keeps its own shared pointer to the list it installs, so it can read the recorded
  // values between the calls.
  auto jobs = std::make_shared<TFakeDeltaJobs>(Win("job.tmp"), Native("job.tmp"));
  SetDeltaJobs(jobs);
  // A safe copy is asked for on purpose: the delta branch returns before anything is listed, so
  // the flag must have no effect. Listing this name would let the sweep delete the real file.
  f_.UploadStart(Win("real"), true, EDM_DoPatch, "", "", ESC_Never, 0, result);
  EXPECT_EQ(jobs->actual_, Win("real"));
  // UploadPart finds the job under the real name and writes to its temporary file instead, which
  // CreateProcess has left empty, so the append starts at 0.
  ASSERT_EQ(Part("real", "patch", -1), "null");
  EXPECT_EQ(ReadAll(Native("job.tmp")), "patch");
  EXPECT_EQ(ReadAll(Native("real")), "the service's file");
  for (const auto& pending : PendingSafeFiles()) EXPECT_NE(pending, Win("real")) << "never a leftover";

  rtc::TRtcValue details;
  // The call ends once the job is started: no rename, dates or attributes are applied here. They
  // travel in the parameters because the method is EDM_DoPatch; for EDM_CreatePatch the parameters
  // would stay at their defaults.
  f_.UploadFinish(Win("real"), "", "", 32, 1.0, 1.0, 1.0, 0, "", details);
  EXPECT_EQ(jobs->started_, Win("real"));
  EXPECT_EQ(jobs->attrs_, 32) << "an apply job gets what it sets on the rebuilt file";
  EXPECT_EQ(details.asRecord()->asInteger("errors"), 0);

  rtc::TRtcValue abort;
  // The job is found by name and its method is not EDM_CreateHash, so the file deletion is
  // skipped. The job is freed in either case, as the last step of the abort.
  f_.UploadAbort(Win("real"), "", abort);
  EXPECT_TRUE(abort.isNull());
  EXPECT_EQ(ReadAll(Native("real")), "the service's file") << "aborting a delta upload keeps the real file";
  EXPECT_TRUE(jobs->actual_.empty()) << "the job was freed";
}

TEST_F(TransferTest, DownloadGivesNumberedPartsAndTheDetailsWithTheLast) {
  WriteAll(Native("ten"), "0123456789");
  struct Case {
    std::int64_t part;
    const char* data;
    std::int64_t remaining;
  };
  // With 10 bytes in parts of 4, part 3 starts at 8, has 2 bytes left and leaves 0. Part 5 would
  // start at 16: 10 - 16 = -6, so nothing is read and remaining goes out negative. Clients must
  // therefore take zero or less as the end.
  for (const Case& c : {Case{1, "0123", 6}, Case{2, "4567", 2}, Case{3, "89", 0}, Case{5, "", -6}}) {
    const rtc::TRtcValue answer = Download("ten", c.part, 4);
    const rtc::TRtcRecord* rec = answer.asRecord();
    ASSERT_NE(rec, nullptr) << AnswerText(answer);
    EXPECT_EQ(rec->asByteView("data"), c.data) << "part " << c.part;
    EXPECT_EQ(rec->asLargeInt("filesize"), 10);
    EXPECT_EQ(rec->asLargeInt("partsize"), static_cast<std::int64_t>(std::string(c.data).size()));
    EXPECT_EQ(rec->asLargeInt("remaining"), c.remaining);
    EXPECT_EQ(rec->asInteger("shadowcopymode"), ESC_Never);
    EXPECT_EQ(rec->isNull("attrs"), c.remaining > 0) << "details with the last part only, part " << c.part;
    EXPECT_EQ(rec->asText("hash"), "");
  }
  // A part size above the file size is cut to the 10 bytes there are, so the first part is also
  // the last and brings the details along.
  const rtc::TRtcValue hashed = Download("ten", 1, 100, EHM_MD5);
  EXPECT_EQ(hashed.asRecord()->asText("hash"), "781E5E245D69B566979B86E28D23F2C7");
  EXPECT_GT(hashed.asRecord()->asDateTime("mod"), 40000.0);

  WriteAll(Native("empty"), "");
  // No bytes are left at the start of an empty file, so nothing is read, yet remaining is 0 and
  // the details are still sent.
  const rtc::TRtcValue empty = Download("empty", 1, 4);
  EXPECT_EQ(empty.asRecord()->asLargeInt("remaining"), 0);
  EXPECT_FALSE(empty.asRecord()->isNull("attrs"));

  rtc::TRtcValue start;
  f_.DownloadStart(Win("ten"), ESC_Never, "", 0, start);
  EXPECT_EQ(start.asRecord()->asWideString("filename"), Win("ten"));
  EXPECT_FALSE(start.asRecord()->isNull("mod"));

  rtc::TRtcValue missing;
  // DownloadStart opens nothing, so a missing file is no error at this point; the client learns of
  // it from attrs -1. Download itself does open the file and throws.
  f_.DownloadStart(Win("missing"), ESC_Never, "", 0, missing);
  EXPECT_EQ(missing.asRecord()->asLargeInt("attrs"), -1);
  for (const char* time : {"mod", "create", "access"}) {
    EXPECT_EQ(missing.asRecord()->asDateTime(time), 1.0) << time << ": no date is sent as it is";
  }
}

TEST_F(TransferTest, DownloadRefusesPartsItWouldHaveToAllocateWithoutBound) {
  WriteAll(Native("f"), "abc");
  testing::WriteSetting("MaxDownloadPartSize", "1000");
  struct Case {
    std::int64_t part, size;
    const char* why;
  };
  // CheckPart runs before the file is opened or memory is taken. The last row shows that size 0
  // excuses the size check only: the part number must still be at least 1.
  for (const Case& c : {Case{1, -5, "negative size"}, Case{1, 1001, "above the bound"}, Case{0, 4, "part 0"},
                        Case{-1, 4, "negative part"}, Case{0, 0, "part 0 of the whole file"}}) {
    EXPECT_THROW(Download("f", c.part, c.size), platform::rtl::Exception) << c.why;
  }
  EXPECT_THROW(Download("f", 1, 0, EHM_None, 0, true), platform::rtl::Exception)
      << "the HTTP file channel asks for parts only";
  // The part number less one, times 1000, would not fit in 64 bits. The division check notices
  // this beforehand and puts the start at the largest value, so rest becomes -1 and no read is
  // tried.
  const rtc::TRtcValue far = Download("f", std::numeric_limits<std::int64_t>::max(), 1000);
  EXPECT_EQ(far.asRecord()->asLargeInt("partsize"), 0) << "a part far past the end is empty, no overflow";
  EXPECT_LE(far.asRecord()->asLargeInt("remaining"), 0);
  testing::DeleteSetting("MaxDownloadPartSize");
  EXPECT_THROW(Download("missing", 1, 4), platform::rtl::EFOpenError);
}

TEST_F(TransferTest, DownloadOfSizeZeroIsTheWholeFileUpToTheBound) {
  testing::WriteSetting("MaxDownloadPartSize", "1000");
  WriteAll(Native("ten"), "0123456789");
  WriteAll(Native("empty"), "");
  WriteAll(Native("bound"), std::string(1000, 'b'));
  struct Case {
    const char* name;
    std::int64_t part;
    std::size_t size;
    const char* why;
  };
  // For the whole file the start is fixed at 0, so part 3 gives the same 10 bytes as part 1. The
  // file of 1000 bytes passes because only a size above the bound is refused.
  for (const Case& c : {Case{"ten", 1, 10, "from its start"}, Case{"ten", 3, 10, "whatever the part number"},
                        Case{"empty", 1, 0, "an empty file"}, Case{"bound", 1, 1000, "as large as a part may be"}}) {
    const rtc::TRtcValue answer = Download(c.name, c.part, 0, EHM_MD5);
    const rtc::TRtcRecord* rec = answer.asRecord();
    ASSERT_NE(rec, nullptr) << c.why << ": " << AnswerText(answer);
    EXPECT_EQ(rec->asByteView("data"), ReadAll(Native(c.name))) << c.why;
    EXPECT_EQ(rec->asLargeInt("filesize"), static_cast<std::int64_t>(c.size)) << c.why;
    EXPECT_EQ(rec->asLargeInt("partsize"), static_cast<std::int64_t>(c.size)) << c.why;
    EXPECT_EQ(rec->asLargeInt("remaining"), 0) << c.why;
    EXPECT_FALSE(rec->isNull("attrs")) << c.why << ": the details of the last part";
    const std::string bytes = ReadAll(Native(c.name));
    EXPECT_EQ(rec->asText("hash"), TMD5Hash::Hash(std::span<const std::uint8_t>(
                                       reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
        << c.why;
  }

  WriteAll(Native("large"), std::string(1001, 'l'));
  // The message is checked as well as the type, hence the try block. ADD_FAILURE records and does
  // not throw, so a download that wrongly succeeds cannot end up in the handler.
  try {
    Download("large", 1, 0);
    ADD_FAILURE() << "a file above the bound is refused";
  } catch (const platform::rtl::Exception& e) {
    EXPECT_EQ(e.Message(),
              "Invalid part size 0: the file has 1001 bytes, more than the 1000 bytes one answer may hold; ask for "
              "it in parts of 1 to 1000 bytes");
  }
  testing::DeleteSetting("MaxDownloadPartSize");
}

TEST_F(TransferTest, ADownloadPartTakesItsMemoryFromTheAnswersChargeFirst) {
  WriteAll(Native("f"), std::string(100000, 'x'));
  // Room for one part of 100000 bytes and the space for its code, but not for two: after the
  // first, fewer than 50000 are left.
  rtc::TRtcMemoryBudget budget(150000);
  {
    rtc::TRtcAnswerMemory memory(&budget, std::chrono::milliseconds(0), 1 << 20, 0);
    rtc::TRtcValue result;
    f_.Download(Win("f"), 1, 100000, EHM_None, ESC_Never, "", 0, false, {}, memory, result);
    ASSERT_NE(result.asRecord(), nullptr);
    const std::string_view data = result.asRecord()->asByteView("data");
    EXPECT_EQ(data.size(), 100000u);
    EXPECT_GE(budget.InUse(), 100000u) << "held while the answer is";
    EXPECT_LE(budget.InUse(), 100000u + rtc::kRtcCodeRoom) << "the part and the room for its code";

    rtc::TRtcAnswerMemory other(&budget, std::chrono::milliseconds(0), 1 << 20, 0);
    rtc::TRtcValue refused;
    try {
      // As a byte array the part asks for exactly 100000 bytes, without the extra room for code,
      // and even that does not fit while the first answer holds its share.
      f_.Download(Win("f"), 1, 100000, EHM_None, ESC_Never, "", 0, true, {}, other, refused);
      ADD_FAILURE() << "no room for a second part";
    } catch (const platform::rtl::Exception& e) {
      EXPECT_EQ(e.Message(), "Not enough memory is free for this answer now; try again shortly");
    }
    // A refusal must leave nothing charged, or failed downloads would use up the budget.
    EXPECT_TRUE(other.Refused());
    EXPECT_EQ(other.Held(), 0u);
  }
  // Both memories have gone with the block, and what the first one held is back in the budget.
  EXPECT_EQ(budget.InUse(), 0u);
}

// A digest or a download part whose client has gone ends at its next slice,
// as at a stop: the client is asked before each slice, and the answer that
// it has gone ends the work (EAbort) with nothing more read.
TEST_F(TransferTest, LongWorkEndsAtItsNextSliceOnceItsClientHasGone) {
  // Three times the download slice of 1 << 20 bytes, so the work has slices left when the client
  // is reported gone.
  WriteAll(Native("f"), std::string(3 << 20, 'x'));
  struct Case {
    const char* what;
    std::function<void(TAppSrvFunctions&, const std::string&, const TAppSrvFunctions::TClientGone&)> work;
  };
  const Case cases[] = {
      {"hash", [](TAppSrvFunctions& f, const std::string& name,
                  const TAppSrvFunctions::TClientGone& gone) {
         rtc::TRtcValue result;
         f.Hash(name, EHM_SHA256, gone, result);
       }},
      {"hashasync of a file it digests itself",
       [](TAppSrvFunctions& f, const std::string& name, const TAppSrvFunctions::TClientGone& gone) {
         rtc::TRtcValue result;
         f.HashAsync(name, EHM_MD5, 1000, gone, result);
         // The digest's end is answered as the function's failure.
         if (result.isType() != rtc::TRtcValueTypes::rtc_Exception) return;
         if (result.asException() != "Hash Exception: The digest was stopped before its end") {
           throw std::runtime_error(result.asException());
         }
         // HashAsync answers where the others throw, so its stop is raised again as EAbort to fit
         // the shared check. An unexpected message becomes a runtime_error above and fails both
         // checks.
         throw platform::rtl::EAbort(result.asException());
       }},
      {"download part", [](TAppSrvFunctions& f, const std::string& name,
                           const TAppSrvFunctions::TClientGone& gone) {
         rtc::TRtcValue result;
         rtc::TRtcAnswerMemory memory;
         f.Download(name, 1, 3 << 20, EHM_MD5, ESC_Never, "", 0, true, gone, memory, result);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    // The first question is answered no and one slice is read; the second is answered yes. A third
    // question would be answered no again and raise the count to 3, so a count of 2 shows that the
    // first yes was enough.
    EXPECT_THROW(c.work(f_, Win("f"), [&asked] { return ++asked == 2; }), platform::rtl::EAbort);
    EXPECT_EQ(asked, 2) << "asked before each slice, and ended by the answer";
    EXPECT_NO_THROW(c.work(f_, Win("f"), [] { return false; })) << "a client that stays is served";
  }
}

TEST_F(TransferTest, ADownloadPartThatCannotBeReadWholeIsAnErrorNotAShortPart) {
  // A sysfs attribute claims 4096 bytes and reads far fewer: to the download
  // it looks like a read that stopped before the end of the file.
  const std::string attribute = "/sys/devices/system/cpu/online";
  std::string win;
  // The attribute must also have a Windows name, which it has only when a mapped drive covers its
  // path; otherwise the test is skipped.
  if (!fs::exists(attribute) || !platform::win::NativeToWindowsName(attribute, win)) {
    GTEST_SKIP() << "no sysfs attribute on a mapped drive";
  }
  rtc::TRtcValue result;
  rtc::TRtcAnswerMemory memory;
  // The read stops early while the size is still 4096, so the end reached is below the size and
  // Download throws. Had the file really been cut, the new size would match and the bytes read
  // would go out as the last part.
  EXPECT_THROW(
      f_.Download(TFilenameUtils::WideFilename(win), 1, 4096, EHM_None, ESC_Never, "", 0, false, {}, memory, result),
               platform::rtl::EReadError);
}

TEST_F(TransferTest, DownloadsKeepWritersOutWhileAPartIsRead) {
  // While a part is read, the file is open denying writers: an upload start
  // (which empties the file) meanwhile is refused, a second reader is not.
  WriteAll(Native("f"), "abc");
  // Opened with the same flags as Download uses, this stream stands for a part in the middle of
  // being read.
  platform::win::TFileStream reader(Win("f"), platform::win::fmOpenRead | platform::win::fmShareDenyWrite);
  rtc::TRtcValue result;
  // UploadStart lets the error through as an exception. The download after it also shows that the
  // refused start did not empty the file.
  EXPECT_THROW(f_.UploadStart(Win("f"), false, EDM_None, "", "", ESC_Never, 0, result),
               platform::rtl::EFCreateError);
  EXPECT_EQ(Download("f", 1, 3).asRecord()->asByteView("data"), "abc");
}

TEST(PendingSafeCopiesTest, ListsRemovesAndDeletesLeftoversOnce) {
  // The list is one per process and freed by the first server that goes.
  ReopenSafeFilesForTesting();
  // Clears what earlier tests in the process may have left listed, since the checks below count
  // entries.
  DeleteSafeFiles(false);
  const std::string dir = testing::TestHome() + "/safe";
  fs::create_directories(dir);
  std::string win_dir;
  ASSERT_TRUE(platform::win::NativeToWindowsName(dir, win_dir));
  const std::string a = TFilenameUtils::WideFilename(win_dir + "\\a");
  const std::string b = TFilenameUtils::WideFilename(win_dir + "\\b");
  const std::string gone = TFilenameUtils::WideFilename(win_dir + "\\gone");
  TAppSrvFunctions f;
  auto start = [&](const std::string& name) {
    rtc::TRtcValue answer;
    f.UploadStart(name, true, EDM_None, "", "", ESC_Never, 0, answer);
  };

  start(a);
  // The second start finds the file already there and lists the name again, so one name can have
  // several entries.
  start(a);
  EXPECT_TRUE(RemoveSafeFile(a));
  EXPECT_TRUE(PendingSafeFiles().empty()) << "one removal takes every entry of the name";
  start(b);
  std::string upper = b;
  upper.back() = 'B';
  // The name differs from the listed one in its last letter only, "B" for "b", and takes nothing
  // off the list.
  RemoveSafeFile(upper);
  EXPECT_EQ(PendingSafeFiles().size(), 1u) << "letter case counts";
  start(gone);
  // Deleted behind the list's back, so the sweep below meets an entry whose file no longer exists.
  fs::remove(dir + "/gone");

  // "a" was taken off the list and survives, while "b" is still listed and is deleted. This also
  // frees the list for the rest of the process.
  DeleteSafeFiles(true);
  EXPECT_TRUE(fs::exists(dir + "/a"));
  EXPECT_FALSE(fs::exists(dir + "/b"));
  // The upload itself still works and makes its file; only the listing is left out.
  start(a);
  EXPECT_TRUE(PendingSafeFiles().empty()) << "nothing is listed after the list was freed";
  EXPECT_FALSE(RemoveSafeFile(a));
  // Later tests in this process need a list that accepts names again.
  ReopenSafeFilesForTesting();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace twp
