// The HTTP file channel against a running server with the real transfer
// operations: parts up and down with enciphered bodies, the answer's headers,
// and every failure as the "exception" header on an empty answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/HashingAlg.h"
#include "platform/rtc/RtcRawSocket_test.h"
#include "platform/rtc/RtcServerModule.h"
#include "platform/win/PathMapper.h"
#include "server/AppServer_fixture_test.h"
#include "server/FuncInterface.h"
#include "server/HttpFileChannelClient_test.h"
#include "server/WinUser.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
namespace rtc = platform::rtc;
using namespace twp::testing;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike to the callers.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string TMD5HashOf(const std::string& bytes) {
  return TMD5Hash::Hash(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Keeps one directory per test under two names: dir_ is the native path the test inspects
// directly, win_dir_ the Windows form of the same path, which the client sends. Tests call Start
// first, or build their own server and clients when they need other users.
class HttpFileChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestHome();
    SetLocalPassword(kPassword);
    // The counter outlives each fixture object, so tests in one process get chan0, chan1 and so
    // on, and no test meets the files of another.
    static std::atomic<int> counter{0};
    dir_ = TestHome() + "/chan" + std::to_string(counter++);
    fs::create_directories(dir_);
    ASSERT_TRUE(platform::win::NativeToWindowsName(dir_, win_dir_));
  }
  // The sandbox folder and impersonation are set through free or static functions, not on a server
  // object, so they would carry over into the next test. googletest runs this after a failed
  // assertion too. The error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    SetImpersonation(false, false);
    TAppSrv_Module::SetSandboxFolder("");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A server with the real operations, a logged-on client of it, and a file
  // channel client on that client's session.
  void Start(bool encrypt) {
    // The order matters: the client needs a running server, and the channel needs the session ID
    // that the client has after its logon. Server and channel must agree on enciphering, hence the
    // default key or an empty one from the same flag.
    server_ = std::make_unique<TTestServer>(encrypt, true, std::make_shared<TAppSrvFunctions>());
    client_ = std::make_unique<TTestClient>(*server_);
    ASSERT_TRUE(client_->Logon("someone", kPassword));
    channel_ = std::make_unique<THttpFileChannelClient>(server_->Port(), client_->SessionID(),
                                                    encrypt ? rtc::kRtcServerSecureKeyDefault : "");
  }

  std::string ClientPath(const std::string& name) const { return win_dir_ + "\\" + name; }

  // Must come before the first Upload of a new file: "g" further down is uploaded without it and
  // refused. The answer "null" means that the call succeeded.
  void UploadStart(const std::string& name) {
    rtc::TRtcFunctionInfo call("uploadstart");
    call.setWideString("filename", ClientPath(name));
    ASSERT_EQ(AnswerText(client_->Call(call)), "null");
  }

  static constexpr const char* kPassword = "channel-pass";
  std::string dir_, win_dir_;
  // Declared before both clients, so that it is destroyed after them, as members go in reverse
  // order.
  std::unique_ptr<TTestServer> server_;
  std::unique_ptr<TTestClient> client_;
  std::unique_ptr<THttpFileChannelClient> channel_;
};

TEST_F(HttpFileChannelTest, PartsGoUpAndComeBackEncipheredWithTheirHeaders) {
  Start(true);
  // Letters beyond ASCII show that the name survives the trip as Base64 of UTF-8 in a header.
  const std::string name = "Grüße-文件.bin";
  UploadStart(name);
  std::string content;
  // As 7 is odd, the pattern runs through all 256 byte values before it repeats. The pieces
  // uploaded below start at 0, 1000 and 2000, which are steps 0, 232 and 208 of the pattern, so a
  // piece stored at the wrong place changes the content.
  for (int i = 0; i < 3000; ++i) content += static_cast<char>(i * 7);
  // Out of order, and the last as an append.
  EXPECT_EQ(THttpFileChannelClient::ExceptionOf(channel_->Upload(ClientPath(name), 1000, content.substr(1000, 1000))), "");
  // Fills the first 1000 bytes, which the upload at position 1000 had left open.
  EXPECT_EQ(THttpFileChannelClient::ExceptionOf(channel_->Upload(ClientPath(name), 0, content.substr(0, 1000))), "");
  // Position -1 appends. The file is 2000 bytes long by now, so these last 1000 bytes land at
  // offset 2000.
  EXPECT_EQ(THttpFileChannelClient::ExceptionOf(channel_->Upload(ClientPath(name), -1, content.substr(2000))), "");
  EXPECT_EQ(ReadAll(dir_ + "/" + name), content) << "the name arrived intact and the bodies deciphered";

  std::string back;
  // Parts count from 1. The 3000 bytes come back as 1024, 1024 and 952, so the third answer ends
  // the loop. A failure ends the test through the ASSERT below, so the loop cannot go on without a
  // "remaining" header.
  for (std::int64_t part = 1;; ++part) {
    // Built by hand because Download always uses the upper-case path, and this request is to show
    // that letter case is ignored. Hash method 1 asks for the MD5 of the part.
    platform::rtc::THttpHeaders headers{{"sid", channel_->Sid()},
                                        {"filename", platform::rtl::Base64Encode(ClientPath(name))},
                                        {"part", std::to_string(part)},
                                        {"size", "1024"},
                                        {"hash", "1"},
                                        {"ntfssectype", "0"}};
    const rtc::TRtcResponse r = channel_->Send("/downloadex", headers, "");
    ASSERT_EQ(THttpFileChannelClient::ExceptionOf(r), "") << "lower-case path served alike";
    EXPECT_EQ(r.StatusCode, 200);
    EXPECT_EQ(*r.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(*r.Header("Vary"), "*");
    EXPECT_EQ(*r.Header("filesize"), "3000");
    EXPECT_EQ(*r.Header("partsize"), std::to_string(r.Body.size()));
    // Send has already deciphered the body, so a match means that the server digests the clear
    // bytes, not the enciphered ones.
    EXPECT_EQ(*r.Header("hash"), TMD5HashOf(r.Body));
    back += r.Body;
    const std::int64_t remaining = std::stoll(*r.Header("remaining"));
    EXPECT_EQ(r.Header("attrs") != nullptr, remaining <= 0) << "details with the last part only";
    if (remaining <= 0) {
      const std::string mod = *r.Header("mod");
      EXPECT_NE(mod.find('.'), std::string::npos) << mod;
      EXPECT_GT(std::stod(mod), 40000.0);
      // The headers are dereferenced, so both must be present even though their values are empty.
      EXPECT_EQ(*r.Header("fileMD5hash"), "");
      EXPECT_EQ(*r.Header("hasherrmsg"), "");
      break;
    }
  }
  EXPECT_EQ(back, content);

  // Part 10 would start at 9 * 1024 = 9216, well past the 3000 bytes. That is no failure: the
  // answer is an empty part that still carries the file's details, as a last part does.
  const rtc::TRtcResponse past = channel_->Download(ClientPath(name), 10, 1024);
  EXPECT_EQ(THttpFileChannelClient::ExceptionOf(past), "");
  EXPECT_EQ(*past.Header("partsize"), "0");
  EXPECT_TRUE(past.Body.empty());
  EXPECT_NE(past.Header("attrs"), nullptr);
}

// With an empty key the client skips its cipher in both directions, so the file and the answer
// match the text only if the server leaves the bytes alone too.
TEST_F(HttpFileChannelTest, WithoutEncryptionBodiesTravelInClear) {
  Start(false);
  UploadStart("clear");
  EXPECT_EQ(THttpFileChannelClient::ExceptionOf(channel_->Upload(ClientPath("clear"), 0, "plain bytes")), "");
  EXPECT_EQ(ReadAll(dir_ + "/clear"), "plain bytes");
  EXPECT_EQ(channel_->Download(ClientPath("clear"), 1, 100).Body, "plain bytes");
}

// A remote call holds its session while it runs, a digest of a huge file for
// minutes; a transfer naming that session is served beside it at once, and
// never holds a worker waiting for the call to end.
TEST_F(HttpFileChannelTest, ATransferIsServedWhileARemoteCallHoldsItsSession) {
  Start(true);
  UploadStart("small");
  ASSERT_EQ(THttpFileChannelClient::ExceptionOf(channel_->Upload(ClientPath("small"), 0, "small file")), "");
  const std::string huge = dir_ + "/huge";
  { std::ofstream(huge, std::ios::binary).put('x'); }
  // The shift is done in uintmax_t because 1 << 40 does not fit an int.
  fs::resize_file(huge, std::uintmax_t{1} << 40);  // sparse: a terabyte of zeros to digest

  std::thread digest([this] {
    rtc::TRtcFunctionInfo call("hash");
    call.setWideString("filename", ClientPath("huge"));
    call.setInteger("hash", EHM_MD5);
    // An exception that left the thread function would end the whole test process.
    try {
      (void)client_->Call(call);
    } catch (const std::exception&) {
      // The server stopped under the call: that is how it ends here.
    }
  });
  // The call holds the session once it reads the file (this process is the server).
  const auto reading = [&huge] {
    // Looks through this process's open descriptors for one that links to the huge file. A
    // descriptor may close between the listing and the read; the error code then leaves an empty
    // path, which matches nothing.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) == huge) return true;
    }
    return false;
  };
  while (!reading()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // If transfers waited for the session, this call would not return before the digest of the whole
  // terabyte had ended.
  const rtc::TRtcResponse r = channel_->Download(ClientPath("small"), 1, 100);
  EXPECT_EQ(THttpFileChannelClient::ExceptionOf(r), "");
  EXPECT_EQ(r.Body, "small file");

  // The reset must come before the join: the other way round, the join would wait for the digest
  // to run to its end.
  server_.reset();  // the stop ends the digest
  digest.join();
}

TEST_F(HttpFileChannelTest, FailuresAreAnExceptionHeaderOnAnEmptyAnswer) {
  Start(true);
  UploadStart("f");
  ASSERT_EQ(THttpFileChannelClient::ExceptionOf(channel_->Upload(ClientPath("f"), 0, "content")), "");
  // Set only for the row that names a path outside the test directory; the file "f" lies inside,
  // so the other rows pass this check.
  TAppSrv_Module::SetSandboxFolder(win_dir_);
  const std::string b64 = platform::rtl::Base64Encode(ClientPath("f"));

  struct Case {
    const char* why;
    platform::rtc::THttpHeaders headers;
    std::string expected;  // the start of the exception text
  };
  const std::string sid = channel_->Sid();
  // Each row is a good request with one thing wrong, so the failure can be put down to that one
  // value. The hash 4294967297 is 2^32 + 1: cut to 32 bits it would become 1 and pass for the MD5
  // method, so it has to be refused as a number.
  const Case cases[] = {
      {"no sid", {{"filename", b64}, {"part", "1"}, {"size", "4"}, {"hash", "0"}, {"ntfssectype", "0"}},
       "Invalid user credentials!"},
      {"unknown sid", {{"sid", "ABC"}, {"filename", b64}, {"part", "1"}, {"size", "4"}, {"hash", "0"}, {"ntfssectype", "0"}},
       "Invalid user credentials!"},
      {"not Base64", {{"sid", sid}, {"filename", "%%%"}, {"part", "1"}, {"size", "4"}, {"hash", "0"}, {"ntfssectype", "0"}},
       "The file name is not Base64 text"},
      {"not UTF-8", {{"sid", sid}, {"filename", platform::rtl::Base64Encode("C:\\\xff\xfe")}, {"part", "1"}, {"size", "4"}, {"hash", "0"}, {"ntfssectype", "0"}},
       "The file name is not UTF-8 text"},
      {"outside the sandbox", {{"sid", sid}, {"filename", platform::rtl::Base64Encode("C:\\etc\\passwd")}, {"part", "1"}, {"size", "4"}, {"hash", "0"}, {"ntfssectype", "0"}},
       "Access to "},
      {"part not a number", {{"sid", sid}, {"filename", b64}, {"part", "one"}, {"size", "4"}, {"hash", "0"}, {"ntfssectype", "0"}},
       "'one' is not a valid integer value"},
      {"size absent", {{"sid", sid}, {"filename", b64}, {"part", "1"}, {"hash", "0"}, {"ntfssectype", "0"}},
       "'' is not a valid integer value"},
      {"hash beyond 32 bits", {{"sid", sid}, {"filename", b64}, {"part", "1"}, {"size", "4"}, {"hash", "4294967297"}, {"ntfssectype", "0"}},
       "'4294967297' is not a valid integer value"},
      {"negative part", {{"sid", sid}, {"filename", b64}, {"part", "-1"}, {"size", "4"}, {"hash", "0"}, {"ntfssectype", "0"}},
       "Invalid part number -1"},
      {"huge size", {{"sid", sid}, {"filename", b64}, {"part", "1"}, {"size", "9000000000000"}, {"hash", "0"}, {"ntfssectype", "0"}},
       "Invalid part size 9000000000000"},
  };
  for (const Case& c : cases) {
    const rtc::TRtcResponse r = channel_->Send("/DOWNLOADEX", c.headers, "");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The full texts go on with details that the rows leave out.
    EXPECT_EQ(THttpFileChannelClient::ExceptionOf(r).rfind(c.expected, 0), 0u)
        << c.why << ": " << THttpFileChannelClient::ExceptionOf(r);
    EXPECT_TRUE(r.Body.empty()) << c.why;
    EXPECT_EQ(r.StatusCode, 200) << c.why;
    // The answer to a refused session lacks the caching headers that a served part carries.
    if (c.expected == "Invalid user credentials!") {
      EXPECT_EQ(r.Header("Cache-Control"), nullptr) << c.why;
    }
  }

  // "00" cannot be the MD5 of "xyz", so the comparison under method 1 must fail. The message
  // repeats the position, the 3 bytes of data and the method.
  const rtc::TRtcResponse corrupt = channel_->Upload(ClientPath("f"), 0, "xyz", "00", 1);
  EXPECT_EQ(THttpFileChannelClient::ExceptionOf(corrupt), "Written data is corrupt, pos=0, length=3, hashMethod=1");
  // No UploadStart was made for "g", and the channel does not create the file by itself.
  const rtc::TRtcResponse unstarted = channel_->Upload(ClientPath("g"), 0, "xyz");
  EXPECT_EQ(THttpFileChannelClient::ExceptionOf(unstarted).rfind("The file cannot be uploaded because", 0), 0u);

  const rtc::TRtcResponse v2 = channel_->Send("/DOWNLOADEXV2", {{"sid", sid}}, "");
  EXPECT_EQ(v2.StatusCode, 200) << "claimed, and answered with nothing";
  EXPECT_TRUE(v2.Body.empty());
  // Without this header the empty answer does not count as a failure to the client.
  EXPECT_EQ(v2.Header("exception"), nullptr);
}

// An upload that names no session of its client with a logged-on user gets
// the failure it would get at once, before its body comes, and the
// connection closes: the service never holds such a body.
TEST_F(HttpFileChannelTest, AnUploadWithoutALoggedOnSessionIsAnsweredBeforeItsBody) {
  Start(true);
  TTestClient anonymous(*server_);
  (void)anonymous.Call(rtc::TRtcFunctionInfo("getversioninfo"));  // a session, never logged on
  // With an empty ID the third row would test the same thing as a missing one.
  ASSERT_FALSE(anonymous.SessionID().empty());
  struct Case {
    const char* why;
    // The whole header line with its line end, so that an empty string leaves the header out
    // altogether.
    std::string sid_header;
    const char* from;
  };
  const Case cases[] = {
      {"no sid", "", "127.0.0.1"},
      {"a made-up sid", "sid: 0123456789ABCDEF0123456789ABCDEF\r\n", "127.0.0.1"},
      {"a session without a logon", "sid: " + anonymous.SessionID() + "\r\n", "127.0.0.1"},
      {"a logged-on session of another address", "sid: " + channel_->Sid() + "\r\n", "127.0.0.2"},
  };
  const std::string refusal = "exception: " + platform::rtl::Base64Encode("Invalid user credentials!");
  for (const Case& c : cases) {
    // A raw socket is needed to announce a body and then hold most of it back. Of the 67108864
    // bytes, 67107840 never come, so a server that waited for the body would give no answer here.
    rtc::nettest::RawSocket raw(server_->Port(), c.from);
    // 64 MiB announced, a kilobyte sent: the answer cannot wait for the rest.
    ASSERT_TRUE(raw.Send("POST /UPLOADEX HTTP/1.1\r\n" + c.sid_header + "filename: " +
                         platform::rtl::Base64Encode(ClientPath("f")) +
                         "\r\npos: 0\r\nhash: \r\nhashmethod: 0\r\nContent-Length: 67108864\r\n\r\n" +
                         std::string(1024, 'x')));
    const rtc::nettest::RawAnswer answer = raw.ReadAnswer();
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK") << c.why;
    EXPECT_NE(answer.head.find(refusal), std::string::npos) << c.why << ": " << answer.head;
    // The connection cannot be used again: whatever came next would still belong to the announced
    // body.
    EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << c.why;
    EXPECT_TRUE(answer.body.empty()) << c.why;
    EXPECT_TRUE(raw.WaitClosed(5000)) << c.why;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/f")) << "nothing was written";
  // The same name and session now succeed, so the refusals above were due to the session named and
  // not to the file.
  UploadStart("f");
  EXPECT_EQ(THttpFileChannelClient::ExceptionOf(channel_->Upload(ClientPath("f"), 0, "content")), "")
      << "the logged-on session uploads as before";
  EXPECT_EQ(ReadAll(dir_ + "/f"), "content");
}

TEST_F(HttpFileChannelTest, TransfersRunAsTheSessionUserWhenImpersonating) {
  // Start is not used in this test because it logs on with the local password, while here the
  // sessions must belong to real system users.
  SetImpersonation(true, false);
  TTestUser carol("carol", "Carol-pass1");
  TTestUser dora("dora", "Dora-pass1");
  const std::string shared = SharedTestFolder() + "/chan-imp";
  fs::create_directories(shared);
  // The transfers touch files as carol, so she needs write access to the folder itself to have a
  // file made there.
  fs::permissions(shared, fs::perms::all);
  std::string win_shared;
  ASSERT_TRUE(platform::win::NativeToWindowsName(shared, win_shared));
  server_ = std::make_unique<TTestServer>(true, true, std::make_shared<TAppSrvFunctions>());
  TTestClient client(*server_);
  ASSERT_TRUE(client.Logon(carol.Name(), "Carol-pass1"));
  THttpFileChannelClient channel(server_->Port(), client.SessionID(), rtc::kRtcServerSecureKeyDefault);

  // A file only root may write: the upload, running as carol, is refused.
  std::ofstream(shared + "/root-only") << "x";
  // Only the owner, the account running this test, keeps read and write access. Carol could not
  // open the file for writing, while the server's own identity could, so a refusal shows whose
  // rights were used.
  fs::permissions(shared + "/root-only", fs::perms::owner_read | fs::perms::owner_write);
  const std::string refused = THttpFileChannelClient::ExceptionOf(channel.Upload(win_shared + "\\root-only", 0, "y"));
  EXPECT_NE(refused.find("Access is denied"), std::string::npos) << refused;
  EXPECT_EQ(ReadAll(shared + "/root-only"), "x");

  // A file made for carol's upload is hers.
  rtc::TRtcFunctionInfo start("uploadstart");
  start.setWideString("filename", win_shared + "\\carols");
  ASSERT_EQ(AnswerText(client.Call(start)), "null");
  EXPECT_EQ(THttpFileChannelClient::ExceptionOf(channel.Upload(win_shared + "\\carols", 0, "mine")), "");
  struct stat st {};
  // The owner of a new file is the user it was created as, which makes the uid proof that the
  // server acted as carol.
  ASSERT_EQ(::stat((shared + "/carols").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, carol.Uid());

  // A transfer whose user cannot be impersonated (the token of its logon is
  // gone) is refused.
  TTestClient other(*server_);
  // A second user with a session of her own, so that closing her token leaves carol's logon alone.
  ASSERT_TRUE(other.Logon(dora.Name(), "Dora-pass1"));
  std::shared_ptr<TAppSrv_Module::TRtcSession> session;
  ASSERT_TRUE(server_->Module().FindSession(other.SessionID(), session));
  // The server runs in this process, so the test can take the token from the session's values and
  // close it behind the session's back.
  CloseLogonToken(session->LockValues()->asText("token"));
  THttpFileChannelClient other_channel(server_->Port(), other.SessionID(), rtc::kRtcServerSecureKeyDefault);
  const std::string failed =
      THttpFileChannelClient::ExceptionOf(other_channel.Download(win_shared + "\\carols", 1, 4));
  // The session still counts as logged on, so the request passes the session check and fails only
  // at the impersonation. That is why the text differs from "Invalid user credentials!", and it
  // shows that the download does not fall back to the service's own rights.
  EXPECT_EQ(failed.rfind("The logon of the session user failed", 0), 0u) << failed;
}

}  // namespace
}  // namespace twp
