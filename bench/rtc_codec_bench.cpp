// Speed of the remote-call hot paths: the value codec on a large record and on
// a body of byte arrays, and the channel cipher. Reported as bytes per second.
// Every result is checked: an encoding must decode to the value it came from,
// a decode must give that value, and a deciphered text must be the clear one;
// anything else fails the run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcCrypt.h"

using namespace twp::platform::rtc;

namespace {

std::atomic<bool> g_failed{false};

// Marks the run failed when `ok` is false.
void Check(benchmark::State& state, bool ok, const char* what) {
  if (ok) return;
  g_failed = true;
  state.SkipWithError(what);
}

// True when `code` decodes to exactly one value equal to `expected`.
bool DecodesTo(const std::string& code, const TRtcValue& expected) {
  const TRtcParsedCode p = RtcParseCode(code);
  return p.ok() && p.values.size() == 1 && p.values[0].Equals(expected);
}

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
  const std::string reference = RtcToCode(v);
  std::string out;
  for (auto _ : state) {
    out.clear();
    RtcAppendCode(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  Check(state, out == reference && DecodesTo(out, v), "the encoding does not decode to the record");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_EncodeRecord1000);

void BM_DecodeRecord1000(benchmark::State& state) {
  const TRtcValue expected = ThousandFields();
  const std::string code = RtcToCode(expected);
  TRtcParsedCode p;
  for (auto _ : state) {
    p = RtcParseCode(code);
    benchmark::DoNotOptimize(p.values.data());
  }
  Check(state, p.ok() && p.values.size() == 1 && p.values[0].Equals(expected), "the decode differs from the record");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(code.size()));
}
BENCHMARK(BM_DecodeRecord1000);

void BM_DecodeByteArrays(benchmark::State& state) {
  const std::string code = ByteArrayBody();
  TRtcParsedCode p;
  for (auto _ : state) {
    p = RtcParseCode(code);
    benchmark::DoNotOptimize(p.values.data());
  }
  // Encoded again, the decoded value gives the very bytes it came from.
  Check(state, p.ok() && p.values.size() == 1 && RtcToCode(p.values[0]) == code,
        "the decode does not encode back to the body");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(code.size()));
}
BENCHMARK(BM_DecodeByteArrays);

// Passes of the channel cipher over 64 MiB, one way (`encipher`) or the other.
void CipherPasses(benchmark::State& state, bool encipher) {
  const auto pass = [encipher](TRtcCrypt& c, std::string& bytes) {
    encipher ? c.CryptEx(bytes) : c.DeCryptEx(bytes);
  };
  const auto undo = [encipher](TRtcCrypt& c, std::string& bytes) {
    encipher ? c.DeCryptEx(bytes) : c.CryptEx(bytes);
  };
  std::string data(64u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  const std::string original = data;
  TRtcCrypt c("9E4D27C0B83F5A61D2E9047BC815F6A2");
  std::int64_t passes = 0;
  for (auto _ : state) {
    pass(c, data);
    benchmark::DoNotOptimize(data.data());
    ++passes;
  }
  // The passes made again from a fresh state give the same bytes, and one
  // pass undone by the other direction gives the original back.
  std::string again = original;
  TRtcCrypt replay("9E4D27C0B83F5A61D2E9047BC815F6A2");
  for (std::int64_t i = 0; i < passes; ++i) pass(replay, again);
  Check(state, again == data, "the same passes gave other bytes");
  std::string once = original;
  TRtcCrypt forth("9E4D27C0B83F5A61D2E9047BC815F6A2");
  TRtcCrypt back("9E4D27C0B83F5A61D2E9047BC815F6A2");
  pass(forth, once);
  Check(state, once != original, "a pass left the bytes unchanged");
  undo(back, once);
  Check(state, once == original, "the other direction does not give the bytes back");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

void BM_Encipher64MiB(benchmark::State& state) { CipherPasses(state, true); }
BENCHMARK(BM_Encipher64MiB)->Unit(benchmark::kMillisecond);

void BM_Decipher64MiB(benchmark::State& state) { CipherPasses(state, false); }
BENCHMARK(BM_Decipher64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
