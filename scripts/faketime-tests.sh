#!/usr/bin/env bash
# Runs the application's test programs of a build under a fake wall clock at
# three instants in Europe/Berlin (see below), in the C and a German locale: a date or a
# time of day read from the system clock where an injected one belongs shows
# as a failure here. Usage: scripts/faketime-tests.sh BUILD_DIR [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
jobs=${2:-$(nproc)}
lib=$(dpkg -L libfaketime 2>/dev/null | grep -m1 '/libfaketimeMT.so.1$')
# The sanitizers' runtime must come first among the libraries; libfaketime is
# preloaded before it, which is harmless here.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
# Only the clock is faked: file times stay what the kernel and the tests set
# (NO_FAKE_STAT), as on a machine whose clock reads that instant.
export TZ=Europe/Berlin FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_NO_CACHE=1 NO_FAKE_STAT=1
# The instants lie around today (the kernel still stamps new files with the
# real time, so a clock far ahead would make every fresh file look old): just
# before midnight tonight, just after it, and the latest night the clocks
# changed, each a few seconds before the change.
last_sunday() {  # YEAR MONTH: the month's last Sunday
  local end dow
  end=$(date -d "$1-$2-01 +1 month -1 day" +%F)
  dow=$(date -d "$end" +%u)
  date -d "$end -$((dow % 7)) days" +%F
}
today=$(date +%F)
change=""
for year in $(($(date +%Y) - 1)) $(date +%Y); do
  for at in "$(last_sunday "$year" 03) 01:59:30" "$(last_sunday "$year" 10) 02:59:30"; do
    [[ "${at% *}" < "$today" || "${at% *}" == "$today" ]] && change=$at
  done
done
# Every instant runs, also after one failed, so a run shows all it finds;
# the script fails at the end when any did.
failed=()
while read -r day time locale; do
  instant="$day $time"
  echo "Application tests at $instant ($TZ), locale $locale"
  if ! LC_ALL=$locale LANG=$locale LD_PRELOAD=$lib FAKETIME="@$instant" \
    bash scripts/with-keyring.sh ctest --test-dir "$dir" -R '^test_app_' \
    --output-on-failure -j "$jobs"; then
    failed+=("$instant ($locale)")
  fi
done <<LIST
$today 23:59:30 C
$(date -d tomorrow +%F) 00:00:30 de_DE.UTF-8
$change de_DE.UTF-8
LIST
if [ ${#failed[@]} -gt 0 ]; then
  echo "Application tests failed at: ${failed[*]}" >&2
  exit 1
fi
