// Delta engine throughput beside librsync's rdiff, on a 1 GiB file with 1% of
// its 8 KiB blocks changed: signature, delta and rebuild (rdiff: signature,
// delta, patch) of the same files in the same run, each phase in a child
// process so that its peak memory is its own.
//
// Usage: delta_bench [work folder] [size in MiB] [runs]
// Each phase runs `runs` times (default 3), ours and rdiff's in turn, and the
// best wall time of each is shown with its CPU time and peak memory.
// The files are generated in the work folder (default: "delta_bench_data"
// beside the program, inside the build folder) and removed at the end. Inputs
// are read once before each timed phase, so both sides start from the page
// cache; DELTA_BENCH_VERBOSE=1 prints each run's times and page faults.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "delta/DeltaDiff.h"
#include "delta/DeltaHashing.h"
#include "delta/DeltaPatch.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace {

namespace rtl = twp::platform::rtl;
namespace fs = std::filesystem;

// A plain POSIX file as a TStream (the benchmark needs no Windows names).
class PosixFile : public rtl::TStream {
 public:
  PosixFile(const std::string& path, bool create)
      : fd_(::open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY, 0644)) {
    if (fd_ < 0) throw rtl::EFOpenError("Cannot open file \"" + path + "\"");
  }
  ~PosixFile() override { ::close(fd_); }
  std::int64_t Read(void* buffer, std::int64_t count) override {
    const ssize_t n = ::read(fd_, buffer, static_cast<std::size_t>(count));
    return n < 0 ? 0 : n;
  }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    const ssize_t n = ::write(fd_, buffer, static_cast<std::size_t>(count));
    return n < 0 ? 0 : n;
  }
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override {
    const int whence = origin == rtl::TSeekOrigin::soBeginning ? SEEK_SET
                       : origin == rtl::TSeekOrigin::soCurrent ? SEEK_CUR
                                                                : SEEK_END;
    return ::lseek(fd_, offset, whence);
  }
  std::int64_t Size() override {
    struct stat st {};
    ::fstat(fd_, &st);
    return st.st_size;
  }

 private:
  int fd_;
};

struct Phase {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system
  long peak_kib = 0;
  bool ok = false;
};

// The better of two runs of a phase (the machine is shared: noise only slows).
Phase Best(const Phase& a, const Phase& b) {
  if (a.seconds == 0) return b;
  Phase r = a.seconds <= b.seconds ? a : b;
  r.peak_kib = std::max(a.peak_kib, b.peak_kib);
  r.cpu_seconds = std::min(a.cpu_seconds, b.cpu_seconds);
  r.ok = a.ok && b.ok;
  return r;
}

// Runs `work` in a child process; answers its wall time and peak resident memory.
// Dirty pages of earlier phases are written out first, so that no phase pays
// for another's writes.
Phase InChild(const std::function<bool()>& work) {
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Phase p;
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  p.peak_kib = usage.ru_maxrss;
  if (std::getenv("DELTA_BENCH_VERBOSE")) {
    std::printf("  %.2f s: user %ld.%06ld s, system %ld.%06ld s, faults %ld/%ld\n", p.seconds, usage.ru_utime.tv_sec,
                usage.ru_utime.tv_usec, usage.ru_stime.tv_sec, usage.ru_stime.tv_usec, usage.ru_minflt, usage.ru_majflt);
  }
  p.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  p.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return p;
}

Phase Command(const std::vector<std::string>& args) {
  return InChild([&] {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    return false;
  });
}

void Generate(const std::string& old_path, const std::string& new_path, std::int64_t size) {
  constexpr std::size_t kBlock = 8192;
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
  PosixFile old_file(old_path, true), new_file(new_path, true);
  std::bernoulli_distribution changed(0.01);
  for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(chunk.size() * 8)) {
    for (auto& w : chunk) w = rng();
    const auto bytes = static_cast<std::int64_t>(chunk.size() * 8);
    old_file.WriteBuffer(chunk.data(), bytes);
    auto* p = reinterpret_cast<std::uint8_t*>(chunk.data());
    for (std::size_t b = 0; b < chunk.size() * 8; b += kBlock) {
      if (changed(rng)) {
        for (std::size_t i = 0; i < kBlock; i += 8) {
          const std::uint64_t w = rng();
          std::memcpy(p + b + i, &w, 8);
        }
      }
    }
    new_file.WriteBuffer(chunk.data(), bytes);
  }
}

// Reads a file once so that the timed phases start from the page cache.
void Warm(const std::string& path) {
  PosixFile f(path, false);
  std::vector<char> buffer(1 << 20);
  while (f.Read(buffer.data(), 1 << 20) > 0) {
  }
}

bool SameFiles(const std::string& a, const std::string& b) {
  PosixFile fa(a, false), fb(b, false);
  if (fa.Size() != fb.Size()) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    const auto na = fa.Read(ba.data(), 1 << 20), nb = fb.Read(bb.data(), 1 << 20);
    if (na != nb) return false;
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

void Row(const char* what, std::int64_t bytes, const Phase& ours, const Phase& theirs, double target) {
  const double mb = static_cast<double>(bytes) / 1e6;
  const double our_rate = mb / ours.seconds, their_rate = mb / theirs.seconds;
  std::printf("%-10s %9.0f MB/s %9.0f MB/s %7.2fx (target %.1fx)  %7.2f s %7.2f s  %7.1f MiB %7.1f MiB %s\n",
              what, our_rate, their_rate, our_rate / their_rate, target, ours.cpu_seconds, theirs.cpu_seconds,
              ours.peak_kib / 1024.0, theirs.peak_kib / 1024.0, ours.ok && theirs.ok ? "" : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::absolute(argv[0]).parent_path() / "delta_bench_data";
  const std::int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) << 20;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  fs::create_directories(dir);
  const std::string old_path = dir / "old.bin", new_path = dir / "new.bin", hash_path = dir / "old.poch",
                    patch_path = dir / "new.poc", out_path = dir / "rebuilt.bin", sig_path = dir / "old.sig",
                    delta_path = dir / "new.delta", rout_path = dir / "rdiff_rebuilt.bin";
  for (const auto& p : {sig_path, delta_path, rout_path}) fs::remove(p);
  std::printf("generating %lld MiB in %s ...\n", static_cast<long long>(size >> 20), dir.c_str());
  Generate(old_path, new_path, size);

  // Ours: what the service's jobs do (CRC-128, zlib header, blocks stored raw).
  const auto our_sig_run = [&] { return InChild([&] {
    PosixFile source(old_path, false), hash(hash_path, true);
    twp::TDeltaHashing worker(twp::EBD_CRC128, true, twp::ECL_None, &source, &hash);
    if (!worker.Prepare()) return false;
    std::int64_t saved = 0;
    std::int32_t n;
    while ((n = worker.ProduceHashValues(saved)) > 0) {
    }
    return n == 0;
  }); };
  const auto our_delta_run = [&] { return InChild([&] {
    PosixFile modified(new_path, false), hash(hash_path, false), patch(patch_path, true);
    twp::TDeltaDiff worker(false, twp::ECL_None, &modified, &hash, &patch, nullptr, twp::EBD_CRC128);
    if (!worker.Prepare()) return false;
    std::int64_t comp = 0, saved, a, b;
    std::int32_t n;
    while ((n = worker.CreatePatchFile(0, comp, saved, a, b)) > 0) {
    }
    return n == 0;
  }); };
  const auto our_rebuild_run = [&] { return InChild([&] {
    PosixFile original(old_path, false), patch(patch_path, false), output(out_path, true);
    twp::TDeltaPatch worker(&original, &patch, &output, 0);
    if (!worker.Prepare()) return false;
    std::int32_t n;
    while ((n = worker.PatchFile()) > 0) {
    }
    return n == 0;
  }); };
  // rdiff refuses to overwrite its outputs.
  const auto rdiff = [](std::vector<std::string> args, const std::string& output) {
    fs::remove(output);
    return Command(args);
  };
  // Both sides write into fresh files (removing a large old file is not timed).
  Phase our_sig, our_delta, our_rebuild, rdiff_sig, rdiff_delta, rdiff_patch;
  // Every phase starts with its inputs in the page cache.
  for (int run = 0; run < runs; ++run) {
    Warm(old_path);
    fs::remove(hash_path);
    our_sig = Best(our_sig, our_sig_run());
    Warm(old_path);
    rdiff_sig = Best(rdiff_sig, rdiff({"rdiff", "-b", "8192", "signature", old_path, sig_path}, sig_path));
  }
  for (int run = 0; run < runs; ++run) {
    Warm(new_path);
    fs::remove(patch_path);
    our_delta = Best(our_delta, our_delta_run());
    Warm(new_path);
    rdiff_delta = Best(rdiff_delta, rdiff({"rdiff", "delta", sig_path, new_path, delta_path}, delta_path));
  }
  for (int run = 0; run < runs; ++run) {
    Warm(old_path);
    fs::remove(out_path);
    our_rebuild = Best(our_rebuild, our_rebuild_run());
    Warm(old_path);
    rdiff_patch = Best(rdiff_patch, rdiff({"rdiff", "patch", old_path, delta_path, rout_path}, rout_path));
  }
  const bool ours_same = SameFiles(out_path, new_path);
  const bool rdiff_same = SameFiles(rout_path, new_path);

  const auto file_size = [](const std::string& p) { return static_cast<double>(fs::file_size(p)) / 1048576.0; };
  std::printf("\n%-10s %14s %14s %9s              %9s %9s  %11s %11s\n", "phase", "ours", "rdiff", "ratio",
              "ours cpu", "rdiff cpu", "ours peak", "rdiff peak");
  Row("signature", size, our_sig, rdiff_sig, 1.0);
  Row("delta", size, our_delta, rdiff_delta, 2.0);
  Row("rebuild", size, our_rebuild, rdiff_patch, 1.0);
  const double blocks = static_cast<double>(size) / 8192;
  std::printf("\nhash file %.1f MiB, patch %.1f MiB (rdiff: signature %.1f MiB, delta %.1f MiB)\n",
              file_size(hash_path), file_size(patch_path), file_size(sig_path), file_size(delta_path));
  std::printf("signature map in memory: about %.1f MiB (%.0f blocks)\n", blocks * 32 / 1048576.0, blocks);
  std::printf("rebuilt files identical to the new file: ours %s, rdiff %s\n", ours_same ? "yes" : "NO",
              rdiff_same ? "yes" : "NO");
  for (const auto& p : {old_path, new_path, hash_path, patch_path, out_path, sig_path, delta_path, rout_path}) {
    fs::remove(p);
  }
  return ours_same && rdiff_same ? 0 : 1;
}
