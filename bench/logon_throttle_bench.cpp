// What a failed logon from a new address costs the failed-logon count, with
// the count holding a thousand addresses and with it full: its upkeep should
// cost the same either way, as a flood of wrong passwords from new addresses
// fills it. Reported as time per failure.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "server/LogonThrottle.h"

using twp::TLogonThrottle;

namespace {

// The `i`-th address under `prefix` (the first part or parts of an IPv4 address).
std::string Address(const char* prefix, std::size_t i) {
  return prefix + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

constexpr int kFailures = 5000;

void BM_FailureFromANewAddress(benchmark::State& state) {
  TLogonThrottle throttle;
  const auto held = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < held; ++i) throttle.Failed(Address("10.", i));
  std::vector<std::string> fresh;
  for (std::size_t i = 0; i < kFailures; ++i) fresh.push_back(Address("11.", i));
  std::size_t next = 0;
  for (auto _ : state) benchmark::DoNotOptimize(throttle.Failed(fresh[next++]));
  if (throttle.SizeForTesting() > TLogonThrottle::kMaxAddresses) state.SkipWithError("the count outgrew its bound");
}
BENCHMARK(BM_FailureFromANewAddress)
    ->Arg(1000)
    ->Arg(TLogonThrottle::kMaxAddresses)
    ->Iterations(kFailures)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
