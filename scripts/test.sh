#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite,
# then runs the library tests once more in an address/undefined-behaviour
# sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

# Debian's udev rule makes /dev/fuse usable by every user (0666); containers
# often create it root-only. The disk's tests also mount as unprivileged users.
if [ "$(id -u)" -eq 0 ] && [ -c /dev/fuse ]; then chmod 0666 /dev/fuse; fi

bash scripts/build.sh build
bash scripts/with-keyring.sh ctest --test-dir build --output-on-failure -j "$jobs"

# Only the library's test programs (and the service they start) are built here.
HC_TARGET=hc_lib_tests bash scripts/build.sh build-asan -DHC_SANITIZE=ON -DHC_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  bash scripts/with-keyring.sh ctest --test-dir build-asan -L lib --output-on-failure -j "$jobs"
