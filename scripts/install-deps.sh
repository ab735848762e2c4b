#!/usr/bin/env bash
# Installs the Debian packages that TidewellPerch needs, in two sets:
#   install-deps.sh run    what building and running the service needs
#                          (scripts/run.sh)
#   install-deps.sh test   that, and what the tests, the fuzzing build and the
#                          benchmarks need (scripts/test.sh)
# Idempotent; quiet when everything is already there. Recommended packages are
# never installed.
set -euo pipefail

# Building and running the service.
run_packages=(
  g++ cmake ninja-build    # compiler and build (CMake with the Ninja generator)
  libboost1.81-dev         # Asio and Beast: HTTP server and client, TCP, UDP
  libssl-dev               # AES-256-CTR, PBKDF2, digests, update signatures
  zlib1g-dev               # compressed remote calls, hash and patch file blocks
  libpam0g-dev             # logons of machine users
  libsystemd-dev           # readiness reports to systemd (sd_notify)
)

# Added for the tests, the fuzzing build and the benchmarks.
test_packages=(
  libgtest-dev libgmock-dev      # the unit and end-to-end tests
  tzdata                         # time-zone tests (Europe/Berlin, America/New_York)
  passwd                         # tests make and remove users (useradd, chpasswd, userdel)
  openssl                        # the channel cipher is checked against the openssl command
  btrfs-progs                    # shadow-copy tests make a btrfs volume (mkfs.btrfs)
  clang libclang-rt-14-dev       # the fuzzing build (libFuzzer, sanitizers for clang)
  libbenchmark-dev               # the benchmarks (Google Benchmark)
  nginx curl                     # transfer_bench and rpc_vs_nginx_bench compare with them
  rdiff                          # delta_bench compares with it
)

case "${1:-}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "These Debian packages are missing: ${missing[*]}" >&2
    echo "Install them as root, then run this again:" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
