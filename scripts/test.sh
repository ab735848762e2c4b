#!/usr/bin/env bash
# Installs what is needed (what the service needs, and what the tests, the
# fuzzing build and the benchmarks need), builds TidewellPerch and runs every
# test: once in a plain build and once under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

jobs=$(nproc)

build() {  # build <dir> [--target <target>] [cmake options...]
  local dir=$1; shift
  local target=()
  if [ "${1:-}" = "--target" ]; then target=(--target "$2"); shift 2; fi
  cmake -S . -B "$dir" -G Ninja -DTWP_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" "${target[@]}"
}

build build
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300

build build-asan -DCMAKE_BUILD_TYPE=Debug -DTWP_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600

if command -v clang++ >/dev/null; then
  build build-fuzz --target twp_fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DTWP_BUILD_FUZZ=ON -DTWP_BUILD_TESTS=OFF
  for f in build-fuzz/fuzz/*_fuzz; do
    [ -x "$f" ] || continue
    echo "fuzzing $(basename "$f")"
    "$f" -runs=5000 -seed=1 -max_len=4096 2>&1 | tail -n 1
  done
fi
