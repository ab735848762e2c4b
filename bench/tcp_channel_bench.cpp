// The TCP file channel's throughput: a 1 GiB file uploaded and downloaded
// over loopback after "/START" (AES-256-CTR both ways, the second-version
// commands, one cipher stream per file), beside the single-thread
// throughput of `openssl speed -evp aes-256-ctr` measured in the same run.
// Each direction enciphers on one side and deciphers on the other, so the
// channel is as fast as the cipher when it costs little besides it; the
// target is at least 60% of the openssl figure.
//
// The file lives in /dev/shm when it exists, so that the figures are the
// channel's and not the disk's. Every byte is checked; a wrong byte fails
// the run (exit code 1).
//
//   build-bench/bench/tcp_channel_bench [size in MiB, default 1024]
//
// TWP_BENCH_CLEAR=1 runs the same without "/START" (the cost of the cipher
// is the difference); TWP_BENCH_NO_OPENSSL=1 leaves the openssl run out.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WideRegistry.h"
#include "platform/net/TcpServer.h"
#include "platform/rtc/RtcLoopbackClient_test.h"
#include "platform/win/FileStream.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinReg.h"
#include "server/AppServer_Module.h"
#include "server/FileTCPClient_test.h"
#include "server/FuncInterface.h"
#include "server/ServiceSettings.h"

namespace {

using namespace twp;
namespace fs = std::filesystem;
namespace rtc = twp::platform::rtc;
namespace rtl = twp::platform::rtl;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "bench";
constexpr std::size_t kBlock = 1 << 20;

// One MiB of varied bytes, repeated: cheap to make and to check.
const std::vector<std::uint8_t>& Block() {
  static const std::vector<std::uint8_t> block = [] {
    std::vector<std::uint8_t> b(kBlock);
    twp::testing::FillPattern(42, 0, b.data(), static_cast<std::int64_t>(b.size()));
    return b;
  }();
  return block;
}

class TRepeatSource : public rtl::TStream {
 public:
  std::int64_t Read(void* buffer, std::int64_t count) override {
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::int64_t done = 0; done < count;) {
      const std::size_t at = static_cast<std::size_t>((pos_ + done) % kBlock);
      const std::size_t n = std::min<std::size_t>(kBlock - at, static_cast<std::size_t>(count - done));
      std::memcpy(out + done, Block().data() + at, n);
      done += static_cast<std::int64_t>(n);
    }
    pos_ += count;
    return count;
  }
  std::int64_t Write(const void*, std::int64_t) override { return 0; }
  std::int64_t Seek(std::int64_t, rtl::TSeekOrigin) override { return pos_; }

 private:
  std::int64_t pos_ = 0;
};

class TRepeatCheck : public rtl::TStream {
 public:
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    for (std::int64_t done = 0; done < count;) {
      const std::size_t at = static_cast<std::size_t>((pos_ + done) % kBlock);
      const std::size_t n = std::min<std::size_t>(kBlock - at, static_cast<std::size_t>(count - done));
      if (std::memcmp(in + done, Block().data() + at, n) != 0) ++bad_;
      done += static_cast<std::int64_t>(n);
    }
    pos_ += count;
    return count;
  }
  std::int64_t Seek(std::int64_t, rtl::TSeekOrigin) override { return pos_; }
  std::int64_t Written() const { return pos_; }
  std::int64_t Bad() const { return bad_; }

 private:
  std::int64_t pos_ = 0;
  std::int64_t bad_ = 0;
};

// Single-thread AES-256-CTR bytes per second from the openssl command line
// (its 16 KiB figure); 0 when it cannot be run.
double OpenSslCtrBytesPerSecond() {
  FILE* pipe = ::popen("openssl speed -evp aes-256-ctr -bytes 16384 -seconds 3 -mr 2>/dev/null", "r");
  if (pipe == nullptr) return 0;
  char line[512];
  double result = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "+F:<n>:AES-256-CTR:<bytes per second>"
    if (std::strncmp(line, "+F:", 3) == 0) {
      const char* last = std::strrchr(line, ':');
      if (last != nullptr) result = std::strtod(last + 1, nullptr);
    }
  }
  ::pclose(pipe);
  return result;
}

// The same socket I/O with nothing else: no file, no cipher, no protocol.
// On a machine whose loopback or memory is slow, this is the ceiling the
// channel cannot pass whatever the cipher does.
Clock::duration RawLoopback(std::int64_t size) {
  platform::net::TcpServer raw;
  raw.SetHandlers(nullptr, [size](platform::net::TcpConnection& c) {
    twp::testing::TCountingSink sink;
    c.ReadStream(sink, size);
    c.WriteLn("OK");
    c.ReadLn();
  });
  raw.Start();
  auto c = platform::net::TcpConnection::Connect("127.0.0.1", raw.LocalPort());
  TRepeatSource source;
  const auto t0 = Clock::now();
  c->WriteStream(source, size);
  const bool ok = c->ReadLn() == "OK";
  const auto elapsed = Clock::now() - t0;
  c->WriteLn("bye");
  raw.Stop();
  return ok ? elapsed : Clock::duration::max();
}

// The file's side alone: a new file written, then read back, on one thread
// in the channel's buffer size, as the channel's file thread does. On tmpfs
// every page costs a page-cache allocation (write) or lookup and copy (read),
// and one file takes one writer at a time, so these bound the channel too.
struct FileAloneTimes {
  Clock::duration write = Clock::duration::max();
  Clock::duration read = Clock::duration::max();
};

FileAloneTimes FileAlone(const std::string& file, std::int64_t size) {
  const std::size_t chunk = platform::net::TcpConnection::kBatchSize;
  std::vector<std::uint8_t> buffer(chunk);
  TRepeatSource source;
  FileAloneTimes times;
  {
    platform::win::TFileStream out(file, platform::win::fmCreate);
    const auto t0 = Clock::now();
    for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(chunk)) {
      const std::int64_t n = std::min<std::int64_t>(size - done, static_cast<std::int64_t>(chunk));
      source.ReadBuffer(buffer.data(), n);
      out.WriteBuffer(buffer.data(), n);
    }
    times.write = Clock::now() - t0;
  }
  {
    platform::win::TFileStream in(file, platform::win::fmOpenRead);
    const auto t0 = Clock::now();
    std::int64_t total = 0;
    for (std::int64_t n; (n = in.Read(buffer.data(), static_cast<std::int64_t>(chunk))) > 0;) total += n;
    times.read = Clock::now() - t0;
    // The last buffer read is checked: the file is the source's bytes.
    const std::int64_t last = (size - 1) / static_cast<std::int64_t>(chunk) * static_cast<std::int64_t>(chunk);
    bool ok = total == size;
    for (std::int64_t i = 0; ok && last + i < size; ++i) {
      ok = buffer[static_cast<std::size_t>(i)] == Block()[static_cast<std::size_t>((last + i) % kBlock)];
    }
    if (!ok) times.read = Clock::duration::max();
  }
  return times;
}

double MBs(std::int64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) << 20;
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string home = (base / "twp_tcpbench_XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 2;
  ::setenv("TIDEWELLPERCH_HOME", home.c_str(), 1);
  int rc = 0;
  {
    auto reg = TTWWideRegistry::Create32();
    reg->SetRootKey(platform::win::HKEY_LOCAL_MACHINE);
    if (!reg->OpenKey(kSettingsKeyPath, true)) return 2;
    reg->WriteString("LocalHash", PasswordHash(kPassword));
    TAppSrv_Module::SetSandboxFolder("");

    TConfigRTCSettings settings;
    settings.Port = 0;
    TAppSrv_Module server(settings, nullptr, std::make_shared<TAppSrvFunctions>());
    server.Start();
    rtc::nettest::TRtcLoopbackClient rpc(server.ListenPort(), true, true);
    rtc::TRtcFunctionInfo logon("logon");
    logon.setWideString("action", "LOGIN");
    logon.setWideString("username", "bench");
    logon.setWideString("password", kPassword);
    if (!rpc.Call(logon).asBoolean() || !server.FileChannelActive()) return 2;

    std::string file;
    if (!platform::win::NativeToWindowsName(home + "/big.bin", file)) return 2;
    twp::testing::TFileChannelClient client(server.FileChannelPort());
    if (!std::getenv("TWP_BENCH_CLEAR")) client.Start();

    TRepeatSource source;
    auto t0 = Clock::now();
    const auto up = client.Upload(true, rpc.SessionID(), file, source, size);
    const auto upload_time = Clock::now() - t0;
    TRepeatCheck stored;
    {
      platform::win::TFileStream in(file, platform::win::fmOpenRead);
      std::vector<std::uint8_t> buffer(kBlock);
      for (std::int64_t n; (n = in.Read(buffer.data(), kBlock)) > 0;) stored.Write(buffer.data(), n);
    }

    TRepeatCheck received;
    t0 = Clock::now();
    const auto down = client.Download(true, rpc.SessionID(), file, received);
    const auto download_time = Clock::now() - t0;

    if (up.last != "OK" || stored.Written() != size || stored.Bad() != 0) {
      std::fprintf(stderr, "upload wrong: %s, %lld bytes stored, %lld bad blocks\n", up.last.c_str(),
                   static_cast<long long>(stored.Written()), static_cast<long long>(stored.Bad()));
      rc = 1;
    }
    if (down.last != "OK" || received.Written() != size || received.Bad() != 0) {
      std::fprintf(stderr, "download wrong: %s, %lld bytes, %lld bad blocks\n", down.last.c_str(),
                   static_cast<long long>(received.Written()), static_cast<long long>(received.Bad()));
      rc = 1;
    }
    const double raw = MBs(size, RawLoopback(size));
    std::string alone_file;
    if (!platform::win::NativeToWindowsName(home + "/alone.bin", alone_file)) return 2;
    const FileAloneTimes alone = FileAlone(alone_file, size);
    const double file_write = MBs(size, alone.write);
    const double file_read = MBs(size, alone.read);
    if (alone.read == Clock::duration::max()) {
      std::fprintf(stderr, "file read alone wrong\n");
      rc = 1;
    }
    const double cipher = std::getenv("TWP_BENCH_NO_OPENSSL") ? 0 : OpenSslCtrBytesPerSecond() / 1e6;
    const double up_mbs = MBs(size, upload_time);
    const double down_mbs = MBs(size, download_time);
    std::printf("file size                       %lld MiB\n", static_cast<long long>(size >> 20));
    std::printf("upload after /START             %8.0f MB/s\n", up_mbs);
    std::printf("download after /START           %8.0f MB/s\n", down_mbs);
    std::printf("raw loopback stream, same I/O   %8.0f MB/s\n", raw);
    std::printf("file write alone, one thread    %8.0f MB/s\n", file_write);
    std::printf("file read alone, one thread     %8.0f MB/s\n", file_read);
    std::printf("openssl speed aes-256-ctr (1T)  %8.0f MB/s\n", cipher);
    // The channel beside the bare stream: how much of the ceiling it reaches.
    std::printf("upload / raw loopback           %8.0f %%\n", 100 * up_mbs / raw);
    std::printf("download / raw loopback         %8.0f %%\n", 100 * down_mbs / raw);
    std::printf("upload / file write alone       %8.0f %%\n", 100 * up_mbs / file_write);
    std::printf("download / file read alone      %8.0f %%\n", 100 * down_mbs / file_read);
    if (cipher > 0) {
      std::printf("upload / cipher                 %8.0f %%   (target >= 60 %%)\n", 100 * up_mbs / cipher);
      std::printf("download / cipher               %8.0f %%   (target >= 60 %%)\n", 100 * down_mbs / cipher);
    }
    server.Stop();
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return rc;
}
