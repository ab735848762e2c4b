#!/usr/bin/env bash
# Installs what is needed, builds TidewellPerch and runs the service in the
# foreground on its built-in defaults (HTTP port 8080, discovery on UDP 24671).
# Stop it with Ctrl-C. Run as root it keeps its state in /var/lib/tidewellperch;
# otherwise in a state folder of its own (TIDEWELLPERCH_HOME, by default
# $HOME/.local/state/tidewellperch). Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTWP_BUILD_TESTS=OFF >/dev/null
# The service starts its updater from its own folder: both land in
# build-release/service.
cmake --build build-release -j "$(nproc)" --target TidewellPerch TWPerchUpdate
if [ "$(id -u)" -ne 0 ] && [ -z "${TIDEWELLPERCH_HOME:-}" ]; then
  export TIDEWELLPERCH_HOME="${XDG_STATE_HOME:-$HOME/.local/state}/tidewellperch"
  # The service makes its state folder but never a missing parent of it.
  mkdir -p "$(dirname "$TIDEWELLPERCH_HOME")"
fi
echo "State folder: ${TIDEWELLPERCH_HOME:-/var/lib/tidewellperch}"
exec build-release/service/TidewellPerch --foreground "$@"
