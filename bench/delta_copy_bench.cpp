// Delta copy of a large file with 1% of it changed, end to end over loopback,
// beside a full upload of the same file (the anchor). The service's copy is
// the old version; the client sends the new one:
//   delta: requestdeltahash, querydelta until done, download of the hash
//          file, the client's patch built with the delta engine, uploadpart
//          of the patch, uploadfinish (the service applies it), querydelta
//          until done, rename of the rebuilt file over the old one;
//   full:  uploadstart, uploadpart of every part, uploadfinish.
// Both results are checked against the new version's MD5: a wrong result
// fails the run. Printed: bytes moved each way, seconds, and the ratios.
//
//   build/bench/delta_copy_bench [size in MiB, default 1024] [part size in MiB, default 16]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "delta/DeltaDiff.h"
#include "foundation/HashingAlg.h"
#include "foundation/WideRegistry.h"
#include "platform/rtc/RtcLoopbackClient_test.h"
#include "platform/rtl/Classes.h"
#include "platform/win/FileStream.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinReg.h"
#include "server/AppServer_Module.h"
#include "server/DeltaManager.h"
#include "server/FuncInterface.h"
#include "server/ServiceSettings.h"

namespace {

using namespace twp;
namespace fs = std::filesystem;
namespace rtc = twp::platform::rtc;
namespace rtl = twp::platform::rtl;
namespace win = twp::platform::win;
using Clock = std::chrono::steady_clock;

// The settings store this password's hash and the client logs on with its plain text, so both
// sides must use this one constant.
constexpr char kPassword[] = "bench";

using bench::Fail;

// The old version: bytes that do not compress. The new version: the same
// with 1% changed, one run of 1% of every MiB (changed in place, so that the
// parts of the file around each change still match).
void MakeVersions(const std::string& old_path, const std::string& new_path, std::int64_t size) {
  std::ofstream old_out(old_path, std::ios::binary);
  std::ofstream new_out(new_path, std::ios::binary);
  constexpr std::int64_t kChunk = 1024 * 1024;
  std::vector<std::uint64_t> block(kChunk / 8);
  // The fixed seed gives the same two files on each run with the same size, so the bytes moved can
  // be compared between runs.
  std::uint64_t state = bench::kIncompressibleSeed;
  for (std::int64_t done = 0; done < size; done += kChunk) {
    bench::FillIncompressible(block, state);
    // Only a size that is not a whole number of MiB gives a shorter last chunk; main passes whole
    // MiB.
    const auto n = std::min<std::int64_t>(size - done, kChunk);
    auto* bytes = reinterpret_cast<char*>(block.data());
    old_out.write(bytes, n);
    // The start of the changed run moves from chunk to chunk: chunk 0 starts at 0, chunk 1 at
    // 7919, and chunk 132 wraps, 1045308 % 1038091 = 7217. The modulus leaves room for the 10485
    // changed bytes, so a run never crosses into the next chunk.
    const std::int64_t at = (done / kChunk * 7919) % (kChunk - kChunk / 100);
    // Inverting guarantees that each byte in the run differs, which a fresh random byte would not.
    // It must follow the write of the old version, since both versions share this buffer. The
    // generator's state is kept apart, so the next chunk is unaffected.
    for (std::int64_t i = at; i < at + kChunk / 100 && i < n; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    new_out.write(bytes, n);
  }
  if (!old_out || !new_out) Fail("cannot write the versions");
}

// Wall time of `work` on a steady clock. Calls may nest: main times the hash and patch steps
// inside the whole delta copy, so their seconds are part of its total.
double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sets up the home folder and the logon password. main calls it before the server is built and
// before the first client logs on.
void PrepareSettings(const std::string& home) {
  ::setenv("TIDEWELLPERCH_HOME", home.c_str(), 1);
  auto reg = TTWWideRegistry::Create32();
  reg->SetRootKey(win::HKEY_LOCAL_MACHINE);
  if (!reg->OpenKey(kSettingsKeyPath, true)) Fail("settings key cannot be opened");
  reg->WriteString("LocalHash", PasswordHash(kPassword));
  TAppSrv_Module::SetSandboxFolder("");
}

// One logged-on client with its own byte counters. main makes one for each way of copying, so the
// two totals stay apart.
class TClient {
 public:
  // Logs on at once, so a constructed client is ready for the other calls; a refused logon ends
  // the run.
  explicit TClient(std::uint16_t port) : client_(port, true, true) {
    rtc::TRtcFunctionInfo logon("logon");
    logon.setWideString("action", "LOGIN");
    logon.setWideString("password", kPassword);
    if (!client_.Call(logon).asBoolean()) Fail("logon failed");
  }
  rtc::TRtcValue Call(const rtc::TRtcFunctionInfo& call) { return client_.Call(call); }

  // Polls querydelta until the job is done; fails the run otherwise.
  rtc::TRtcValue AwaitJob(const std::string& name) {
    // There is no time limit: the loop lasts as long as the state stays below EDS_Aborted and is
    // not EDS_Done. The pause between polls can add about 5 ms to the measured time of each job.
    for (;;) {
      rtc::TRtcFunctionInfo call("querydelta");
      call.setWideString("filename", name);
      rtc::TRtcValue answer = Call(call);
      const rtc::TRtcRecord* rec = answer.asRecord();
      if (rec == nullptr) Fail("querydelta failed");
      const int state = rec->asInteger("state");
      if (state == EDS_Done) return answer;
      // Relies on the order of the state values: those from EDS_Aborted up count as failures, so
      // EDS_Done has to be tested first.
      if (state >= EDS_Aborted) Fail("the delta job ended with " + rec->asText("error"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Downloads a whole file in parts into `native`.
  void Download(const std::string& name, const std::string& native, std::int64_t part_size) {
    std::ofstream out(native, std::ios::binary);
    // Parts are counted from 1, not 0, and asked for in order, so appending each one rebuilds the
    // file.
    for (std::int64_t part = 1;; ++part) {
      rtc::TRtcFunctionInfo call("download");
      call.setWideString("filename", name);
      call.setLargeInt("part", part);
      call.setLargeInt("size", part_size);
      const rtc::TRtcValue answer = Call(call);
      const rtc::TRtcRecord* rec = answer.asRecord();
      if (rec == nullptr) Fail("download failed");
      // The view does not own its bytes; `answer` has to stay alive until they are written.
      const std::string_view data = rec->asByteView("data");
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      received += static_cast<std::int64_t>(data.size());
      if (rec->asLargeInt("remaining") <= 0) break;
    }
  }
  // uploadstart (with the delta method), every part of `native`, uploadfinish.
  void Upload(const std::string& name, const std::string& native, EDeltaMethod method, std::int64_t part_size) {
    rtc::TRtcFunctionInfo start("uploadstart");
    start.setWideString("filename", name);
    start.setInteger("deltamethod", method);
    if (!Call(start).isNull()) Fail("uploadstart failed");
    std::ifstream in(native, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(part_size), '\0');
    for (std::int64_t pos = 0;; pos += part_size) {
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // The last read may be short, and the one after it yields 0 and ends the loop. A 40 MiB file
      // in 16 MiB parts gives positions 0, 16 and 32 MiB, the last with 8 MiB. An empty file sends
      // no part at all.
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      rtc::TRtcFunctionInfo call("uploadpart");
      call.setWideString("filename", name);
      call.setLargeInt("pos", pos);
      call.setByteArray("data", bytes.substr(0, n));
      if (!Call(call).isNull()) Fail("uploadpart failed");
      sent += static_cast<std::int64_t>(n);
    }
    rtc::TRtcFunctionInfo finish("uploadfinish");
    // Exactly one of the two names is filled: a plain upload finishes under `filename`, a delta
    // upload under `safefilename`.
    finish.setWideString("safefilename", method == EDM_None ? "" : name);
    finish.setWideString("filename", method == EDM_None ? name : "");
    finish.setLargeInt("attrs", -1);
    const rtc::TRtcValue details = Call(finish);
    // Unlike uploadstart and uploadpart, where a null answer means success, this call must answer
    // a record, and its error count must be 0.
    if (details.asRecord() == nullptr || details.asRecord()->asInteger("errors") != 0) Fail("uploadfinish failed");
  }

  // Both counters hold file data only; requests, polls and protocol overhead are left out.
  std::int64_t sent = 0;
  std::int64_t received = 0;

 private:
  rtc::nettest::TRtcLoopbackClient client_;
};

// The client's patch of its new version against the service's hash file.
void BuildPatch(const std::string& new_native, const std::string& hash_native, const std::string& patch_native) {
  // The hash file must be fully downloaded before this point. The streams are declared before the
  // worker that holds pointers to them, so they outlive it.
  win::TFileStream modified(bench::WindowsNameOf(new_native), win::fmOpenRead | win::fmShareDenyWrite);
  win::TFileStream hash(bench::WindowsNameOf(hash_native), win::fmOpenRead | win::fmShareDenyWrite);
  win::TFileStream patch(bench::WindowsNameOf(patch_native), win::fmCreate);
  TDeltaDiff worker(true, ECL_Fastest, &modified, &hash, &patch, nullptr, EBD_CRC128);
  if (!worker.Prepare()) Fail("the patch cannot be prepared: " + worker.LastErrMsg());
  std::int64_t comp = 0, saved = 0, a = 0, b = 0;
  for (;;) {
    // A positive result means there is more to do, 0 that the patch is complete, and a negative
    // one an error. The counters are required by the call but not used here.
    const std::int32_t n = worker.CreatePatchFile(0, comp, saved, a, b);
    if (n == 0) break;
    if (n < 0) Fail("the patch cannot be written: " + worker.LastErrMsg());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t mib = 1024 * 1024;
  const std::int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) * mib;
  const std::int64_t part_size = (argc > 2 ? std::atoll(argv[2]) : 16) * mib;
  // Text that is not a number reads as 0 and is refused here too. The upper bound applies to
  // uploads as well, since both directions use the same part size.
  if (size <= 0 || part_size <= 0 || part_size > kDefaultMaxDownloadPartSize) Fail("bad arguments");

  bench::TBenchFolder folder("twp_delta_bench");
  const std::string service = folder.path + "/service";
  const std::string client = folder.path + "/client";
  fs::create_directories(service);
  fs::create_directories(client);
  fs::create_directories(folder.path + "/home");
  PrepareSettings(folder.path + "/home");

  const std::string target = service + "/file.bin";
  const std::string new_version = client + "/file.bin";
  MakeVersions(target, new_version, size);
  const std::string expected = bench::FileMD5(new_version);
  const std::string win_target = bench::WindowsNameOf(target);

  // Installed before the server starts and cleared only after it stops, so requests never run
  // without a delta manager.
  SetDeltaJobs(std::make_shared<TDeltaManager>());
  TConfigRTCSettings settings;
  // Port 0 lets the system pick a free port; the clients ask for the real one after Start.
  settings.Port = 0;
  settings.Threads = 16;
  TAppSrv_Module server(settings, nullptr, std::make_shared<TAppSrvFunctions>());
  server.Start();

  TClient delta(server.ListenPort());
  const std::string hash_native = client + "/file.poch";
  const std::string patch_native = client + "/file.poc";
  double hash_seconds = 0, patch_seconds = 0;
  const double delta_seconds = Seconds([&] {
    hash_seconds = Seconds([&] {
      rtc::TRtcFunctionInfo request("requestdeltahash");
      request.setWideString("filename", win_target);
      if (!delta.Call(request).isNull()) Fail("requestdeltahash failed");
      // The answer is a temporary that lives to the end of this statement, so the text is copied
      // into a string at once.
      const std::string output = delta.AwaitJob(win_target).asRecord()->asText("outputfile");
      delta.Download(output, hash_native, part_size);
      rtc::TRtcFunctionInfo finish("downloaddeltafinish");
      finish.setWideString("filename", output);
      if (!delta.Call(finish).isNull()) Fail("downloaddeltafinish failed");
    });
    patch_seconds = Seconds([&] { BuildPatch(new_version, hash_native, patch_native); });
    // The patch is uploaded under the target's own name, and the same name is then polled for the
    // rebuild job.
    delta.Upload(win_target, patch_native, EDM_DoPatch, part_size);
    const std::string rebuilt = delta.AwaitJob(win_target).asRecord()->asText("outputfile");
    rtc::TRtcFunctionInfo rename("rename");
    rename.setWideString("oldfilename", rebuilt);
    rename.setWideString("newfilename", win_target);
    if (!delta.Call(rename).isNull()) Fail("rename failed");
  });
  if (bench::FileMD5(target) != expected) Fail("delta copy: the service's file differs from the new version");

  // Logging on happens outside the timed part, as it did for the delta client.
  TClient full(server.ListenPort());
  const std::string full_target = service + "/full.bin";
  const double full_seconds = Seconds([&] { full.Upload(bench::WindowsNameOf(full_target), new_version, EDM_None, part_size); });
  if (bench::FileMD5(full_target) != expected) Fail("full upload: the service's file differs from the new version");
  server.Stop();
  SetDeltaJobs(nullptr);

  // Decimal megabytes, while the sizes above are in MiB: a 1024 MiB file shows as 1073.7 MB.
  const auto mb = [](std::int64_t bytes) { return static_cast<double>(bytes) / 1e6; };
  std::printf("%lld MiB file, 1%% changed, parts of %lld MiB\n", static_cast<long long>(size / mib),
              static_cast<long long>(part_size / mib));
  std::printf("  full upload (anchor)   sent %10.1f MB   received %8.1f MB   %7.2f s\n", mb(full.sent),
              mb(full.received), full_seconds);
  std::printf("  delta copy             sent %10.1f MB   received %8.1f MB   %7.2f s"
              "  (hash file %.2f s, client's patch %.2f s)\n",
              mb(delta.sent), mb(delta.received), delta_seconds, hash_seconds, patch_seconds);
  // The delta side counts both directions because the hash file comes down before the patch goes
  // up; a full upload receives no file data. Values below 1 favour the delta copy.
  std::printf("  ratio delta / full     bytes %.4f   time %.2f\n",
              static_cast<double>(delta.sent + delta.received) / static_cast<double>(full.sent),
              delta_seconds / full_seconds);
  return 0;
}
