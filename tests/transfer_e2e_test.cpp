// End-to-end tests of uploads and downloads: the real program, files moved in
// parts through the remote functions and the HTTP file channel and compared
// by digest, a client that goes away mid-upload, and hostile requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/HashingAlg.h"
#include "platform/rtc/RtcServerModule.h"
#include "platform/win/PathMapper.h"
#include "server/HttpFileChannelClient_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
namespace rtc = platform::rtc;
using namespace std::chrono_literals;
using testing::FreePort;
using testing::THttpFileChannelClient;
using e2e::IncompressibleBytes;
using e2e::Program;
using e2e::Settings;
using e2e::TestFolder;
using e2e::Text;

// Drives a running service over its port and checks the results both in its answers and on disk.
// The fixture gives each test its own folder, port, service process and logged-on client; the
// helpers build one request each, and the upload and download loops chain them. An upload goes
// start, parts, finish, while a download asks for numbered parts until the answer says nothing
// remains. Remote calls and the HTTP file channel share the client's session, so a file sent one
// way can be read back the other. Files are named twice: by a Windows path in requests and by a
// native path when a test looks at the disk itself.
constexpr const char* kPassword = "transfer-Secret";
constexpr std::int64_t kMiB = 1024 * 1024;

// A whole file, read at once (files here are large).
std::string ReadFile(const std::string& path) {
  // Opening at the end makes tellg() give the file's size, so the buffer can be allocated once
  // before seeking back to the start.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // A missing file gives the same empty string as an empty one, so callers that care about the
  // difference must check for existence themselves.
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Keeps just the bytes really read, in case the file became shorter after its size was taken.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Maps the hash method numbers used in requests to digests: 1 is MD5, 2 SHA-1, 3 SHA-256. Any
// other number, 0 included, gives an empty string, which is also what the download helpers then
// expect as the part's hash.
std::string Digest(int method, std::string_view bytes) {
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  switch (method) {
    case 1: return TMD5Hash::Hash(span);
    case 2: return TSHA1Hash::Hash(span);
    case 3: return TSHA256Hash::Hash(span);
    default: return "";
  }
}

// One running service with a sandbox folder, and a logged-on client of it.
class TransferE2ETest : public ::testing::Test {
 protected:
  // The order matters: the sandbox folder and the settings must be in place before the program
  // starts, and the client can log on after the port is listening. A fatal failure here skips the
  // test body, but TearDown still runs.
  void SetUp() override {
    files_ = folder_.Path("files");
    fs::create_directories(files_);
    ASSERT_TRUE(platform::win::NativeToWindowsName(files_, win_files_));
    port_ = FreePort();
    const std::string home = folder_.Path("home");
    auto settings = Settings(home);
    settings->WriteString("TWFS_Port", std::to_string(port_));
    settings->WriteString("Password_Clear", kPassword);
    settings->WriteString("SandboxFolder", win_files_);
    // Lets go of the settings object before the program is started on the same home folder.
    settings.reset();
    program_ = std::make_unique<Program>(std::vector<std::string>{"--foreground"}, home, folder_.Path("log"));
    ASSERT_TRUE(program_->AwaitListening(port_)) << program_->Output();
    client_ = LoggedOnClient();
  }
  // The client goes first, then the service must stop with exit code 0, which makes a clean exit
  // part of the tests. program_ is null when SetUp failed early or when a test has already stopped
  // the service itself.
  void TearDown() override {
    client_.reset();
    if (program_) {
      EXPECT_EQ(program_->Terminate(), 0) << program_->Output();
    }
  }

  std::unique_ptr<e2e::Client> LoggedOnClient() {
    auto client = std::make_unique<e2e::Client>(port_);
    // EXPECT, as the ASSERT macros can't be used in a function that returns a value. The client is
    // returned even if the logon failed.
    EXPECT_TRUE(client->Logon(kPassword).asBoolean());
    return client;
  }
  // Borrows the session of client_, so it may be called only while client_ is set.
  THttpFileChannelClient Channel() const {
    return THttpFileChannelClient(port_, client_->SessionID(), rtc::kRtcServerSecureKeyDefault);
  }
  std::string Path(const std::string& name) const { return win_files_ + "\\" + name; }
  std::string Native(const std::string& name) const { return files_ + "/" + name; }

  rtc::TRtcValue UploadStart(const std::string& name, bool safecopy) {
    rtc::TRtcFunctionInfo call("uploadstart");
    call.setWideString("filename", Path(name));
    call.setBoolean("safecopy", safecopy);
    return client_->Call(call);
  }
  // `pos` is the byte offset of the part in the file. `hash` is passed as given, so a test can
  // send a digest that does not fit the data.
  rtc::TRtcValue UploadPart(const std::string& name, std::int64_t pos, std::string_view data, int method,
                            const std::string& hash) {
    rtc::TRtcFunctionInfo call("uploadpart");
    call.setLargeInt("pos", pos);
    call.setWideString("filename", Path(name));
    call.setByteArray("data", std::string(data));
    call.setString("hash", hash);
    call.setInteger("hashmethod", method);
    return client_->Call(call);
  }
  rtc::TRtcValue UploadFinish(const std::string& safe, const std::string& name) {
    rtc::TRtcFunctionInfo call("uploadfinish");
    // An empty `safe` means the upload went straight to the final name. It must stay empty, since
    // Path("") would yield the sandbox folder with a trailing backslash.
    call.setWideString("safefilename", safe.empty() ? "" : Path(safe));
    call.setWideString("filename", Path(name));
    call.setLargeInt("attrs", -1);
    return client_->Call(call);
  }
  // `part` counts from 1 and `size` is the length of a full part, so a part begins at byte (part -
  // 1) * size.
  rtc::TRtcValue DownloadPart(const std::string& name, std::int64_t part, std::int64_t size, int method) {
    rtc::TRtcFunctionInfo call("download");
    call.setWideString("filename", Path(name));
    call.setLargeInt("part", part);
    call.setLargeInt("size", size);
    call.setInteger("hash", method);
    return client_->Call(call);
  }

  // Uploads `content` in parts through the remote functions, with or without
  // a safe copy, each part checked by `method`.
  void UploadByCalls(const std::string& name, const std::string& content, std::int64_t part_size, bool safe,
                     int method) {
    // With a safe copy, "f4" is uploaded as "f4.part" and gets its final name in UploadFinish;
    // without one, the parts go into "f4" directly.
    const std::string target = safe ? name + ".part" : name;
    ASSERT_EQ(Text(UploadStart(target, safe)), "null");
    // For 1 MiB in parts of 300 KiB the offsets are 0, 307200, 614400 and 921600, and substr cuts
    // the last part to 126976 bytes. Empty content sends no part at all, just the start and the
    // finish.
    for (std::int64_t pos = 0; pos < static_cast<std::int64_t>(content.size()); pos += part_size) {
      const std::string_view part = std::string_view(content).substr(static_cast<std::size_t>(pos),
                                                                     static_cast<std::size_t>(part_size));
      ASSERT_EQ(Text(UploadPart(target, pos, part, method, Digest(method, part))), "null") << pos;
    }
    const rtc::TRtcValue details = UploadFinish(safe ? target : "", name);
    ASSERT_NE(details.asRecord(), nullptr);
    EXPECT_EQ(details.asRecord()->asInteger("errors"), 0);
  }

  // The file read back in parts through the remote functions, each part's
  // digest checked.
  std::string DownloadByCalls(const std::string& name, std::int64_t part_size, int method) {
    std::string back;
    // The number of parts is not computed here: the loop runs until the service reports nothing
    // remaining. An empty file therefore still takes one call.
    for (std::int64_t part = 1;; ++part) {
      const rtc::TRtcValue answer = DownloadPart(name, part, part_size, method);
      const rtc::TRtcRecord* rec = answer.asRecord();
      // An answer that is no record is an error; its text goes into the failure and what was read
      // so far is returned.
      if (rec == nullptr) {
        ADD_FAILURE() << Text(answer);
        return back;
      }
      // A view does not own its bytes, so they are appended to `back` while `answer` is still
      // alive.
      const std::string_view data = rec->asByteView("data");
      EXPECT_EQ(rec->asText("hash"), Digest(method, data));
      back.append(data);
      if (rec->asLargeInt("remaining") <= 0) return back;
    }
  }

  // The counterpart of DownloadByCalls for the file channel: the part is the response body, while
  // its digest and the remaining count come as headers in text form.
  std::string DownloadByChannel(const std::string& name, std::int64_t part_size, int method) {
    THttpFileChannelClient channel = Channel();
    std::string back;
    for (std::int64_t part = 1;; ++part) {
      const rtc::TRtcResponse r = channel.Download(Path(name), part, part_size, method);
      // Errors are told by an "exception" header, so it is looked at before the headers of a good
      // answer are used.
      if (r.Header("exception") != nullptr) {
        ADD_FAILURE() << THttpFileChannelClient::ExceptionOf(r);
        return back;
      }
      EXPECT_EQ(*r.Header("hash"), Digest(method, r.Body));
      back += r.Body;
      if (std::stoll(*r.Header("remaining")) <= 0) return back;
    }
  }

  // Declared first and so destroyed last, after the client and the program that use the folder.
  TestFolder folder_;
  std::string files_, win_files_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
  std::unique_ptr<e2e::Client> client_;
};

TEST_F(TransferE2ETest, SmallFilesRoundTripWithAndWithoutSafeCopyByEveryHashMethod) {
  // No part, one short part, and several parts of which the last is short.
  const std::size_t sizes[] = {0, 1, static_cast<std::size_t>(kMiB)};
  int n = 0;
  for (const std::size_t size : sizes) {
    for (const bool safe : {false, true}) {
      // `n` runs on through all three loops, 3 * 2 * 4 = 24 rounds, so each round has its own file
      // name, f0 to f23, and its own seed for the content.
      for (int method = 0; method <= 3; ++method, ++n) {
        SCOPED_TRACE("size " + std::to_string(size) + (safe ? " safe" : " in place") + " hash " +
                     std::to_string(method));
        const std::string name = "f" + std::to_string(n);
        const std::string content = IncompressibleBytes(size, static_cast<std::uint64_t>(n));
        // Upload parts of 300 KiB and download parts of 256 KiB have different boundaries, so the
        // file can't come back right merely because the parts match one to one.
        UploadByCalls(name, content, 300 * 1024, safe, method);
        EXPECT_EQ(Digest(1, ReadFile(Native(name))), Digest(1, content));
        // After the finish the safe copy must be gone from its temporary name; for an upload in
        // place it must never have appeared.
        EXPECT_FALSE(fs::exists(Native(name + ".part")));
        EXPECT_EQ(Digest(3, DownloadByCalls(name, 256 * 1024, method)), Digest(3, content));
        EXPECT_EQ(Digest(3, DownloadByChannel(name, 256 * 1024, method)), Digest(3, content));
      }
    }
  }
}

TEST_F(TransferE2ETest, A200MiBFileGoesUpAndComesBackWhole) {
  // 200 MiB is not a multiple of 16 MiB: it makes twelve full parts and a last one of 8 MiB at
  // offset 192 MiB.
  constexpr std::int64_t kPart = 16 * kMiB;
  const std::string content = IncompressibleBytes(static_cast<std::size_t>(200 * kMiB), 200);
  const std::string expected = Digest(1, content);
  // Up through the file channel into a safe copy, each part checked by its
  // MD5, then put in place.
  ASSERT_EQ(Text(UploadStart("big.part", true)), "null");
  THttpFileChannelClient channel = Channel();
  for (std::int64_t pos = 0; pos < 200 * kMiB; pos += kPart) {
    const std::string part(std::string_view(content).substr(static_cast<std::size_t>(pos), kPart));
    // ExceptionOf gives an empty string when the response carries no error.
    ASSERT_EQ(THttpFileChannelClient::ExceptionOf(channel.Upload(Path("big.part"), pos, part, Digest(1, part), 1)), "");
  }
  ASSERT_EQ(UploadFinish("big.part", "big").asRecord()->asInteger("errors"), 0);
  EXPECT_EQ(Digest(1, ReadFile(Native("big"))), expected);

  // Down through the file channel whole, and the first and last parts through
  // the remote function.
  EXPECT_EQ(Digest(1, DownloadByChannel("big", kPart, 0)), expected);
  // Division rounded up, here 13. Part numbers start at 1, so this is also the number of the last
  // part.
  const std::int64_t last = (200 * kMiB + kPart - 1) / kPart;
  for (const std::int64_t part : {std::int64_t{1}, last}) {
    const rtc::TRtcValue answer = DownloadPart("big", part, kPart, 2);
    ASSERT_NE(answer.asRecord(), nullptr) << Text(answer);
    const std::string_view data = answer.asRecord()->asByteView("data");
    // substr stops at the end of the content, so for part 13 the expected data is the final 8 MiB.
    EXPECT_EQ(data, std::string_view(content).substr(static_cast<std::size_t>((part - 1) * kPart), kPart));
    EXPECT_EQ(answer.asRecord()->asText("hash"), Digest(2, data));
    // The remaining count must reach zero on the last part and not before, as the download loops
    // end on it.
    EXPECT_EQ(answer.asRecord()->asLargeInt("remaining") <= 0, part == last);
  }
}

// Sends one bad part by each route. The digests are of slightly different data, "abcdeF" for
// "abcdef" and "xy" for "xyz", and both routes must report the same message with the position,
// length and method of that part. The remote call's text has "E:" in front, the channel's has not.
TEST_F(TransferE2ETest, APartWithAWrongDigestIsRefusedAndReported) {
  ASSERT_EQ(Text(UploadStart("f", false)), "null");
  EXPECT_EQ(Text(UploadPart("f", 0, "abcdef", 3, Digest(3, "abcdeF"))),
            "E:Written data is corrupt, pos=0, length=6, hashMethod=3");
  EXPECT_EQ(THttpFileChannelClient::ExceptionOf(Channel().Upload(Path("f"), 6, "xyz", Digest(2, "xy"), 2)),
            "Written data is corrupt, pos=6, length=3, hashMethod=2");
}

// Sends `bytes` on a new connection to the service and closes it without
// waiting for an answer.
void SendAndHangUp(std::uint16_t port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // MSG_NOSIGNAL turns a connection already closed by the service into a failed send instead of a
  // SIGPIPE that would end the test process.
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

TEST_F(TransferE2ETest, AClientGoneMidUploadLeavesNoDamagedFinalFile) {
  // The temporary stream is closed at the end of the statement, so the old content is on disk
  // before the upload begins.
  std::ofstream(Native("doc"), std::ios::binary) << "the original";
  ASSERT_EQ(Text(UploadStart("doc.part", true)), "null");
  ASSERT_EQ(Text(UploadPart("doc.part", 0, "half of the new", 0, "")), "null");
  // The rest arrives as a request whose body stops half way.
  SendAndHangUp(port_, "POST /UPLOADEX HTTP/1.1\r\nHost: x\r\nsid: " + client_->SessionID() +
                           "\r\nfilename: " + platform::rtl::Base64Encode(Path("doc.part")) +
                           "\r\npos: -1\r\nhash: \r\nhashmethod: 0\r\nContent-Length: 1000\r\n\r\nonly some");
  client_.reset();
  // No finish was sent, so the file under its final name must be untouched, both now and after the
  // service has stopped.
  EXPECT_EQ(ReadFile(Native("doc")), "the original");

  // The service deletes the unfinished safe copy when it stops.
  EXPECT_EQ(program_->Terminate(), 0) << program_->Output();
  // Leaves program_ null so that TearDown does not terminate the service a second time.
  program_.reset();
  EXPECT_EQ(ReadFile(Native("doc")), "the original");
  EXPECT_FALSE(fs::exists(Native("doc.part")));
}

TEST_F(TransferE2ETest, HostileRequestsGetAnErrorAndTheServiceCarriesOn) {
  std::ofstream(Native("f"), std::ios::binary) << "0123456789";
  struct Case {
    const char* why;
    rtc::TRtcFunctionInfo call;
  };
  std::vector<Case> cases;
  // The returned reference points into `cases` and holds only until the next add, when the vector
  // may move its elements. Each call must therefore be filled in completely before another is
  // added.
  auto add = [&](const char* why, const char* name) -> rtc::TRtcFunctionInfo& {
    cases.push_back(Case{why, rtc::TRtcFunctionInfo(name)});
    return cases.back().call;
  };
  add("uploadpart without parameters", "uploadpart");
  add("uploadpart with a text position", "uploadpart").setString("pos", "abc");
  {
    auto& c = add("uploadpart with a record as file name", "uploadpart");
    c.newRecord("filename").setInteger("x", 1);
  }
  // A path outside the sandbox folder; the check of /etc/owned near the end makes sure that no
  // such file was created.
  add("uploadstart outside the sandbox", "uploadstart").setWideString("filename", "C:\\etc\\owned");
  // The file name is valid here; the part number and size are what is missing.
  add("download without parameters", "download").setWideString("filename", Path("f"));
  {
    auto& c = add("download with a text part number", "download");
    c.setWideString("filename", Path("f"));
    c.setString("part", "one");
    c.setLargeInt("size", 4);
  }
  {
    auto& c = add("download with a negative part size", "download");
    c.setWideString("filename", Path("f"));
    c.setLargeInt("part", 1);
    c.setLargeInt("size", -4);
  }
  {
    auto& c = add("download of a part the size of the disk", "download");
    c.setWideString("filename", Path("f"));
    c.setLargeInt("part", 1);
    // 1 TiB asked of a file of ten bytes. The shift is done on a 64-bit value because 1 << 40 does
    // not fit an int.
    c.setLargeInt("size", std::int64_t{1} << 40);
  }
  add("downloadstart outside the sandbox", "downloadstart").setWideString("filename", "C:\\etc\\passwd");
  add("uploadabort outside the sandbox", "uploadabort").setWideString("filename", "C:\\etc\\passwd");
  // The calls go one after another through the same client, so each answer also shows that the
  // session outlived the bad request before it.
  for (const Case& c : cases) {
    const rtc::TRtcValue answer = client_->Call(c.call);
    // rfind with position 0 matches only at the start, so this tests that the text begins with
    // "E:".
    EXPECT_EQ(Text(answer).rfind("E:", 0), 0u) << c.why << ": " << Text(answer);
  }

  // A part number past the end is no error: the part is empty.
  const rtc::TRtcValue past = DownloadPart("f", 1000, 4, 0);
  ASSERT_NE(past.asRecord(), nullptr) << Text(past);
  EXPECT_EQ(past.asRecord()->asLargeInt("partsize"), 0);

  // A body longer than announced: the service stores what was announced and
  // takes the rest for a request it does not know.
  ASSERT_EQ(Text(UploadStart("short", false)), "null");
  // Announces 5 bytes and sends 5000, which leaves 4995 on the connection after the announced
  // body.
  SendAndHangUp(port_, "POST /UPLOADEX HTTP/1.1\r\nHost: x\r\nsid: " + client_->SessionID() +
                           "\r\nfilename: " + platform::rtl::Base64Encode(Path("short")) +
                           "\r\npos: 0\r\nhash: \r\nhashmethod: 0\r\nContent-Length: 5\r\n\r\n" +
                           std::string(5000, 'z'));

  // The service still serves this client.
  EXPECT_EQ(Digest(1, DownloadByCalls("f", 4, 1)), Digest(1, "0123456789"));
  EXPECT_FALSE(fs::exists("/etc/owned"));
  std::string stored;
  // The sender did not wait for an answer, so the file is polled for up to 200 times 10 ms, about
  // two seconds. ReadFile gives an empty string for a missing file too, so both cases keep
  // waiting.
  for (int i = 0; i < 200 && (stored = ReadFile(Native("short"))).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // An upper bound: none of the surplus bytes may end up in the file.
  EXPECT_LE(stored.size(), 5u);
}

}  // namespace
}  // namespace twp
