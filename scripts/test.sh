#!/usr/bin/env bash
# Installs what is missing, builds and runs Halcyra's tests.
# Usage: scripts/test.sh [ci|full]
#   ci (the default, what .ci/run runs): one build with the address and
#     undefined-behaviour sanitizers (every program, benchmarks included),
#     every test program run in it: the library's, the daemon's, the helper's
#     and the service's once, the application's under a fake clock at three
#     instants (just before midnight, just after, and the night the clocks
#     change in Europe/Berlin), in the C and a German locale.
#   full: the ci tier, then a ThreadSanitizer build of the drive's and the
#     daemon's test programs, the drive's simulation over 3,000 seeds, and the
#     mounted random run over more seeds than the fixed ones every tier plays.
set -euo pipefail
cd "$(dirname "$0")/.."
tier=${1:-ci}
case "$tier" in ci | full) ;; *) echo "usage: scripts/test.sh [ci|full]" >&2; exit 2 ;; esac

# The run's mounts live in a mount namespace of its own where it may (as
# root), so that no namespace made meanwhile elsewhere copies them.
if [ -z "${HC_IN_OWN_MOUNT_NAMESPACE:-}" ]; then
  exec bash scripts/own-mount-namespace.sh bash "$PWD/scripts/test.sh" "$@"
fi
bash scripts/install-deps.sh

# Every process of the run inherits this mark. Whatever still carries it when
# the run ends, passed or failed, is named and ended, so no daemon, server or
# bus of the run loads the machine afterwards.
export HC_TEST_RUN="$$.$(date +%s%N)"
end_leftovers() {
  local pid left=()
  for pid in $(grep -lsz "^HC_TEST_RUN=$HC_TEST_RUN\$" /proc/[0-9]*/environ | cut -d/ -f3); do
    if [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] || [ ! -e "/proc/$pid" ]; then continue; fi
    left+=("$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-160)")
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ ${#left[@]} -gt 0 ]; then
    echo "Ended ${#left[@]} processes the run left behind:" >&2
    printf '  %s\n' "${left[@]}" >&2
  fi
}
trap end_leftovers EXIT
jobs=$(nproc)
# As many test programs at once as there are cores: more make timing-bound
# steps (a child's start, a mount) slower than the deadlines they meet.
test_jobs=$jobs

# Debian's udev rule makes /dev/fuse usable by every user (0666); containers
# often create it root-only. The disk's tests also mount as unprivileged users.
if [ "$(id -u)" -eq 0 ] && [ -c /dev/fuse ]; then chmod 0666 /dev/fuse; fi

# A compiler cache, when there is one, shared by every clone of the project.
cache=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# -Og keeps the sanitizers' builds and runs quick and their reports exact.
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Every target's sources compile in batches (HC_UNITY): a build from nothing
# takes half the time.
bash scripts/build.sh build-check "${cache[@]}" -DHC_SANITIZE=ON -DHC_UNITY=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DCMAKE_C_FLAGS_DEBUG="-Og -g1"
# Each stage runs even when the one before failed, so a run shows all it
# finds; the run fails at the end when any stage did.
status=0
# The quota entry mostly waits for the daemon's retries, so it runs beside
# the others instead of holding one of their slots; its report follows theirs.
quota_log=$(mktemp)
bash scripts/with-keyring.sh ctest --test-dir build-check --output-on-failure \
  -R '^test_fsmodule_quota$' >"$quota_log" 2>&1 &
quota=$!
bash scripts/with-keyring.sh ctest --test-dir build-check --output-on-failure -j "$test_jobs" \
  -E '^test_app_|^test_fsmodule_quota$' || status=1
wait "$quota" || status=1
cat "$quota_log"
rm -f "$quota_log"

# The application's programs, at instants where a wall-clock read shows: the
# clock starts there and runs on. Monotonic clocks stay real.
bash scripts/faketime-tests.sh build-check "$test_jobs" || status=1

if [ "$tier" = full ]; then
  HC_TARGET=hc_drive_tests bash scripts/build.sh build-tsan "${cache[@]}" -DHC_SANITIZE=thread -DHC_UNITY=ON \
    -DHC_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    bash scripts/with-keyring.sh ctest --test-dir build-tsan -L drive --output-on-failure -j "$jobs" ||
    status=1
  # The drive's simulation plays its first 1,000 seeds in every tier, with and
  # without crashes; this plays 3,000 of each, its blocks side by side.
  HC_SIM_SEEDS=3000 bash scripts/with-keyring.sh ctest --test-dir build-check -R '^test_streaming_sim' \
    --output-on-failure -j "$jobs" || status=1
  # The fixed seeds run in every tier (test_fsmodule_random); these add more.
  for seed in 1 2 3 4 5 11 12 13; do
    echo "random run, seed $seed"
    (cd build-check/tests/FSModule && HC_RANDOM_SEED=$seed bash ../../../scripts/with-keyring.sh \
      ./test_fsmodule --gtest_brief=1 --gtest_filter='Seeds/MountedRandomRun.*') || status=1
  done
fi
exit $status
