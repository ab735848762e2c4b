// End-to-end tests of safe copies and rebuilt files against the real program,
// with real users logged on through impersonation: the leftovers deleted when
// the service stops are only files that the service made, reached without a
// link and deleted with the rights of whoever made them; and a file replaced
// through a safe copy or a delta rebuild keeps its permission bits.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "delta/DeltaTestUtil.h"
#include "platform/win/PathMapper.h"
#include "server/AppServer_fixture_test.h"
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
using testing::TTestGroup;
using testing::TTestUser;

constexpr const char* kServicePassword = "safe-Secret";
constexpr const char* kUserPassword = "Safe-Us3r-Pass";

// A client logged on as a user of this machine, making the calls the Tidewell
// clients make for uploads.
class TUploadClient {
 public:
  TUploadClient(std::uint16_t port, const std::string& user) : client_(port) {
    const rtc::TRtcValue answer = client_.Logon(kUserPassword, user);
    logged_on_ = answer.isType() == rtc::TRtcValueTypes::rtc_Boolean && answer.asBoolean();
  }
  bool LoggedOn() const { return logged_on_; }

  rtc::TRtcValue Start(const std::string& name, bool safecopy, EDeltaMethod method = EDM_None) {
    rtc::TRtcFunctionInfo call("uploadstart");
    call.setWideString("filename", name);
    call.setBoolean("safecopy", safecopy);
    call.setInteger("deltamethod", method);
    call.setLargeInt("maxpatchfilesize", -1);
    return client_.Call(call);
  }
  rtc::TRtcValue Part(const std::string& name, const Bytes& bytes) {
    rtc::TRtcFunctionInfo call("uploadpart");
    call.setWideString("filename", name);
    call.setLargeInt("pos", 0);
    call.setByteArray("data", std::string(bytes.begin(), bytes.end()));
    return client_.Call(call);
  }
  // "uploadfinish" with the security text a Windows client sends.
  rtc::TRtcValue Finish(const std::string& safe, const std::string& name) {
    rtc::TRtcFunctionInfo call("uploadfinish");
    call.setWideString("safefilename", safe);
    call.setWideString("filename", name);
    call.setLargeInt("attrs", -1);
    call.setString("ntfssecurity", "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)");
    call.setInteger("ntfssectype", 4);
    return client_.Call(call);
  }
  rtc::TRtcValue Rename(const std::string& from, const std::string& to) {
    rtc::TRtcFunctionInfo call("rename");
    call.setWideString("oldfilename", from);
    call.setWideString("newfilename", to);
    return client_.Call(call);
  }
  // Polls "querydelta" until the job has ended (20 s at most).
  rtc::TRtcValue AwaitJob(const std::string& name) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      rtc::TRtcFunctionInfo call("querydelta");
      call.setWideString("filename", name);
      rtc::TRtcValue answer = client_.Call(call);
      const rtc::TRtcRecord* rec = answer.asRecord();
      if (rec == nullptr || rec->asInteger("state") >= EDS_Aborted || std::chrono::steady_clock::now() > limit) {
        return answer;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  e2e::Client client_;
  bool logged_on_ = false;
};

// The service with impersonation on: `user_` runs as itself, `admin_` (a
// member of the administrators' group, with ImpersonateAdmins off) as the
// service. Files live under `files_`, a folder of root's that users may enter.
class SafeCopyE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users";
    admins_ = std::make_unique<TTestGroup>("sca");
    user_ = std::make_unique<TTestUser>("scu", kUserPassword);
    admin_ = std::make_unique<TTestUser>("sca", kUserPassword, std::vector<std::string>{admins_->Name()});
    files_ = folder_.Path("files");
    fs::create_directories(files_);
    ::chmod(files_.c_str(), 0755);
    port_ = FreePort();
    const std::string home = folder_.Path("home");
    {
      auto settings = Settings(home);
      settings->WriteString("TWFS_Port", std::to_string(port_));
      settings->WriteString("Password_Clear", kServicePassword);
      settings->WriteString("Impersonate", "1");
      settings->WriteString("ImpersonateAdmins", "0");
      settings->WriteString("AdminGroup", admins_->Name());
    }
    program_ = std::make_unique<Program>(std::vector<std::string>{"--foreground"}, home, folder_.Path("log"));
    ASSERT_TRUE(program_->AwaitListening(port_)) << program_->Output();
  }
  void TearDown() override {
    if (program_) Stop();
  }
  // Stops the service: what it still lists is deleted now.
  void Stop() {
    EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
    EXPECT_EQ(program_->Output().find("Sanitizer"), std::string::npos) << program_->Output();
    output_ = program_->Output();
    program_.reset();
  }
  std::unique_ptr<TUploadClient> LogOn(const TTestUser& who) {
    auto client = std::make_unique<TUploadClient>(port_, who.Name());
    EXPECT_TRUE(client->LoggedOn()) << program_->Output();
    return client;
  }

  std::string Native(const std::string& name) const { return files_ + "/" + name; }
  std::string Win(const std::string& name) const {
    std::string win;
    EXPECT_TRUE(platform::win::NativeToWindowsName(Native(name), win));
    return win;
  }
  // Makes `name` a file of `uid` with `bits` and the bytes `content`.
  void MakeFile(const std::string& name, uid_t uid, mode_t bits, const Bytes& content) {
    WriteBytes(Native(name), content);
    ASSERT_EQ(::chown(Native(name).c_str(), uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(Native(name).c_str(), bits), 0);
  }
  // Makes `name` a folder of `uid` that others may enter.
  void MakeFolder(const std::string& name, uid_t uid) {
    fs::create_directories(Native(name));
    ASSERT_EQ(::chown(Native(name).c_str(), uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(Native(name).c_str(), 0755), 0);
  }
  bool Exists(const std::string& name) const {
    struct stat st {};
    return ::lstat(Native(name).c_str(), &st) == 0;
  }
  mode_t Bits(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat(Native(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }

  TestFolder folder_;
  std::unique_ptr<TTestGroup> admins_;
  std::unique_ptr<TTestUser> user_;
  std::unique_ptr<TTestUser> admin_;
  std::string files_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
  std::string output_;  // the program's output once stopped
};

// A user who may not write a folder of root's: the safe copy that cannot be
// made is refused, and a file the user could only empty is not deleted when
// the service stops.
TEST_F(SafeCopyE2ETest, AUserGetsNoFileDeletedThatTheUserMayNotDelete) {
  MakeFile("locked", 0, 0644, Bytes(100, 1));
  MakeFile("writable", 0, 0666, Bytes(100, 2));
  auto client = LogOn(*user_);

  const std::string refused = Text(client->Start(Win("locked"), true));
  EXPECT_NE(refused.find("Cannot create file \"\\\\?\\" + Win("locked") + "\". Access is denied"), std::string::npos)
      << refused;
  EXPECT_EQ(Text(client->Start(Win("writable"), true)), "null") << "the user may empty it";

  Stop();
  EXPECT_TRUE(ReadBytes(Native("locked")) == Bytes(100, 1)) << "untouched: " << output_;
  EXPECT_TRUE(Exists("writable")) << "the user may not delete it: " << output_;
  EXPECT_NE(output_.find("A safe copy of an unfinished upload is kept: \"\\\\\\\\?\\\\"), std::string::npos)
      << output_;
  EXPECT_NE(output_.find("because \"" + user_->Name() + "\", who made it, cannot delete it: Access is denied"),
            std::string::npos)
      << output_;
}

// A user who owns the folder of a pending safe copy replaces the folder with
// a link to a folder of root's that holds a file of the same name: stopping
// deletes nothing there, whether the safe copy was made as the user or as
// the service (an administrator's).
TEST_F(SafeCopyE2ETest, StoppingNeverDeletesThroughAFolderSwappedForALink) {
  struct Case {
    const char* folder;
    const TTestUser* maker;
  };
  for (const Case& c : {Case{"users", user_.get()}, Case{"admins", admin_.get()}}) {
    const std::string folder = c.folder;
    MakeFolder(folder, user_->Uid());
    MakeFolder("victim-" + folder, 0);
    MakeFile("victim-" + folder + "/x.tmp", 0, 0644, Bytes(50, 3));
    auto client = LogOn(*c.maker);
    ASSERT_EQ(Text(client->Start(Win(folder + "/x.tmp"), true)), "null") << folder;
    ASSERT_TRUE(Exists(folder + "/x.tmp"));

    // What the folder's owner may do meanwhile.
    fs::rename(Native(folder), Native(folder + ".old"));
    fs::create_directory_symlink(Native("victim-" + folder), Native(folder));
  }
  Stop();
  for (const char* folder : {"users", "admins"}) {
    EXPECT_TRUE(ReadBytes(Native(std::string("victim-") + folder + "/x.tmp")) == Bytes(50, 3))
        << folder << ": " << output_;
    EXPECT_TRUE(Exists(std::string(folder) + ".old/x.tmp")) << folder;
  }
  std::size_t kept = 0;
  for (std::size_t at = 0; (at = output_.find("because its path now passes a link", at)) != std::string::npos; ++at) {
    ++kept;
  }
  EXPECT_EQ(kept, 2u) << output_;
}

// A private file replaced through a safe copy or through a delta rebuild
// that the client renames over it stays private, whether the user or the
// service (an administrator's call) replaces it, and the security text of a
// Windows client does not open it either.
TEST_F(SafeCopyE2ETest, AFileReplacedThroughASafeCopyOrARebuildStaysPrivate) {
  const Bytes old_version = delta_test::RandomBytes(200000, 21);
  Bytes new_version = old_version;
  for (std::size_t i = 1000; i < 3000; ++i) new_version[i] ^= 0x55;
  const auto hash = delta_test::MakeHash(old_version, EBD_CRC128, true, ECL_Default);
  const auto patch = delta_test::MakePatch(new_version, hash.output, true, ECL_Default);
  ASSERT_EQ(patch.result, EBD_Success) << patch.message;

  struct Case {
    const char* name;
    const TTestUser* who;
    bool delta;
  };
  MakeFolder("home", user_->Uid());
  const std::map<const TTestUser*, std::shared_ptr<TUploadClient>> clients = {{user_.get(), LogOn(*user_)},
                                                                              {admin_.get(), LogOn(*admin_)}};
  for (const Case& c : {Case{"home/safe", user_.get(), false}, Case{"home/delta", user_.get(), true},
                        Case{"safe-as-service", admin_.get(), false},
                        Case{"delta-as-service", admin_.get(), true}}) {
    const uid_t owner = c.who == user_.get() ? user_->Uid() : 0;
    MakeFile(c.name, owner, 0600, old_version);
    TUploadClient* client = clients.at(c.who).get();
    const std::string name = Win(c.name);
    if (c.delta) {
      ASSERT_EQ(Text(client->Start(name, false, EDM_DoPatch)), "null") << c.name;
      ASSERT_EQ(Text(client->Part(name, patch.output)), "null") << c.name;
      ASSERT_NE(client->Finish(name, "").asRecord(), nullptr) << c.name;
      const rtc::TRtcValue job = client->AwaitJob(name);
      ASSERT_NE(job.asRecord(), nullptr) << c.name;
      ASSERT_EQ(job.asRecord()->asInteger("state"), EDS_Done) << c.name << ": " << job.asRecord()->asText("error");
      EXPECT_EQ(Bits(std::string(c.name) + ".$$$"), 0600u) << c.name << ": the rebuilt file";
      ASSERT_EQ(Text(client->Rename(name + ".$$$", name)), "null") << c.name;
    } else {
      ASSERT_EQ(Text(client->Start(name + ".part", true)), "null") << c.name;
      EXPECT_EQ(Bits(std::string(c.name) + ".part"), 0600u) << c.name << ": the safe copy while written";
      ASSERT_EQ(Text(client->Part(name + ".part", new_version)), "null") << c.name;
      const rtc::TRtcValue details = client->Finish(name + ".part", name);
      ASSERT_NE(details.asRecord(), nullptr) << c.name;
      EXPECT_EQ(details.asRecord()->asInteger("errors"), 0) << c.name << ": " << Text(details);
    }
    EXPECT_TRUE(ReadBytes(Native(c.name)) == new_version) << c.name;
    EXPECT_EQ(Bits(c.name), 0600u) << c.name << ": readable by its owner alone, as before";
  }
}

}  // namespace
}  // namespace twp
