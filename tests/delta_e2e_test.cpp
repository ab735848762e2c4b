// End-to-end tests of delta copy: the real program, a client that builds hash
// files and patches with the project's own delta engine and moves them
// through the remote functions, in both directions; jobs owned by their
// session user; the hash functions; and the failures a client meets.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "delta/DeltaTestUtil.h"
#include "foundation/HashingAlg.h"
#include "platform/win/PathMapper.h"
#include "platform/rtl/Classes.h"
#include "server/AppServer_fixture_test.h"
#include "server/FileTCPClient_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
namespace rtc = platform::rtc;
using namespace std::chrono_literals;
using delta_test::Bytes;
using delta_test::ReadBytes;
using delta_test::WriteBytes;
using e2e::Program;
using e2e::Settings;
using e2e::TestFolder;
using e2e::Text;
using testing::FreePort;
using testing::TTestUser;

constexpr const char* kPassword = "delta-Secret";
// Both directions cut a file at this size: Download asks for 1 MiB parts by number, and
// DeltaUpload steps its position by it. A 2.5 MiB upload goes out as two full parts and one of
// 524288 bytes.
constexpr std::int64_t kPartSize = 1024 * 1024;

// A changed copy: stretches overwritten, bytes inserted and a tail cut.
Bytes Changed(Bytes bytes) {
  // Seven stretches for the sizes used here: 4194637 bytes give a step of 599233, so `at` runs
  // from 4096 to 3599494. Adding 1 wraps 255 to 0, so every byte touched really differs. Below
  // 4397 bytes the loop never runs, which also keeps a zero step from looping forever.
  for (std::size_t at = 4096; at + 300 < bytes.size(); at += bytes.size() / 7) {
    for (std::size_t i = 0; i < 300; ++i) bytes[at + i] = static_cast<std::uint8_t>(bytes[at + i] + 1);
  }
  // The insertion shifts everything behind it by 5000 bytes, so the last two thirds match the old
  // copy only at other offsets. With the cut below, the result is 3766 bytes longer than the
  // input: 4194637 becomes 4198403.
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 3), 5000, 0x42);
  bytes.resize(bytes.size() - 1234);
  return bytes;
}

// A logged-on client of the service that does what the Tidewell clients do
// for delta copy, one remote call at a time.
class TDeltaClient {
 public:
  TDeltaClient(std::uint16_t port, const std::string& user, const std::string& password) : client_(port) {
    // Logon takes the password before the user name. Any answer other than a boolean true, an
    // exception answer included, leaves the client logged off rather than throwing, so a test has
    // to check LoggedOn() before it relies on later calls.
    const rtc::TRtcValue answer = client_.Logon(password, user);
    logged_on_ = answer.isType() == rtc::TRtcValueTypes::rtc_Boolean && answer.asBoolean();
  }
  bool LoggedOn() const { return logged_on_; }
  const std::string& SessionID() const { return client_.SessionID(); }

  rtc::TRtcValue Call(const rtc::TRtcFunctionInfo& call) { return client_.Call(call); }

  rtc::TRtcValue RequestDeltaHash(const std::string& name) {
    rtc::TRtcFunctionInfo call("requestdeltahash");
    call.setWideString("filename", name);
    return Call(call);
  }
  rtc::TRtcValue QueryDelta(const std::string& name, bool abort = false) {
    rtc::TRtcFunctionInfo call("querydelta");
    call.setWideString("filename", name);
    call.setBoolean("abort", abort);
    return Call(call);
  }
  // Polls querydelta until the job has ended (state 4, 5 or 6; 20 s at most).
  rtc::TRtcValue AwaitJob(const std::string& name) {
    // A steady clock keeps the limit right when the system time is changed during a run.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      rtc::TRtcValue answer = QueryDelta(name);
      const rtc::TRtcRecord* rec = answer.asRecord();
      // The comparison relies on the ended states being numbered from EDS_Aborted upwards. An
      // answer that is no record ends the wait too, and so does the time limit, which hands back
      // the last answer with its unfinished state. Callers therefore check for a record or for the
      // exact state they expect.
      if (rec == nullptr || rec->asInteger("state") >= EDS_Aborted || std::chrono::steady_clock::now() > limit) {
        return answer;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // The whole file in parts; an exception answer ends it with `error` set.
  Bytes Download(const std::string& name, std::string* error = nullptr) {
    Bytes back;
    // Parts are numbered from 1, and the loop goes on until the service reports nothing remaining,
    // so the caller needn't know the size. On failure the bytes gathered so far are returned; on
    // success `error` is left as it was, so it must be empty beforehand to mean anything.
    for (std::int64_t part = 1;; ++part) {
      rtc::TRtcFunctionInfo call("download");
      call.setWideString("filename", name);
      call.setLargeInt("part", part);
      call.setLargeInt("size", kPartSize);
      call.setInteger("hash", EHM_MD5);
      const rtc::TRtcValue answer = Call(call);
      const rtc::TRtcRecord* rec = answer.asRecord();
      // A request to wait for VSS counts as a failure here, because these tests never expect one
      // and this client doesn't retry.
      if (rec == nullptr || rec->asBoolean("waitforVSS")) {
        if (error != nullptr) *error = rec == nullptr ? Text(answer) : "waitforVSS";
        return back;
      }
      // The view refers to data held by `answer`, so the bytes are copied into `back` before the
      // next round replaces that answer.
      const std::string_view data = rec->asByteView("data");
      back.insert(back.end(), data.begin(), data.end());
      bytes_received_ += static_cast<std::int64_t>(data.size());
      if (rec->asLargeInt("remaining") <= 0) return back;
    }
  }
  rtc::TRtcValue DownloadDeltaFinish(const std::string& name) {
    rtc::TRtcFunctionInfo call("downloaddeltafinish");
    call.setWideString("filename", name);
    return Call(call);
  }
  // uploadstart with the delta method, the bytes in parts, and uploadfinish
  // naming the file as the safe file, with `finish` adding the metadata.
  rtc::TRtcValue DeltaUpload(const std::string& name, EDeltaMethod method, const Bytes& bytes,
                             const std::string& modified_hash = "",
                             const std::function<void(rtc::TRtcFunctionInfo&)>& finish = {}) {
    rtc::TRtcFunctionInfo start("uploadstart");
    start.setWideString("filename", name);
    // The method decides what the uploaded bytes are: with EDM_DoPatch a patch to apply to the
    // named file, with EDM_CreatePatch the client's hash file to build a patch against.
    start.setInteger("deltamethod", method);
    start.setString("modifiedhashvalue", modified_hash);
    start.setLargeInt("maxpatchfilesize", -1);
    rtc::TRtcValue started = Call(start);
    // A null answer means success for uploadstart and uploadpart. Anything else is returned at
    // once, so the caller sees the first failure and uploadfinish is never sent after a broken
    // upload.
    if (!started.isNull()) return started;
    for (std::size_t pos = 0; pos < bytes.size(); pos += kPartSize) {
      const std::size_t n = std::min<std::size_t>(kPartSize, bytes.size() - pos);
      rtc::TRtcFunctionInfo part("uploadpart");
      part.setWideString("filename", name);
      part.setLargeInt("pos", static_cast<std::int64_t>(pos));
      part.setByteArray("data", std::string(reinterpret_cast<const char*>(bytes.data()) + pos, n));
      rtc::TRtcValue written = Call(part);
      if (!written.isNull()) return written;
      // Counted only once the part is accepted, and only the payload, so BytesSent() can be
      // compared with the size of the whole file.
      bytes_sent_ += static_cast<std::int64_t>(n);
    }
    rtc::TRtcFunctionInfo done("uploadfinish");
    done.setWideString("safefilename", name);
    done.setWideString("filename", "");
    done.setLargeInt("attrs", -1);
    // The callback runs after the defaults, so a test can add dates and security or give `attrs` a
    // value other than -1.
    if (finish) finish(done);
    return Call(done);
  }

  std::int64_t BytesSent() const { return bytes_sent_; }
  std::int64_t BytesReceived() const { return bytes_received_; }

 private:
  e2e::Client client_;
  bool logged_on_ = false;
  std::int64_t bytes_sent_ = 0;
  std::int64_t bytes_received_ = 0;
};

class DeltaE2ETest : public ::testing::Test {
 protected:
  // Starts the service with `extra` settings; files live in a folder every
  // test user may write.
  void Start(const std::map<std::string, std::string>& extra = {}) {
    // The order matters: the folder and settings must exist before the program starts, since it
    // reads its port and password from them. TearDown relies on `program_` staying null until
    // then.
    files_ = folder_.Path("files");
    fs::create_directories(files_);
    // World-writable with the sticky bit, as /tmp is: impersonated users can create files here but
    // can't remove or rename those of others. The mode is set explicitly because
    // create_directories is subject to the umask.
    fs::permissions(files_, fs::perms::all | fs::perms::sticky_bit);
    port_ = FreePort();
    const std::string home = folder_.Path("home");
    {
      auto settings = Settings(home);
      settings->WriteString("TWFS_Port", std::to_string(port_));
      settings->WriteString("Password_Clear", kPassword);
      for (const auto& [key, value] : extra) settings->WriteString(key, value);
    }
    program_ = std::make_unique<Program>(std::vector<std::string>{"--foreground"}, home, folder_.Path("log"));
    ASSERT_TRUE(program_->AwaitListening(port_)) << program_->Output();
  }
  void TearDown() override {
    // Null when a test was skipped before Start, as the one that needs root is.
    if (!program_) return;
    // The service has to be stopped before the temporary folder is searched, because jobs still
    // held at the end of a test are released only then. The exit code and the output catch a crash
    // or a sanitizer report that no single test would notice.
    EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
    EXPECT_EQ(program_->Output().find("Sanitizer"), std::string::npos) << program_->Output();
    // Stopping frees every job and its private files.
    const std::string temp = folder_.Path("home") + "/tmp";
    if (!fs::exists(temp)) return;
    for (const auto& entry : fs::directory_iterator(temp)) {
      const std::string name = entry.path().filename().string();
      // rfind with position 0 tests for a prefix: a name fails if it contains ".poc" anywhere or
      // begins with "tmp". Other entries may stay.
      EXPECT_TRUE(name.find(".poc") == std::string::npos && name.rfind("tmp", 0) != 0) << name << " left behind";
    }
  }

  std::string Native(const std::string& name) const { return files_ + "/" + name; }
  // Remote calls name files in Windows form while the tests read and write the disk by native
  // path; Win and Native give the two names of one file.
  std::string Win(const std::string& name) const {
    std::string win;
    EXPECT_TRUE(platform::win::NativeToWindowsName(Native(name), win));
    return win;
  }
  std::unique_ptr<TDeltaClient> Admin() {
    auto client = std::make_unique<TDeltaClient>(port_, "admin", kPassword);
    EXPECT_TRUE(client->LoggedOn()) << program_->Output();
    return client;
  }

  // Declared first and so destroyed last: the folder outlives the program that works in it.
  TestFolder folder_;
  std::string files_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
};

TEST_F(DeltaE2ETest, ClientSendsAChangedFileThatTheServicePatches) {
  Start();
  // The odd 333 bytes keep the size off any round block or part boundary, so a short last piece is
  // covered too.
  const Bytes old_version = delta_test::RandomBytes(4 * 1024 * 1024 + 333, 11);
  const Bytes new_version = Changed(old_version);
  WriteBytes(Native("doc.bin"), old_version);
  auto client = Admin();

  // The hash file of the service's copy.
  ASSERT_EQ(Text(client->RequestDeltaHash(Win("doc.bin"))), "null");
  const rtc::TRtcValue hashed = client->AwaitJob(Win("doc.bin"));
  ASSERT_NE(hashed.asRecord(), nullptr) << Text(hashed);
  ASSERT_EQ(hashed.asRecord()->asInteger("state"), EDS_Done) << hashed.asRecord()->asText("error");
  EXPECT_EQ(hashed.asRecord()->asInteger("method"), EDM_CreateHash);
  const std::string hash_file = hashed.asRecord()->asText("outputfile");
  EXPECT_EQ(hash_file.rfind("\\\\?\\", 0), std::string::npos) << "the client's path form: " << hash_file;
  std::string error;
  const Bytes hash = client->Download(hash_file, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(Text(client->DownloadDeltaFinish(hash_file)), "null");
  // Finishing the download by the hash file's path removes the job that is queried by the source
  // file's name. The apply job below then starts under that same name with nothing left over.
  EXPECT_EQ(client->QueryDelta(Win("doc.bin")).asRecord()->asInteger("state"), EDS_Error) << "the job is gone";

  // The client's patch against it, applied by the service with the details.
  const auto patch = delta_test::MakePatch(new_version, hash, true, ECL_Default);
  ASSERT_EQ(patch.result, EBD_Success) << patch.message;
  // Quarters and halves are exact in a double, so the values reach the service unrounded and the
  // 1e-6 tolerance below is left for the conversion to file times and back. They differ from each
  // other so that swapped dates would show.
  constexpr double kMod = 45123.25, kCreate = 44000.5, kAccess = 45200.75;
  // S-1-22-1-<uid> is the form Samba uses for a Unix user without a mapped Windows account; for
  // root it ends in -0. The SDDL below is a protected access list (D:P) with a single entry that
  // grants this user full file access.
  const std::string owner = "S-1-22-1-" + std::to_string(::geteuid());
  const std::string sddl = "D:P(A;;FA;;;" + owner + ")";
  const rtc::TRtcValue finished =
      client->DeltaUpload(Win("doc.bin"), EDM_DoPatch, patch.output, patch.hash, [&](rtc::TRtcFunctionInfo& f) {
        f.setDateTime("mod", kMod);
        f.setDateTime("create", kCreate);
        f.setDateTime("access", kAccess);
        f.setLargeInt("attrs", 0x20);
        f.setString("ntfssecurity", sddl);
        f.setInteger("ntfssectype", 4);
      });
  ASSERT_NE(finished.asRecord(), nullptr) << Text(finished);
  EXPECT_EQ(finished.asRecord()->asInteger("errors"), 0);
  // A twentieth of 4198403 bytes is 209920, while the real differences are about 7100 bytes: seven
  // stretches of 300 and the 5000 inserted.
  EXPECT_LT(client->BytesSent(), static_cast<std::int64_t>(new_version.size()) / 20) << "only the changes travel";

  const rtc::TRtcValue applied = client->AwaitJob(Win("doc.bin"));
  ASSERT_EQ(applied.asRecord()->asInteger("state"), EDS_Done) << applied.asRecord()->asText("error");
  EXPECT_EQ(applied.asRecord()->asText("outputfile"), Win("doc.bin") + ".$$$");
  EXPECT_TRUE(ReadBytes(Native("doc.bin")) == old_version) << "the file is replaced by the client, not the job";

  // The rename replaces the existing file. Dates and security are checked only afterwards and
  // under the final name, so they must have been set on the rebuilt file and have survived the
  // rename.
  rtc::TRtcFunctionInfo rename("rename");
  rename.setWideString("oldfilename", Win("doc.bin") + ".$$$");
  rename.setWideString("newfilename", Win("doc.bin"));
  ASSERT_EQ(Text(client->Call(rename)), "null");
  EXPECT_TRUE(ReadBytes(Native("doc.bin")) == new_version) << "byte for byte";

  rtc::TRtcFunctionInfo dates("getdates");
  dates.setWideString("filename", Win("doc.bin"));
  const rtc::TRtcValue times = client->Call(dates);
  ASSERT_NE(times.asRecord(), nullptr) << Text(times);
  EXPECT_NEAR(times.asRecord()->asDateTime("mod"), kMod, 1e-6);
  EXPECT_NEAR(times.asRecord()->asDateTime("create"), kCreate, 1e-6);
  rtc::TRtcFunctionInfo security("getntfssecurity");
  security.setWideString("filenameorpath", Win("doc.bin"));
  security.setInteger("ntfssectype", 4);
  const rtc::TRtcValue sd = client->Call(security);
  EXPECT_NE(sd.asText().find(owner), std::string::npos) << sd.asText();
  EXPECT_EQ(sd.asText().rfind("D:P", 0), 0u) << sd.asText();
}

TEST_F(DeltaE2ETest, ClientFetchesAChangedFileFromAPatch) {
  Start();
  const Bytes clients_copy = delta_test::RandomBytes(3 * 1024 * 1024, 12);
  // The roles are reversed here: the service holds the changed version and the client the old one,
  // so the client sends a hash file and gets a patch back.
  const Bytes services_copy = Changed(clients_copy);
  WriteBytes(Native("data.bin"), services_copy);
  auto client = Admin();

  const auto hash = delta_test::MakeHash(clients_copy, EBD_CRC128, true, ECL_Default);
  ASSERT_EQ(hash.result, EBD_Success);
  const rtc::TRtcValue finished = client->DeltaUpload(Win("data.bin"), EDM_CreatePatch, hash.output);
  ASSERT_NE(finished.asRecord(), nullptr) << Text(finished);
  const rtc::TRtcValue job = client->AwaitJob(Win("data.bin"));
  ASSERT_EQ(job.asRecord()->asInteger("state"), EDS_Done) << job.asRecord()->asText("error");
  EXPECT_EQ(job.asRecord()->asInteger("method"), EDM_CreatePatch);
  const std::string patch_file = job.asRecord()->asText("outputfile");
  std::string error;
  const Bytes patch = client->Download(patch_file, &error);
  ASSERT_EQ(error, "");
  // The patch is the only download in this test, so the counter holds its size alone. The limit is
  // 3149494 / 20, or 157474 bytes.
  EXPECT_LT(client->BytesReceived(), static_cast<std::int64_t>(services_copy.size()) / 20);
  EXPECT_EQ(Text(client->DownloadDeltaFinish(patch_file)), "null");

  const auto rebuilt = delta_test::ApplyPatch(clients_copy, patch);
  ASSERT_EQ(rebuilt.result, EBD_Success) << rebuilt.message;
  EXPECT_TRUE(rebuilt.output == services_copy) << "byte for byte";
  // `job` is an answer already received, so it can still be read after downloaddeltafinish has
  // ended the job itself.
  EXPECT_EQ(job.asRecord()->asText("hashvalue"), rebuilt.hash);
  EXPECT_TRUE(ReadBytes(Native("data.bin")) == services_copy) << "the service's file untouched";
}

TEST_F(DeltaE2ETest, FailuresAreAnsweredAsTheClientExpects) {
  Start();
  const Bytes content = delta_test::RandomBytes(300000, 13);
  WriteBytes(Native("f"), content);
  auto client = Admin();
  const auto hash = delta_test::MakeHash(content, EBD_CRC128, true, ECL_None);
  // A valid patch for "f". It serves the cases where something other than the patch must fail: a
  // wrong checksum and a missing original.
  const auto patch = delta_test::MakePatch(Changed(content), hash.output, false, ECL_None);

  // One failing job per case. `act` ignores the answers of its calls, because the failure is
  // looked for in the job's state and text. `error_start` is compared as a prefix, since a path or
  // detail may follow it.
  struct Case {
    const char* why;
    std::function<void()> act;  // leaves a job for "f" or for "missing"
    const char* file;
    const char* error_start;
  };
  const Case cases[] = {
      {"a hash of a missing file", [&] { client->RequestDeltaHash(Win("missing")); }, "missing",
       "The source file cannot be opened: "},
      {"a patch that is no patch", [&] { client->DeltaUpload(Win("f"), EDM_DoPatch, Bytes(1000, 7)); }, "f",
       "Failed to create hash file: "},
      {"a rebuilt file with another checksum",
       [&] { client->DeltaUpload(Win("f"), EDM_DoPatch, patch.output, "00112233445566778899AABBCCDDEEFF"); }, "f",
       "Patched file hash mismatch!"},
      {"a hash file that is no hash file",
       [&] { client->DeltaUpload(Win("f"), EDM_CreatePatch, Bytes(5000, 9)); }, "f",
       "Failed to create patch file: "},
      {"an apply job for a missing file", [&] { client->DeltaUpload(Win("missing"), EDM_DoPatch, patch.output); },
       "missing", "The original file cannot be opened: "},
  };
  // Cases share the names "f" and "missing", so each one also shows that a new job can start where
  // a failed one was. AwaitJob ends each job before the next begins.
  for (const Case& c : cases) {
    c.act();
    const rtc::TRtcValue answer = client->AwaitJob(Win(c.file));
    ASSERT_NE(answer.asRecord(), nullptr) << c.why << ": " << Text(answer);
    EXPECT_EQ(answer.asRecord()->asInteger("state"), EDS_Error) << c.why;
    EXPECT_EQ(answer.asRecord()->asText("error").rfind(c.error_start, 0), 0u)
        << c.why << ": " << answer.asRecord()->asText("error");
    EXPECT_FALSE(fs::exists(Native(std::string(c.file) + ".$$$"))) << c.why;
  }
  EXPECT_TRUE(ReadBytes(Native("f")) == content) << "no failure touches the file";

  // Asking to abort a name that never had a job gives an ordinary record with an error state, not
  // an exception, and its method is null.
  const rtc::TRtcValue none = client->QueryDelta(Win("nothing"), true);
  ASSERT_NE(none.asRecord(), nullptr);
  EXPECT_EQ(none.asRecord()->asInteger("state"), EDS_Error);
  EXPECT_EQ(none.asRecord()->asText("error"), "Could not find process for this filename");
  EXPECT_TRUE(none.asRecord()->isNull("method"));

  // An ordinary upload of a file whose delta upload was left unfinished
  // writes the file itself.
  rtc::TRtcFunctionInfo delta("uploadstart");
  delta.setWideString("filename", Win("g"));
  delta.setInteger("deltamethod", EDM_DoPatch);
  ASSERT_EQ(Text(client->Call(delta)), "null");
  // No deltamethod this time. If the state of the unfinished delta upload outlived this call, the
  // part below would go to the job and "g" would not hold the five bytes. The file is read without
  // an uploadfinish, so the part must have been written straight to it.
  rtc::TRtcFunctionInfo start("uploadstart");
  start.setWideString("filename", Win("g"));
  ASSERT_EQ(Text(client->Call(start)), "null");
  rtc::TRtcFunctionInfo part("uploadpart");
  part.setWideString("filename", Win("g"));
  part.setLargeInt("pos", 0);
  part.setByteArray("data", std::string("plain"));
  ASSERT_EQ(Text(client->Call(part)), "null");
  EXPECT_TRUE(ReadBytes(Native("g")) == Bytes({'p', 'l', 'a', 'i', 'n'}));
}

TEST_F(DeltaE2ETest, HashFunctionsAnswerAtOnceOrInTheBackground) {
  Start();
  WriteBytes(Native("abc"), Bytes({'a', 'b', 'c'}));
  auto client = Admin();
  auto call = [&](const char* function, const std::string& name, int method, std::int64_t size) {
    rtc::TRtcFunctionInfo c(function);
    c.setWideString("filename", Win(name));
    c.setInteger("hash", method);
    // A size of 0 leaves the argument out. The value -1 is sent as such, and it is what brings the
    // background answer below.
    if (size != 0) c.setLargeInt("filesize", size);
    return client->Call(c);
  };
  // The published MD5 and SHA-1 test values for "abc", in upper-case hex.
  EXPECT_EQ(call("hash", "abc", EHM_MD5, 0).asText(), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(call("hash", "abc", EHM_None, 0).asText(), "");
  EXPECT_EQ(Text(call("hash", "missing", EHM_None, 0)).rfind("E:Cannot open file", 0), 0u) << "opened anyway";

  // The stated 1000 differs from the real 3 bytes, yet the answer comes at once. The same file
  // with -1 is hashed in the background, so the choice follows the size the client states.
  const rtc::TRtcValue small = call("hashasync", "abc", EHM_SHA1, 1000);
  ASSERT_NE(small.asRecord(), nullptr) << Text(small);
  EXPECT_EQ(small.asRecord()->asInteger("state"), EHS_HasValue);
  EXPECT_EQ(small.asRecord()->asText("hashvalue"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(Text(call("hashasync", "missing", EHM_MD5, 10)).rfind("E:Hash Exception: Cannot open file", 0), 0u);

  // Even for 3 bytes the first answer is "hashing" with an empty value. Repeating the identical
  // call is how the client polls, and it must find the running hash rather than start another each
  // time.
  const rtc::TRtcValue first = call("hashasync", "abc", EHM_MD5, -1);
  ASSERT_NE(first.asRecord(), nullptr) << Text(first);
  EXPECT_EQ(first.asRecord()->asInteger("state"), EHS_Hashing);
  EXPECT_EQ(first.asRecord()->asText("hashvalue"), "");
  rtc::TRtcValue later;
  // At least 10 s of waiting in all (2000 times 5 ms). An answer that is no record also ends the
  // loop and is reported by the assertion after it.
  for (int i = 0; i < 2000; ++i) {
    later = call("hashasync", "abc", EHM_MD5, -1);
    if (later.asRecord() == nullptr || later.asRecord()->asInteger("state") != EHS_Hashing) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(later.asRecord(), nullptr) << Text(later);
  EXPECT_EQ(later.asRecord()->asInteger("state"), EHS_HasValue);
  EXPECT_EQ(later.asRecord()->asText("hashvalue"), "900150983CD24FB0D6963F7D28E17F72");
}

// The TCP file channel carries the files of delta copy too: the hash file
// to the client, and the patch into the job (never into the real file).
TEST_F(DeltaE2ETest, TheTcpChannelCarriesTheFilesOfDeltaCopy) {
  Start();
  // The file channel listens on the port after the main one, and may open later than it, so it is
  // awaited separately.
  ASSERT_TRUE(program_->AwaitListening(static_cast<std::uint16_t>(port_ + 1))) << program_->Output();
  const Bytes old_version = delta_test::RandomBytes(2 * 1024 * 1024, 15);
  const Bytes new_version = Changed(old_version);
  WriteBytes(Native("t.bin"), old_version);
  auto client = Admin();
  testing::TFileChannelClient channel(static_cast<std::uint16_t>(port_ + 1));
  channel.Start();

  ASSERT_EQ(Text(client->RequestDeltaHash(Win("t.bin"))), "null");
  const rtc::TRtcValue job = client->AwaitJob(Win("t.bin"));
  ASSERT_EQ(job.asRecord()->asInteger("state"), EDS_Done) << job.asRecord()->asText("error");
  const std::string hash_file = job.asRecord()->asText("outputfile");
  platform::rtl::TMemoryStream hash;
  // The session ID ties this separate connection to the logged-on client, which is how the channel
  // can reach a job owned by that client's user.
  ASSERT_EQ(channel.Download(true, client->SessionID(), hash_file, hash).last, "OK");
  EXPECT_EQ(Text(client->DownloadDeltaFinish(hash_file)), "null");

  const auto patch = delta_test::MakePatch(new_version, hash.Bytes(), true, ECL_Default);
  ASSERT_EQ(patch.result, EBD_Success) << patch.message;
  // Only the bytes take the channel; uploadstart and uploadfinish remain remote calls. The start
  // must come first, since it is what makes the channel treat "t.bin" as the patch of a job.
  rtc::TRtcFunctionInfo start("uploadstart");
  start.setWideString("filename", Win("t.bin"));
  start.setInteger("deltamethod", EDM_DoPatch);
  ASSERT_EQ(Text(client->Call(start)), "null");
  platform::rtl::TMemoryStream source(patch.output);
  ASSERT_EQ(channel.Upload(true, client->SessionID(), Win("t.bin"), source,
                           static_cast<std::int64_t>(patch.output.size()))
                .last,
            "OK");
  EXPECT_TRUE(ReadBytes(Native("t.bin")) == old_version) << "the patch went to the job, not over the file";
  rtc::TRtcFunctionInfo finish("uploadfinish");
  finish.setWideString("safefilename", Win("t.bin"));
  finish.setWideString("filename", "");
  finish.setLargeInt("attrs", -1);
  ASSERT_NE(client->Call(finish).asRecord(), nullptr);
  const rtc::TRtcValue applied = client->AwaitJob(Win("t.bin"));
  ASSERT_EQ(applied.asRecord()->asInteger("state"), EDS_Done) << applied.asRecord()->asText("error");
  // There is no rename in this test, so the rebuilt version is read from the job's output beside
  // the untouched original.
  EXPECT_TRUE(ReadBytes(Native("t.bin.$$$")) == new_version);
}

// Two real users logged on with impersonation: a job is its user's alone,
// and runs with that user's rights, not the service's.
TEST_F(DeltaE2ETest, JobsBelongToTheirUser) {
  // Skipping before Start leaves no program for TearDown to stop.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users";
  const std::string password = "Delta-Us3r-Pass";
  TTestUser alice("deltaa", password);
  TTestUser bob("deltab", password);
  Start({{"Impersonate", "1"}});
  WriteBytes(Native("shared"), delta_test::RandomBytes(200000, 14));
  // Mode 0644 with alice as owner lets both users read the file, so what separates them below is
  // who owns the job, not file access. The -1 in chown keeps the group.
  fs::permissions(Native("shared"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
  ASSERT_EQ(::chown(Native("shared").c_str(), alice.Uid(), static_cast<gid_t>(-1)), 0);
  // Owned by root with mode 0600. The service itself runs as root and could open it, so a refusal
  // can only come from the job running as alice.
  WriteBytes(Native("roots"), Bytes(100, 1));
  fs::permissions(Native("roots"), fs::perms::owner_read | fs::perms::owner_write);

  TDeltaClient a(port_, alice.Name(), password);
  TDeltaClient b(port_, bob.Name(), password);
  ASSERT_TRUE(a.LoggedOn()) << program_->Output();
  ASSERT_TRUE(b.LoggedOn()) << program_->Output();

  ASSERT_EQ(Text(a.RequestDeltaHash(Win("shared"))), "null");
  const rtc::TRtcValue job = a.AwaitJob(Win("shared"));
  ASSERT_EQ(job.asRecord()->asInteger("state"), EDS_Done) << job.asRecord()->asText("error");
  const std::string output = job.asRecord()->asText("outputfile");

  // With abort set, this would end alice's job if jobs were found by file name alone.
  const rtc::TRtcValue theirs = b.QueryDelta(Win("shared"), true);
  EXPECT_EQ(theirs.asRecord()->asText("error"), "Could not find process for this filename") << "query and abort";
  std::string error;
  (void)b.Download(output, &error);
  EXPECT_NE(error, "") << "another user cannot download the output";
  // The answer is null even though the job isn't bob's, so it doesn't show whether anything was
  // removed. The checks on `still` and on alice's download do.
  EXPECT_EQ(Text(b.DownloadDeltaFinish(output)), "null");
  ASSERT_EQ(Text(b.RequestDeltaHash(Win("shared"))), "null") << "a job of bob's own";
  EXPECT_EQ(b.AwaitJob(Win("shared")).asRecord()->asInteger("state"), EDS_Done);

  const rtc::TRtcValue still = a.QueryDelta(Win("shared"));
  EXPECT_EQ(still.asRecord()->asInteger("state"), EDS_Done) << "nothing of bob's reached alice's job";
  EXPECT_EQ(still.asRecord()->asText("outputfile"), output);
  // Bob's failed download left its text here, and a successful Download doesn't clear it.
  error.clear();
  const Bytes hash = a.Download(output, &error);
  EXPECT_EQ(error, "") << "the owner downloads it";
  EXPECT_GT(hash.size(), 0u);
  EXPECT_EQ(Text(a.DownloadDeltaFinish(output)), "null");

  // The job reads as alice: a file only root may read stays closed to it.
  ASSERT_EQ(Text(a.RequestDeltaHash(Win("roots"))), "null");
  const rtc::TRtcValue denied = a.AwaitJob(Win("roots"));
  EXPECT_EQ(denied.asRecord()->asInteger("state"), EDS_Error);
  EXPECT_EQ(denied.asRecord()->asText("error"), "The source file cannot be opened: \\\\?\\" + Win("roots"));
}

}  // namespace
}  // namespace twp
