// Speed of the remote-call hot paths: the value codec on a large record and on
// a body of byte arrays, and the channel cipher. Reported as bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcCrypt.h"

using namespace twp::platform::rtc;

namespace {

// A record of 1,000 fields of the kinds listings and file details use.
TRtcValue ThousandFields() {
  TRtcValue v;
  TRtcRecord& r = v.newRecord();
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "field" + std::to_string(i);
    switch (i % 5) {
      case 0: r.setWideString(name, "file name " + std::to_string(i) + ".txt"); break;
      case 1: r.setLargeInt(name, 1234567890123LL + i); break;
      case 2: r.setDateTime(name, 45291.52 + i); break;
      case 3: r.setInteger(name, i); break;
      default: r.setBoolean(name, (i & 1) != 0); break;
    }
  }
  return v;
}

// 64 byte arrays of 64 KiB each, as a download answer carries them.
std::string ByteArrayBody() {
  TRtcValue v;
  TRtcArray& a = v.newArray();
  std::string chunk(64 * 1024, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
  for (int i = 0; i < 64; ++i) {
    TRtcRecord& part = a.newRecord(i);
    part.setLargeInt("pos", static_cast<std::int64_t>(i) * 65536);
    part.setByteArray("data", chunk);
  }
  return RtcToCode(v);
}

void BM_EncodeRecord1000(benchmark::State& state) {
  const TRtcValue v = ThousandFields();
  std::string out;
  for (auto _ : state) {
    out.clear();
    RtcAppendCode(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_EncodeRecord1000);

void BM_DecodeRecord1000(benchmark::State& state) {
  const std::string code = RtcToCode(ThousandFields());
  for (auto _ : state) {
    TRtcParsedCode p = RtcParseCode(code);
    benchmark::DoNotOptimize(p.values.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(code.size()));
}
BENCHMARK(BM_DecodeRecord1000);

void BM_DecodeByteArrays(benchmark::State& state) {
  const std::string code = ByteArrayBody();
  for (auto _ : state) {
    TRtcParsedCode p = RtcParseCode(code);
    benchmark::DoNotOptimize(p.values.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(code.size()));
}
BENCHMARK(BM_DecodeByteArrays);

void BM_Encipher64MiB(benchmark::State& state) {
  std::string data(64u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  TRtcCrypt c("9E4D27C0B83F5A61D2E9047BC815F6A2");
  for (auto _ : state) {
    c.CryptEx(data);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Encipher64MiB)->Unit(benchmark::kMillisecond);

void BM_Decipher64MiB(benchmark::State& state) {
  std::string data(64u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  TRtcCrypt c("9E4D27C0B83F5A61D2E9047BC815F6A2");
  for (auto _ : state) {
    c.DeCryptEx(data);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Decipher64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
