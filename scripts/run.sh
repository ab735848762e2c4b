#!/usr/bin/env bash
# Installs what is needed, builds TidewellPerch and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTWP_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target TidewellPerch
exec build-release/service/TidewellPerch "$@"
