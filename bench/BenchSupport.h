// What the benchmarks that move files share: ending the run on a wrong result,
// a temporary folder removed when the run ends, file contents that do not
// compress, and a file's MD5 to check a copy by.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/HashingAlg.h"
#include "platform/win/FileStream.h"
#include "platform/win/PathMapper.h"

namespace twp::bench {

// Ends the run at once with exit status 1 and `why` on standard error. Also
// from a child process or beside running threads: no destructor runs.
[[noreturn]] inline void Fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// A new folder under the temporary folder, removed with what it holds.
struct TBenchFolder {
  explicit TBenchFolder(const std::string& prefix) {
    path = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) Fail("mkdtemp failed");
  }
  ~TBenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TBenchFolder(const TBenchFolder&) = delete;
  TBenchFolder& operator=(const TBenchFolder&) = delete;
  std::string path;
};

// Fills `words` with the next values of a xorshift generator whose state is
// `state`: cheap bytes that no compressor shrinks.
inline void FillIncompressible(std::vector<std::uint64_t>& words, std::uint64_t& state) {
  for (auto& w : words) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    w = state;
  }
}

constexpr std::uint64_t kIncompressibleSeed = 0x9E3779B97F4A7C15ull;

// A file of `size` incompressible bytes, the same for the same size.
inline void MakeIncompressibleFile(const std::string& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t state = kIncompressibleSeed;
  for (std::int64_t done = 0; done < size;) {
    FillIncompressible(block, state);
    const auto n = std::min<std::int64_t>(size - done, static_cast<std::int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    done += n;
  }
  if (!out) Fail("cannot write " + path);
}

// The Windows name through which the service reaches the native `path`.
inline std::string WindowsNameOf(const std::string& native) {
  std::string name;
  if (!platform::win::NativeToWindowsName(native, name)) Fail("no Windows name for " + native);
  return name;
}

// The MD5 of the native file `path`, as the service's functions spell it.
inline std::string FileMD5(const std::string& native) {
  platform::win::TFileStream file(WindowsNameOf(native), platform::win::fmOpenRead | platform::win::fmShareDenyNone);
  return TMD5Hash::Hash(file, -1, false);
}

}  // namespace twp::bench
