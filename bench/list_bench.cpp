// Listing a folder of 100,000 files with the remote function's operation
// (TAppSrvFunctions::List), on one thread: entries per second for the answer
// alone and for the answer encoded as the server sends it, and the process's
// peak memory. Each run checks its answer (every file once, with its size);
// the last check lists again many times and fails when the memory left behind
// grows with the calls before.
//
// The files are left unchanged for a few seconds before the first listing, as
// a folder a client browses mostly is: a listing keeps what it read of the
// stored attributes of such files for the next one. "BM_ListFirst" is the
// first listing of a folder, which finds nothing kept (in a process that has
// listed before, as a running service has); "BM_List" the listings after it.
//
// Anchor, measured in the same iterations: the system calls a listing cannot
// do without (reading the folder, one statx and one attribute-name list per
// entry) and nothing else, as "floor entries/s"; "of floor" is the listing's
// rate over it. On a loaded machine both move together.
//
//   build/bench/list_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcMemoryBudget.h"
#include "server/AppServer_Module.h"
#include "server/FuncInterface.h"

namespace {

using namespace twp;
namespace rtc = twp::platform::rtc;

constexpr int kFiles = 100000;

// A folder of kFiles small files ("f<n>", n bytes long modulo 7), made once
// and removed at exit.
struct TBenchFolder {
  TBenchFolder() {
    path = (std::filesystem::temp_directory_path() / "twp_list_bench_XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = path + "/f" + std::to_string(i);
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) std::abort();
      const std::string content(static_cast<std::size_t>(i % 7), 'x');
      if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
      ::close(fd);
    }
    TAppSrv_Module::SetSandboxFolder("");
    windows_name = TAppSrv_Module::MakeFilename("C:" + path);
    // Settled: changed more than two seconds before any listing.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  }
  ~TBenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
  std::string windows_name;
};

TBenchFolder& Folder() {
  static TBenchFolder folder;
  return folder;
}

// Fails the run unless `answer` lists "." and ".." and every file once with its size.
void CheckListing(benchmark::State& state, const rtc::TRtcValue& answer) {
  const rtc::TRtcArray* entries = answer.asArray();
  if (entries == nullptr || entries->Count() != kFiles + 2) {
    state.SkipWithError("the listing does not hold every file");
    return;
  }
  std::vector<bool> seen(kFiles, false);
  for (int i = 0; i < entries->Count(); ++i) {
    const rtc::TRtcRecord* entry = entries->asRecord(i);
    const std::string name = entry->asWideString("name");
    if (name == "." || name == "..") continue;
    const int n = std::atoi(name.c_str() + 1);
    if (name[0] != 'f' || n < 0 || n >= kFiles || seen[n] || entry->asLargeInt("size") != n % 7) {
      state.SkipWithError(("wrong entry " + name).c_str());
      return;
    }
    seen[n] = true;
  }
}

// Resident memory now, in KiB.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long PeakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Seconds of processor time in the kernel and in the process itself so far.
void ProcessorSeconds(double& kernel, double& user) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  kernel = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  user = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

// The anchor: reads `folder` with one statx and one listxattrat per entry
// (the system calls the listing makes), builds nothing; answers the seconds
// taken. Fails the run unless it saw every file.
double SystemCallFloorSeconds(benchmark::State& state, const std::string& folder) {
  constexpr long kSysListxattrat = 465;
  const auto start = std::chrono::steady_clock::now();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) std::abort();
  int files = 0;
  char names[256];
  while (const dirent* d = ::readdir(dir)) {
    struct statx stx {};
    if (::statx(::dirfd(dir), d->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) continue;
    ::syscall(kSysListxattrat, ::dirfd(dir), d->d_name, AT_SYMLINK_NOFOLLOW, names, sizeof names);
    if (S_ISREG(stx.stx_mode)) ++files;
  }
  ::closedir(dir);
  const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
  if (files != kFiles) state.SkipWithError("the floor walk does not see every file");
  return taken.count();
}

void BM_List(benchmark::State& state) {
  TBenchFolder& folder = Folder();
  TAppSrvFunctions functions;
  rtc::TRtcAnswerMemory memory;  // no bound: the listing alone is measured
  double kernel = 0;
  double user = 0;
  double floor_seconds = 0;
  double list_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    floor_seconds += SystemCallFloorSeconds(state, folder.path);
    state.ResumeTiming();
    rtc::TRtcValue answer;
    double kernel_before = 0;
    double user_before = 0;
    ProcessorSeconds(kernel_before, user_before);
    const auto start = std::chrono::steady_clock::now();
    functions.List(folder.windows_name, 0, memory, answer);
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    list_seconds += taken.count();
    double kernel_after = 0;
    double user_after = 0;
    ProcessorSeconds(kernel_after, user_after);
    kernel += kernel_after - kernel_before;
    user += user_after - user_before;
    CheckListing(state, answer);
    state.ResumeTiming();
  }
  // How the time splits between the system calls and our own code.
  state.counters["kernel share"] = kernel / (kernel + user);
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
  const double floor_rate = static_cast<double>(kFiles) * static_cast<double>(state.iterations()) / floor_seconds;
  state.counters["floor entries/s"] = floor_rate;
  // The floor's seconds over the listing's: the listing's rate as a share of the floor's.
  state.counters["of floor"] = floor_seconds / list_seconds;
  state.counters["peak MiB"] = static_cast<double>(PeakKiB()) / 1024.0;
}
// The first listing of a folder just made (and settled), after a listing of
// another folder of the same size.
void BM_ListFirst(benchmark::State& state) {
  TAppSrvFunctions functions;
  rtc::TRtcAnswerMemory memory;  // no bound: the listing alone is measured
  {
    rtc::TRtcValue warm_up;
    functions.List(Folder().windows_name, 0, memory, warm_up);
  }
  TBenchFolder fresh;
  for (auto _ : state) {
    state.PauseTiming();
    const double floor_seconds = SystemCallFloorSeconds(state, fresh.path);
    rtc::TRtcValue answer;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    functions.List(fresh.windows_name, 0, memory, answer);
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    CheckListing(state, answer);
    state.counters["entries/s"] = static_cast<double>(kFiles) / taken.count();
    state.counters["floor entries/s"] = static_cast<double>(kFiles) / floor_seconds;
    state.counters["of floor"] = floor_seconds / taken.count();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ListFirst)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListEncoded(benchmark::State& state) {
  TBenchFolder& folder = Folder();
  TAppSrvFunctions functions;
  rtc::TRtcAnswerMemory memory;  // no bound: the listing alone is measured
  std::size_t bytes = 0;
  for (auto _ : state) {
    rtc::TRtcValue answer;
    functions.List(folder.windows_name, 0, memory, answer);
    state.PauseTiming();
    CheckListing(state, answer);
    state.ResumeTiming();
    // As the server writes an answer: sized first, written once.
    std::string code;
    rtc::RtcMoveCode(code, answer, 64, {});
    bytes = code.size();
    benchmark::DoNotOptimize(code.data());
  }
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
  state.counters["answer MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak MiB"] = static_cast<double>(PeakKiB()) / 1024.0;
}
BENCHMARK(BM_ListEncoded)->Unit(benchmark::kMillisecond)->UseRealTime();

// Memory left behind after a listing must not grow with the listings before:
// the resident size after 20 more listings stays within 16 MiB of the size
// after the first few.
void BM_MemoryAfterRepeatedListings(benchmark::State& state) {
  TBenchFolder& folder = Folder();
  TAppSrvFunctions functions;
  rtc::TRtcAnswerMemory memory;  // no bound: the listing alone is measured
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      rtc::TRtcValue answer;
      functions.List(folder.windows_name, 0, memory, answer);
    }
    const long settled = ResidentKiB();
    for (int i = 0; i < 20; ++i) {
      rtc::TRtcValue answer;
      functions.List(folder.windows_name, 0, memory, answer);
    }
    const long after = ResidentKiB();
    state.counters["resident MiB"] = static_cast<double>(after) / 1024.0;
    state.counters["growth MiB"] = static_cast<double>(after - settled) / 1024.0;
    if (after - settled > 16 * 1024) state.SkipWithError("memory grows with earlier listings");
  }
}
BENCHMARK(BM_MemoryAfterRepeatedListings)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Memory set up as the service program sets it: the answer of one listing
  // is freed and the next one reuses its pages instead of faulting in fresh ones.
  rtc::RtcReuseLargeBuffers();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
