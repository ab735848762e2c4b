// Helpers for the delta engine's tests: run the three file-level workers over
// byte vectors held in memory streams, build records byte by byte and read an
// exception's class and text. Header-only; used by tests and fuzzers.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "delta/DeltaDiff.h"
#include "delta/DeltaHashing.h"
#include "delta/DeltaPatch.h"
#include "delta/LittleEndian.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace twp {
// Result codes print as numbers in test failures.
inline void PrintTo(TBDErrors e, std::ostream* os) { *os << static_cast<int>(e); }
}  // namespace twp

namespace twp::delta_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  for (; i < n; ++i) b[i] = static_cast<std::uint8_t>(rng());
  return b;
}

// The four or eight little-endian bytes of `v`, as the formats write them.
// A file's whole content, written or read as it stands.
inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes LE32(std::uint32_t v) {
  Bytes b(4);
  PutLE32(b.data(), v);
  return b;
}
inline Bytes LE64(std::int64_t v) {
  Bytes b(8);
  PutLE64(b.data(), static_cast<std::uint64_t>(v));
  return b;
}

// The parts one after another.
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "ClassName: message" of what `f` raises, or "no exception".
inline std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::rtl::Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no exception";
}

// What a worker run ended with.
struct RunResult {
  TBDErrors result = EBD_Success;
  std::string message;
  bool prepared = false;
  Bytes output;
  std::string hash;  // SourceHash / ModifiedFileHash / OutputHash
};

inline RunResult MakeHash(const Bytes& source, TBDHashing method, bool use_zlib, TCompLevel level) {
  platform::rtl::TMemoryStream src(source), out;
  TDeltaHashing worker(method, use_zlib, level, &src, &out);
  RunResult r;
  r.prepared = worker.Prepare();
  if (r.prepared) {
    std::int64_t saved = 0;
    while (worker.ProduceHashValues(saved) > 0) {
    }
  }
  r.result = worker.LastResult();
  r.message = worker.LastErrMsg();
  r.output = out.TakeBytes();
  r.hash = worker.SourceHash();
  return r;
}

inline RunResult MakePatch(const Bytes& modified, const Bytes& hash_file, bool compress, TCompLevel level,
                           std::int64_t max_patch = 0, const Bytes* exe = nullptr,
                           std::int64_t max_blocks = 0) {
  platform::rtl::TMemoryStream mod(modified), hash(hash_file), patch, exe_stream(exe ? *exe : Bytes{});
  TDeltaDiff worker(compress, level, &mod, &hash, &patch, exe ? &exe_stream : nullptr, EBD_CRC128);
  if (max_blocks > 0) worker.SetMaxSignatureBlocks(max_blocks);
  RunResult r;
  r.prepared = worker.Prepare();
  if (r.prepared) {
    std::int64_t comp = 0, saved = 0, a = 0, b = 0;
    while (worker.CreatePatchFile(max_patch, comp, saved, a, b) > 0) {
    }
  }
  r.result = worker.LastResult();
  r.message = worker.LastErrMsg();
  r.output = patch.TakeBytes();
  r.hash = worker.ModifiedFileHash();
  return r;
}

inline RunResult ApplyPatch(const Bytes& original, const Bytes& patch_file, std::int64_t patch_size = 0) {
  platform::rtl::TMemoryStream orig(original), patch(patch_file), out;
  TDeltaPatch worker(&orig, &patch, &out, patch_size);
  RunResult r;
  r.prepared = worker.Prepare();
  if (r.prepared) {
    while (worker.PatchFile() > 0) {
    }
  }
  r.result = worker.LastResult();
  r.message = worker.LastErrMsg();
  r.output = out.TakeBytes();
  r.hash = worker.OutputHash();
  return r;
}

}  // namespace twp::delta_test
