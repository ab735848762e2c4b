// What the benchmarks that move files share: a temporary folder removed when
// the run ends, file contents that do not compress, and a file's MD5 to check
// a copy by. A failure raises std::runtime_error, which ends the run.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/HashingAlg.h"
#include "platform/win/FileStream.h"
#include "platform/win/PathMapper.h"

namespace twp::bench {

// A new folder under the temporary folder, removed with what it holds.
struct TBenchFolder {
  explicit TBenchFolder(const std::string& prefix) {
    path = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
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
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The Windows name through which the service reaches the native `path`.
inline std::string WindowsNameOf(const std::string& native) {
  std::string name;
  if (!platform::win::NativeToWindowsName(native, name)) throw std::runtime_error("no Windows name for " + native);
  return name;
}

// The MD5 of the native file `path`, as the service's functions spell it.
inline std::string FileMD5(const std::string& native) {
  platform::win::TFileStream file(WindowsNameOf(native), platform::win::fmOpenRead | platform::win::fmShareDenyNone);
  return TMD5Hash::Hash(file, -1, false);
}

}  // namespace twp::bench
