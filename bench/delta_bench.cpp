// Delta engine beside librsync's rdiff: signature, delta and rebuild (rdiff:
// signature, delta, patch) of the same files in the same run, for each of the
// engine's strong checksums (CRC-128, MD5, MD4) and for rdiff's default
// signature hash (BLAKE2) and its `-H md4`, on three generated inputs:
//   scattered   1% of the 8 KiB blocks changed, block-aligned
//   insertions  one byte inserted every 10 MiB
//   zero-runs   an 8 MiB run of zeros in every 64 MiB of both files, 1% of the
//               blocks changed and one byte inserted every 100 MiB
// Each phase runs in a child process, so its peak memory (ru_maxrss) and the
// bytes it read (rchar; "read/in" is that over the size of the file the step
// reads through, so 1.00 means each file read once) are its own. Every rebuilt
// file is compared with the new file; a difference fails the run.
//
// Usage: delta_bench [work folder] [size in MiB] [runs] [input name]
// Each phase runs `runs` times (default 3), ours and rdiff's in turn, and the
// best wall time is kept (the machine may be shared: noise only slows). The
// files are generated in the work folder (default "delta_bench_data" beside the
// program) one input at a time and removed at the end. Inputs are read once
// before each timed phase, so both sides start from the page cache.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
  long long read_bytes = -1;  // read by the phase's own process (ours only)
  bool ok = false;
};

// The better of two runs of a phase.
Phase Best(const Phase& a, const Phase& b) {
  if (a.seconds == 0) return b;
  Phase r = a.seconds <= b.seconds ? a : b;
  r.peak_kib = std::max(a.peak_kib, b.peak_kib);
  r.cpu_seconds = std::min(a.cpu_seconds, b.cpu_seconds);
  r.ok = a.ok && b.ok;
  return r;
}

// Bytes this process has read through system calls so far.
long long ReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// Runs `work` in a child process; answers its wall time, CPU time, peak
// resident memory and (for work of our own) the bytes it read. Dirty pages of
// earlier phases are written out first, so no phase pays for another's writes.
Phase InChild(const std::function<bool()>& work) {
  ::sync();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const long long before = ReadSoFar();
    const bool ok = work();
    const long long read = ReadSoFar() - before;
    if (::write(pipe_fds[1], &read, sizeof read) != sizeof read) ::_exit(2);
    ::_exit(ok ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Phase p;
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long read = -1;
  if (::read(pipe_fds[0], &read, sizeof read) == sizeof read) p.read_bytes = read;
  ::close(pipe_fds[0]);
  p.peak_kib = usage.ru_maxrss;
  p.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  p.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return p;
}

// rdiff in a child process (rdiff refuses to overwrite its output).
Phase Rdiff(std::vector<std::string> args, const std::string& output) {
  fs::remove(output);
  args.insert(args.begin(), "rdiff");
  return InChild([&] {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    return false;
  });
}

// ---- inputs ------------------------------------------------------------------

struct InputShape {
  const char* name;
  double changed_blocks;           // share of 8 KiB blocks rewritten in the new file
  std::int64_t insert_every;       // one byte inserted in the new file this often (0: never)
  std::int64_t zero_run_every;     // a zero run starts this often in both files (0: none)
  std::int64_t zero_run_length;
};

constexpr std::int64_t kMiB = 1 << 20;
const InputShape kInputs[] = {
    {"scattered", 0.01, 0, 0, 0},
    {"insertions", 0.0, 10 * kMiB, 0, 0},
    {"zero-runs", 0.01, 100 * kMiB, 64 * kMiB, 8 * kMiB},
};

// Writes the old and the new file of `shape`, 1 MiB at a time.
void Generate(const InputShape& shape, const std::string& old_path, const std::string& new_path, std::int64_t size) {
  constexpr std::size_t kBlock = 8192;
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> words(kMiB / 8);
  auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
  PosixFile old_file(old_path, true), new_file(new_path, true);
  std::bernoulli_distribution changed(shape.changed_blocks);
  std::int64_t next_insert = shape.insert_every > 0 ? shape.insert_every / 2 : size + 1;
  for (std::int64_t done = 0; done < size; done += kMiB) {
    const bool zeros = shape.zero_run_every > 0 && done % shape.zero_run_every >= shape.zero_run_every / 2 &&
                       done % shape.zero_run_every < shape.zero_run_every / 2 + shape.zero_run_length;
    if (zeros) {
      std::fill(words.begin(), words.end(), 0);
    } else {
      for (auto& w : words) w = rng();
    }
    old_file.WriteBuffer(bytes, kMiB);
    for (std::size_t b = 0; b < kMiB; b += kBlock) {
      if (changed(rng)) {
        for (std::size_t i = 0; i < kBlock; i += 8) {
          const std::uint64_t w = rng();
          std::memcpy(bytes + b + i, &w, 8);
        }
      }
    }
    std::int64_t at = 0;
    while (next_insert < done + kMiB) {
      const std::int64_t cut = next_insert - done;
      new_file.WriteBuffer(bytes + at, cut - at);
      const std::uint8_t extra = static_cast<std::uint8_t>(rng());
      new_file.WriteBuffer(&extra, 1);
      at = cut;
      next_insert += shape.insert_every;
    }
    new_file.WriteBuffer(bytes + at, kMiB - at);
  }
}

// Reads a file once so that the timed phases start from the page cache.
void Warm(const std::string& path) {
  PosixFile f(path, false);
  std::vector<char> buffer(kMiB);
  while (f.Read(buffer.data(), kMiB) > 0) {
  }
}

bool SameFiles(const std::string& a, const std::string& b) {
  PosixFile fa(a, false), fb(b, false);
  if (fa.Size() != fb.Size()) return false;
  std::vector<char> ba(kMiB), bb(kMiB);
  for (;;) {
    const auto na = fa.Read(ba.data(), kMiB), nb = fb.Read(bb.data(), kMiB);
    if (na != nb) return false;
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

// ---- the engine's steps, as the service's jobs run them -------------------------

bool OurSignature(twp::TBDHashing method, const std::string& old_path, const std::string& hash_path) {
  PosixFile source(old_path, false), hash(hash_path, true);
  twp::TDeltaHashing worker(method, true, twp::ECL_None, &source, &hash);
  if (!worker.Prepare()) return false;
  std::int64_t saved = 0;
  std::int32_t n;
  while ((n = worker.ProduceHashValues(saved)) > 0) {
  }
  return n == 0;
}

bool OurDelta(const std::string& new_path, const std::string& hash_path, const std::string& patch_path,
              bool compress = false) {
  PosixFile modified(new_path, false), hash(hash_path, false), patch(patch_path, true);
  twp::TDeltaDiff worker(compress, compress ? twp::ECL_Default : twp::ECL_None, &modified, &hash, &patch, nullptr,
                         twp::EBD_CRC128);
  if (!worker.Prepare()) return false;
  std::int64_t comp = 0, saved, a, b;
  std::int32_t n;
  while ((n = worker.CreatePatchFile(0, comp, saved, a, b)) > 0) {
  }
  return n == 0;
}

bool OurRebuild(const std::string& old_path, const std::string& patch_path, const std::string& out_path) {
  PosixFile original(old_path, false), patch(patch_path, false), output(out_path, true);
  twp::TDeltaPatch worker(&original, &patch, &output, 0);
  if (!worker.Prepare()) return false;
  std::int32_t n;
  while ((n = worker.PatchFile()) > 0) {
  }
  return n == 0;
}

// ---- one input -------------------------------------------------------------------

struct Steps {
  Phase signature, delta, rebuild;
  std::uintmax_t patch_size = 0;
  bool same = false;
};

struct OurMethod {
  const char* name;
  double target;  // wanted speed ratio over rdiff for signature and delta
  twp::TBDHashing method;
};
struct RdiffHash {
  const char* name;
  const char* hash;  // rdiff's -H
};

const OurMethod kOurs[] = {{"CRC-128", 2.0, twp::EBD_CRC128}, {"MD5", 1.5, twp::EBD_MD5}, {"MD4", 1.5, twp::EBD_MD4}};
const RdiffHash kRdiff[] = {{"rdiff BLAKE2 (default)", "blake2"}, {"rdiff -H md4", "md4"}};

double Rate(std::int64_t bytes, const Phase& p) { return static_cast<double>(bytes) / 1e6 / p.seconds; }

bool RunInput(const InputShape& shape, const fs::path& dir, std::int64_t size, int runs) {
  const std::string old_path = dir / "old.bin", new_path = dir / "new.bin", sig_path = dir / "old.sig",
                    patch_path = dir / "new.patch", out_path = dir / "rebuilt.bin";
  std::printf("\n=== %s: generating %lld MiB ...\n", shape.name, static_cast<long long>(size / kMiB));
  std::fflush(stdout);
  Generate(shape, old_path, new_path, size);
  const std::int64_t new_size = static_cast<std::int64_t>(fs::file_size(new_path));

  std::vector<Steps> ours(std::size(kOurs)), theirs(std::size(kRdiff));
  const auto run_ours = [&](std::size_t k, int step) {
    Warm(step == 1 ? new_path : old_path);
    switch (step) {
      case 0:
        fs::remove(sig_path);
        return InChild([&] { return OurSignature(kOurs[k].method, old_path, sig_path); });
      case 1:
        fs::remove(patch_path);
        return InChild([&] { return OurDelta(new_path, sig_path, patch_path); });
      default:
        fs::remove(out_path);
        return InChild([&] { return OurRebuild(old_path, patch_path, out_path); });
    }
  };
  const auto run_rdiff = [&](std::size_t k, int step) {
    Warm(step == 1 ? new_path : old_path);
    switch (step) {
      case 0:
        return Rdiff({"-b", "8192", "-H", kRdiff[k].hash, "signature", old_path, sig_path}, sig_path);
      case 1:
        return Rdiff({"delta", sig_path, new_path, patch_path}, patch_path);
      default:
        return Rdiff({"patch", old_path, patch_path, out_path}, out_path);
    }
  };
  // Each side's three steps run in order over the same files; the best of
  // `runs` tries is kept per step.
  const auto measure = [&](Steps& s, const std::function<Phase(int)>& step) {
    for (int k = 0; k < 3; ++k) {
      Phase& best = k == 0 ? s.signature : k == 1 ? s.delta : s.rebuild;
      for (int run = 0; run < runs; ++run) best = Best(best, step(k));
      if (k == 1) s.patch_size = fs::file_size(patch_path);
    }
    s.same = SameFiles(out_path, new_path);
  };
  for (std::size_t k = 0; k < std::size(kOurs); ++k) measure(ours[k], [&](int step) { return run_ours(k, step); });
  // The same patch with its blocks compressed (the format allows it; the
  // service's jobs do not ask for it): its size, and a rebuild from it.
  const bool packed_ok = InChild([&] { return OurDelta(new_path, sig_path, patch_path, true); }).ok &&
                         InChild([&] { return OurRebuild(old_path, patch_path, out_path); }).ok &&
                         SameFiles(out_path, new_path);
  const std::uintmax_t packed_size = fs::file_size(patch_path);
  for (std::size_t k = 0; k < std::size(kRdiff); ++k) {
    measure(theirs[k], [&](int step) { return run_rdiff(k, step); });
  }

  bool all_ok = true;
  std::printf("%-24s %-9s %9s %8s %8s %9s %8s  %s\n", "engine", "step", "MB/s", "cpu s", "peak MiB", "read/in",
              "ratio", "(ratio: ours over rdiff BLAKE2 / rdiff md4; target)");
  const char* step_names[] = {"signature", "delta", "rebuild"};
  for (std::size_t k = 0; k < std::size(kRdiff); ++k) {
    for (int step = 0; step < 3; ++step) {
      const Phase& p = step == 0 ? theirs[k].signature : step == 1 ? theirs[k].delta : theirs[k].rebuild;
      const std::int64_t bytes = step == 0 ? size : new_size;
      std::printf("%-24s %-9s %9.0f %8.2f %8.1f %9s %8s %s\n", kRdiff[k].name, step_names[step], Rate(bytes, p),
                  p.cpu_seconds, p.peak_kib / 1024.0, "", "", p.ok ? "" : "FAILED");
      all_ok = all_ok && p.ok;
    }
  }
  for (std::size_t k = 0; k < std::size(kOurs); ++k) {
    for (int step = 0; step < 3; ++step) {
      const Phase& p = step == 0 ? ours[k].signature : step == 1 ? ours[k].delta : ours[k].rebuild;
      const Phase& r0 = step == 0 ? theirs[0].signature : step == 1 ? theirs[0].delta : theirs[0].rebuild;
      const Phase& r1 = step == 0 ? theirs[1].signature : step == 1 ? theirs[1].delta : theirs[1].rebuild;
      const std::int64_t bytes = step == 0 ? size : new_size;
      // Bytes read over the size of the file the step reads through: the old
      // file (signature), the new file (delta), the new file's size (rebuild:
      // the copied runs of the old file and the patch's literal bytes).
      const double input = static_cast<double>(step == 0 ? size : new_size);
      const double ratio0 = r0.seconds / p.seconds, ratio1 = r1.seconds / p.seconds;
      const double target = step == 2 ? 1.0 : kOurs[k].target;
      const bool met = std::min(ratio0, ratio1) >= target;
      std::printf("%-24s %-9s %9.0f %8.2f %8.1f %9.2f %4.2f/%.2fx (%.1fx)%s%s\n", kOurs[k].name, step_names[step],
                  Rate(bytes, p), p.cpu_seconds, p.peak_kib / 1024.0, static_cast<double>(p.read_bytes) / input,
                  ratio0, ratio1, target, met ? "" : "  below target", p.ok ? "" : "  FAILED");
      all_ok = all_ok && p.ok;
    }
  }
  // The patch format copies at most 64 KiB per 16-byte record, so a patch of
  // a file that is mostly copied cannot be smaller than this.
  const double floor = static_cast<double>(new_size) / 65536.0 * 16.0;
  std::printf("patch bytes: rdiff BLAKE2 %ju, rdiff md4 %ju; ours (format floor of copy records alone: %.0f):\n",
              theirs[0].patch_size, theirs[1].patch_size, floor);
  for (std::size_t k = 0; k < std::size(kOurs); ++k) {
    const double reference = static_cast<double>(std::min(theirs[0].patch_size, theirs[1].patch_size));
    const double over = static_cast<double>(ours[k].patch_size) - reference;
    const bool met = over <= std::max(reference * 0.01, 1024.0);
    std::printf("  %-8s %ju (%+.2f%% of rdiff's)%s\n", kOurs[k].name, ours[k].patch_size, 100.0 * over / reference,
                met ? "" : "  above target");
  }
  std::printf("  %-8s %ju with compressed blocks (%+.2f%% of rdiff's)\n", kOurs[std::size(kOurs) - 1].name, packed_size,
              100.0 * (static_cast<double>(packed_size) - static_cast<double>(theirs[0].patch_size)) /
                  static_cast<double>(theirs[0].patch_size));
  std::printf("rebuilt files equal to the new file: compressed patch %s,", packed_ok ? "yes" : "NO");
  for (std::size_t k = 0; k < std::size(kOurs); ++k) std::printf(" %s %s,", kOurs[k].name, ours[k].same ? "yes" : "NO");
  for (std::size_t k = 0; k < std::size(kRdiff); ++k) {
    std::printf(" %s %s%s", kRdiff[k].name, theirs[k].same ? "yes" : "NO", k + 1 < std::size(kRdiff) ? "," : "\n");
  }
  all_ok = all_ok && packed_ok;
  for (const Steps& s : ours) all_ok = all_ok && s.same;
  for (const Steps& s : theirs) all_ok = all_ok && s.same;
  for (const auto& p : {old_path, new_path, sig_path, patch_path, out_path}) fs::remove(p);
  return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::absolute(argv[0]).parent_path() / "delta_bench_data";
  const std::int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) * kMiB;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string only = argc > 4 ? argv[4] : "";
  fs::create_directories(dir);
  std::printf("delta engine beside rdiff, %lld MiB inputs, 8 KiB blocks, best of %d runs, in %s\n",
              static_cast<long long>(size / kMiB), runs, dir.c_str());
  std::printf("ours: the service's jobs (hash file with zlib header, blocks and patch stored raw)\n");
  bool ok = true;
  for (const InputShape& shape : kInputs) {
    if (!only.empty() && only != shape.name) continue;
    ok = RunInput(shape, dir, size, runs) && ok;
  }
  std::printf("\n%s\n", ok ? "all rebuilt files correct" : "FAILED: a step failed or a rebuilt file differs");
  return ok ? 0 : 1;
}
