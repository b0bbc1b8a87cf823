#!/usr/bin/env bash
# The mounted disk beside two peers, on the same data, in one run:
#   - Halcyra: halcyrafs over a data folder signed in to the development
#     service on loopback;
#   - gocryptfs over tmpfs: local encryption plus FUSE, the ceiling;
#   - rclone's crypt remote over rclone's own WebDAV server on loopback,
#     mounted with `rclone mount --vfs-cache-mode full`.
# Every store, cache and data folder lies on one tmpfs, so the disk under
# them is not what is measured.
#
# Fairness: every cold and first-byte figure is taken on a freshly started
# process of each system whose cache was emptied while it was stopped (a
# running daemon that had its cache deleted under it would believe the
# pieces still there); each run takes the systems in another order; every
# dd and fio failure ends the run; the source of every copy lies on the
# tmpfs; an unmounted disk is confirmed gone (process ended, mount gone)
# before the next mount, and a new mount is confirmed to show the file.
#
# Figures, each the median of HC_BENCH_RUNS runs (3):
#   cold-seq   sequential read of the large file by a fresh process with an
#              empty cache, page cache dropped (MB/s)
#   warm-seq   the same process again, its cache filled, page cache dropped (MB/s)
#   first-byte the first byte of the large file, on a fresh process (ms)
#   rand4k-1j / rand4k-4j  fio random 4 KiB reads, 1 and 4 jobs, warm (IOPS)
#   ls-l       `ls -l` of the folder of small files, caches dropped (ms)
#   cp         `cp` of the large file onto the disk (s)
#   cp-stored  from the start of that cp until the copy is on the service (s);
#              for gocryptfs, cp and sync; rclone keeps its default of
#              uploading a closed file after 5 s (--vfs-write-back)
#   cpu-cold / cpu-warm  CPU seconds of the mount's own process (user and
#              system) per GiB of the cold and warm reads; the services
#              behind Halcyra and rclone are not counted, nor is dd
#   peak-rss   the mount process's peak resident memory (MiB) at the end of
#              a cold read of the large file, counted from its start
#   threads    the mount process's threads: idle after mounting (once the
#              count has not changed for 6 s, so workers of the mount's own
#              start that end on their own are not counted), and right
#              after the cold read
# Each figure is printed with its ratio to each peer (higher is better for
# rates, lower for times), then the goals.
#
# Run as root (page cache drops, tmpfs): sudo bash bench/mount.sh after a
# build, pinned away from other work (e.g. taskset -c 4-7). Never part of
# the test suite: a run with the defaults takes about 20 minutes.
#   HC_BENCH_MIB    size of the large file in MiB (1024)
#   HC_BENCH_FILES  number of 64 KiB files (1000)
#   HC_BENCH_RUNS   runs per figure (3)
#   HC_BENCH_FIO_SECONDS  seconds per fio run (10)
#   HC_BENCH_UPLOAD_SPEED Halcyra's upload speed setting, fast or gentle (fast)
#   HC_BUILD_DIR    the build folder (build)
set -euo pipefail
cd "$(dirname "$0")/.."
# Its mounts live in a mount namespace of its own where it may (as root): a
# namespace made meanwhile elsewhere would keep a copy of each, and the mount
# process of a peer would then outlive its unmount.
if [ -z "${HC_IN_OWN_MOUNT_NAMESPACE:-}" ]; then
  exec bash scripts/own-mount-namespace.sh bash "$PWD/bench/mount.sh" "$@"
fi
if [ -z "${HC_IN_KEYRING_SESSION:-}" ]; then
  exec bash scripts/with-keyring.sh bash "$0" "$@"
fi

mib=${HC_BENCH_MIB:-1024}
files=${HC_BENCH_FILES:-1000}
runs=${HC_BENCH_RUNS:-3}
fio_seconds=${HC_BENCH_FIO_SECONDS:-10}
upload_speed=${HC_BENCH_UPLOAD_SPEED:-fast}
build=$(cd "${HC_BUILD_DIR:-build}" && pwd)
size=$((mib * 1024 * 1024))
for tool in gocryptfs rclone fio sqlite3 fusermount3; do
  command -v "$tool" >/dev/null || {
    echo "missing $tool: run bash scripts/install-deps.sh" >&2
    exit 1
  }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "warning: not root: the page cache is not dropped, so cold figures are not cold" >&2
fi

work=$(mktemp -d /tmp/halcyra-bench-XXXXXX)
tmpfs=$work/tmpfs
mkdir -p "$tmpfs"
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=$((mib * 15 + 2048))m halcyra-bench "$tmpfs" 2>/dev/null; then
  :
else
  echo "warning: no tmpfs of its own; using $work" >&2
fi

die() {
  echo "bench/mount.sh: $*" >&2
  exit 1
}

declare -a pids=()
declare -a mounts=()
declare -A mount_pid=()
cleanup() {
  set +e
  for m in "${mounts[@]}"; do
    if findmnt -rn -M "$m" >/dev/null; then fusermount3 -u "$m" 2>/dev/null || umount "$m"; fi
  done
  for p in "${pids[@]}" "${mount_pid[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}" "${mount_pid[@]}"; do wait "$p" 2>/dev/null; done
  findmnt -rn -M "$tmpfs" >/dev/null && umount "$tmpfs"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
calc() { awk "BEGIN { print ($*) }"; }
elapsed() { calc "$(now) - $1"; }
# Drops the page cache, dentries and inodes; then loads the tools that time
# reads again, so a figure holds the disk's time, not the tool's start.
drop_caches() {
  sync
  if [ "$(id -u)" -eq 0 ]; then echo 3 >/proc/sys/vm/drop_caches; fi
  python3 -c ''
  ls -l / >/dev/null
  dd if=/dev/null of=/dev/null status=none
  now >/dev/null
}
# Runs the command until it succeeds; gives up after the limit (seconds).
wait_for() { # limit command...
  local limit=$1 t
  shift
  t=$(now)
  until "$@"; do
    if [ "$(calc "$(elapsed "$t") > $limit")" -eq 1 ]; then
      echo "gave up waiting for: $*" >&2
      return 1
    fi
    sleep 0.05
  done
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
is_mounted() { findmnt -rn -M "$1" >/dev/null; }
not_mounted() { ! is_mounted "$1"; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# ---- the data, made once, on the tmpfs --------------------------------------
echo "Making the data: a $mib MiB random file and $files files of 64 KiB"
src=$tmpfs/source
mkdir -p "$src/small"
head -c "$size" /dev/urandom >"$src/large.bin"
for i in $(seq -w 1 "$files"); do head -c 65536 /dev/urandom >"$src/small/f$i.bin"; done

# ---- starting and stopping each system's mount process ----------------------
mount_of() { case $1 in hc) echo "$hc_mount" ;; gc) echo "$gc_mount" ;; rc) echo "$rc_mount" ;; esac; }
# Starts the system's mount process in the foreground of a background job
# (so its pid is the mount's own) once its old mount is confirmed gone.
start_mount() { # system
  local m
  m=$(mount_of "$1")
  not_mounted "$m" || die "$m is still mounted before a new mount"
  case $1 in
    hc) setsid "$build/FSModule/halcyrafs" "$hc_home" "$hc_mount" -f 2>>"$work/hc-mount.log" & ;;
    gc) gocryptfs -q -fg -extpass "echo bench" "$gc_cipher" "$gc_mount" 2>>"$work/gocryptfs.log" & ;;
    rc)
      rclone mount secret: "$rc_mount" --vfs-cache-mode full --cache-dir "$rc_cache" \
        --rc --rc-addr "127.0.0.1:$rc_port2" --rc-no-auth >>"$work/rc-mount.log" 2>&1 &
      ;;
  esac
  mount_pid[$1]=$!
  wait_for 60 is_mounted "$m" || die "$1 did not mount at $m"
  kill -0 "${mount_pid[$1]}" 2>/dev/null || die "$1's mount process ended"
}
# Unmounts, then waits until the process has ended and the mount is gone:
# a process that lingers (a mount kept alive elsewhere) ends the run.
stop_mount() { # system
  local m pid
  m=$(mount_of "$1")
  pid=${mount_pid[$1]}
  fusermount3 -u "$m" || die "could not unmount $m"
  wait_for 60 gone "$pid" || die "$1's mount process $pid outlived its unmount"
  wait "$pid" || true
  unset "mount_pid[$1]"
  wait_for 10 not_mounted "$m" || die "$m is still mounted after its unmount"
}
# Empties the system's own cache while it is stopped: Halcyra's piece cache,
# rclone's file cache; gocryptfs keeps none.
empty_cache() { # system
  case $1 in
    hc) find "$hc_home/fs/cache" -mindepth 1 -maxdepth 1 -exec rm -rf {} + ;;
    rc) find "$rc_cache" -mindepth 1 -maxdepth 1 -exec rm -rf {} + ;;
    gc) ;;
  esac
}
# A fresh process with an empty cache, the large file confirmed visible.
fresh() { # system
  stop_mount "$1"
  empty_cache "$1"
  start_mount "$1"
  [ "$(stat -c %s "$(mount_of "$1")/large.bin")" -eq "$size" ] ||
    die "$1 does not show the large file whole after mounting"
}

# ---- Halcyra ---------------------------------------------------------------
hc_service=$tmpfs/hc-service
hc_home=$tmpfs/hc-home
hc_mount=$work/hc-mount
mkdir -p "$hc_service" "$hc_mount"
setsid "$build/DevServer/halcyra-devserver" --listen 127.0.0.1:0 --data "$hc_service" --dev \
  >"$work/hc-service.out" 2>"$work/hc-service.log" &
pids+=($!)
for _ in $(seq 100); do
  hc_url=$(head -n1 "$work/hc-service.out")
  [ -n "$hc_url" ] && break
  sleep 0.1
done
# Uploads as fast as possible unless told otherwise: the peers have no rate.
"$build/DevServer/tools/halcyra-dev-signin" --upload-speed "$upload_speed" "$hc_url" \
  bench@example.com "$hc_home" >/dev/null
mounts+=("$hc_mount")
start_mount hc
# Completed uploads of the large size: each finished copy adds one.
hc_stored() {
  sqlite3 -readonly "$hc_service/state.sqlite" \
    "select count(*) from uploads where state = 'completed' and size = $size"
}
hc_small_stored() {
  sqlite3 -readonly "$hc_service/state.sqlite" \
    "select count(*) from uploads where state = 'completed' and size = 65536"
}

# ---- gocryptfs -------------------------------------------------------------
gc_cipher=$tmpfs/gc-cipher
gc_mount=$work/gc-mount
mkdir -p "$gc_cipher" "$gc_mount"
gocryptfs -q -init -extpass "echo bench" -scryptn 10 "$gc_cipher" 2>>"$work/gocryptfs.log"
mounts+=("$gc_mount")
start_mount gc

# ---- rclone ----------------------------------------------------------------
rc_backend=$tmpfs/rc-backend
rc_cache=$tmpfs/rc-cache
rc_mount=$work/rc-mount
mkdir -p "$rc_backend" "$rc_cache" "$rc_mount"
rc_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export RCLONE_CONFIG=$work/rclone.conf
: >"$RCLONE_CONFIG"
export RCLONE_CONFIG_DAV_TYPE=webdav RCLONE_CONFIG_DAV_URL=http://127.0.0.1:$rc_port/
export RCLONE_CONFIG_DAV_VENDOR=other
export RCLONE_CONFIG_SECRET_TYPE=crypt RCLONE_CONFIG_SECRET_REMOTE=dav:
RCLONE_CONFIG_SECRET_PASSWORD=$(rclone obscure bench)
export RCLONE_CONFIG_SECRET_PASSWORD
rclone serve webdav "$rc_backend" --addr "127.0.0.1:$rc_port" >"$work/rc-serve.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$rc_port/" && break
  sleep 0.1
done
rc_port2=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mounts+=("$rc_mount")
start_mount rc
# Whether the service holds the named file whole (its decrypted size).
rc_stored() { # name
  rclone lsjson "secret:$1" 2>/dev/null | grep -q "\"Size\":$size,"
}
# Whether the mount's file cache has nothing left to upload.
rc_idle() {
  rclone rc --url "http://127.0.0.1:$rc_port2/" vfs/stats 2>/dev/null | python3 -c '
import json, sys
c = json.load(sys.stdin)["diskCache"]
sys.exit(0 if c["uploadsInProgress"] == 0 and c["uploadsQueued"] == 0 else 1)'
}

# ---- filling each disk -----------------------------------------------------
echo "Copying the data onto each disk and waiting until each service holds it"
for sys in hc gc rc; do
  m=$(mount_of "$sys")
  cp "$src/large.bin" "$m/large.bin"
  cp -r "$src/small" "$m/small"
done
sync
hc_filled() { [ "$(hc_stored)" -ge 1 ] && [ "$(hc_small_stored)" -ge "$files" ]; }
rc_filled() { rc_stored large.bin && [ "$(rclone lsf secret:small 2>/dev/null | wc -l)" -ge "$files" ] && rc_idle; }
wait_for 900 hc_filled
wait_for 900 rc_filled

# ---- the figures -------------------------------------------------------------
ticks=$(getconf CLK_TCK)
# CPU seconds (user and system) the process used so far.
cpu_of() { # pid
  awk -v t="$ticks" '{ print ($14 + $15) / t }' "/proc/$1/stat"
}
status_field() { # pid field → its number
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}
# Reads the large file with dd; its own timing (the copy alone). Fails the
# run unless every byte arrived.
seq_read() { # system → MB/s
  local out bytes secs
  out=$(LC_ALL=C dd if="$(mount_of "$1")/large.bin" of=/dev/null bs=1M 2>&1) ||
    die "dd on $1 failed: $out"
  bytes=$(awk '/bytes/ && /copied/ { print $1 }' <<<"$out")
  secs=$(awk -F', ' '/copied/ { split($(NF-1), a, " "); print a[1] }' <<<"$out")
  [ "$bytes" = "$size" ] || die "dd on $1 read ${bytes:-nothing} of $size bytes: $out"
  calc "$size / $secs / 1000000"
}
# Open and read one byte, timed inside one process (a start of head alone
# takes longer than a warm disk's answer).
first_byte() { # system → ms
  python3 -c '
import os, sys, time
t = time.perf_counter()
fd = os.open(sys.argv[1], os.O_RDONLY)
if len(os.read(fd, 1)) != 1: sys.exit("no byte")
print((time.perf_counter() - t) * 1000)
os.close(fd)' "$(mount_of "$1")/large.bin" || die "first byte on $1 failed"
}
random_reads() { # system jobs → IOPS
  local json
  drop_caches
  json=$(fio --name=rand --filename="$(mount_of "$1")/large.bin" --readonly --rw=randread --bs=4k \
    --ioengine=psync --numjobs="$2" --thread --time_based --runtime="$fio_seconds" \
    --norandommap --invalidate=1 --group_reporting --output-format=json 2>"$work/fio.err") ||
    die "fio on $1 failed: $(cat "$work/fio.err")"
  python3 -c '
import json, sys
job = json.load(sys.stdin)["jobs"][0]
if job["error"] != 0 or job["read"]["io_bytes"] <= 0:
    sys.exit("fio read nothing or failed: error %d" % job["error"])
print(job["read"]["iops"])' <<<"$json" || die "fio on $1 gave no reads"
}
listing() { # system → ms
  local TIMEFORMAT=%3R t n
  # A listing of the root first: Halcyra's catches its mirror up with the
  # service, so that the timed listing measures a fresh mirror, not a sync.
  ls "$(mount_of "$1")" >/dev/null
  drop_caches
  { t=$( { time ls -l "$(mount_of "$1")/small" >"$work/ls.out"; } 2>&1); } || die "ls -l on $1 failed"
  n=$(grep -c '^-' "$work/ls.out")
  [ "$n" -eq "$files" ] || die "ls -l on $1 listed $n of $files files"
  calc "$t * 1000"
}

declare -A figure values
record() { # name system value
  values[$1,$2]+="$3 "
}
# A sequential read after a page cache drop, recorded as `figure` (MB/s), and
# the mount process's CPU seconds per GiB for it, as `cpu_figure`.
read_with_cpu() { # system figure cpu_figure
  local pid=${mount_pid[$1]} c0 v
  drop_caches
  c0=$(cpu_of "$pid")
  v=$(seq_read "$1")
  record "$2" "$1" "$v"
  record "$3" "$1" "$(calc "($(cpu_of "$pid") - $c0) * 1073741824 / $size")"
}
# The process's thread count once it has stayed the same for 6 s (at most
# 30 s of waiting).
settled_threads() { # pid
  local last count same=0 i
  last=$(status_field "$1" Threads)
  for i in $(seq 60); do
    sleep 0.5
    count=$(status_field "$1" Threads)
    if [ "$count" = "$last" ]; then
      same=$((same + 1))
      [ "$same" -ge 12 ] && break
    else
      same=0
      last=$count
    fi
  done
  echo "$last"
}
# The systems of run r, each run starting one further along.
order_of_run() { # run
  local all=(hc gc rc) i
  for i in 0 1 2; do printf '%s ' "${all[$((($1 + i) % 3))]}"; done
}

echo "Measuring ($runs runs, the systems in turn; every value, then medians below)"
for r in $(seq 0 $((runs - 1))); do
  for sys in $(order_of_run "$r"); do
    echo "  run $((r + 1)): $sys"
    fresh "$sys"
    drop_caches
    v=$(first_byte "$sys")
    record first-byte "$sys" "$v"
    fresh "$sys"
    pid=${mount_pid[$sys]}
    record threads-idle "$sys" "$(settled_threads "$pid")"
    read_with_cpu "$sys" cold-seq cpu-cold
    record peak-rss "$sys" "$(calc "$(status_field "$pid" VmHWM) / 1024")"
    record threads-read "$sys" "$(status_field "$pid" Threads)"
    read_with_cpu "$sys" warm-seq cpu-warm
    v=$(random_reads "$sys" 1)
    record rand4k-1j "$sys" "$v"
    v=$(random_reads "$sys" 4)
    record rand4k-4j "$sys" "$v"
    v=$(listing "$sys")
    record ls-l "$sys" "$v"
  done
done

# The copy and the time until it is stored, one new file per run: for
# Halcyra one more completed upload, for rclone the whole file listed by the
# remote, for gocryptfs the end of sync.
copy_timed() { # system n
  local sys=$1 n=$2 t c before=0
  if [ "$sys" = hc ]; then before=$(hc_stored); fi
  t=$(now)
  cp "$src/large.bin" "$(mount_of "$sys")/copy$n.bin" || die "cp onto $sys failed"
  c=$(elapsed "$t")
  case $sys in
    hc)
      hc_more() { [ "$(hc_stored)" -gt "$before" ]; }
      wait_for 900 hc_more || die "the copy never reached Halcyra's service"
      ;;
    gc) sync ;;
    rc) wait_for 900 rc_stored "copy$n.bin" || die "the copy never reached rclone's service" ;;
  esac
  echo "$c $(elapsed "$t")"
}
n=0
for r in $(seq 0 $((runs - 1))); do
  for sys in $(order_of_run "$r"); do
    n=$((n + 1))
    v=$(copy_timed "$sys" "$n")
    read -r c st <<<"$v"
    record cp "$sys" "$c"
    record cp-stored "$sys" "$st"
    rm -f "$(mount_of "$sys")/copy$n.bin"
  done
done

# ---- report ----------------------------------------------------------------
names=(cold-seq warm-seq first-byte rand4k-1j rand4k-4j ls-l cp cp-stored cpu-cold cpu-warm
  peak-rss threads-idle threads-read)
for name in "${names[@]}"; do
  for sys in hc gc rc; do
    # shellcheck disable=SC2086
    figure[$name,$sys]=$(median ${values[$name,$sys]})
    printf '  %-12s %-3s %s\n' "$name" "$sys" "${values[$name,$sys]}"
  done
done
unit() {
  case $1 in
    cold-seq | warm-seq) echo MB/s ;; rand4k-*) echo IOPS ;; first-byte | ls-l) echo ms ;;
    cpu-*) echo s/GiB ;; peak-rss) echo MiB ;; threads-*) echo threads ;; *) echo s ;;
  esac
}
echo
echo "Halcyra beside gocryptfs (tmpfs) and rclone crypt (WebDAV, loopback); $mib MiB, $files × 64 KiB, median of $runs"
printf '%-13s %12s %12s %12s %8s %12s %12s\n' figure Halcyra gocryptfs rclone unit "×gocryptfs" "×rclone"
for name in "${names[@]}"; do
  h=${figure[$name,hc]} g=${figure[$name,gc]} rr=${figure[$name,rc]}
  printf '%-13s %12.2f %12.2f %12.2f %8s %12.2f %12.2f\n' "$name" "$h" "$g" "$rr" "$(unit "$name")" \
    "$(calc "$g > 0 ? $h / $g : 0")" "$(calc "$rr > 0 ? $h / $rr : 0")"
done
goal() { # text test
  if [ "$(calc "($2) ? 1 : 0")" -eq 1 ]; then echo "  met:    $1"; else echo "  missed: $1"; fi
}
echo "Goals:"
goal "cold sequential at least 2x rclone" "${figure[cold-seq,hc]} >= 2 * ${figure[cold-seq,rc]}"
goal "warm sequential at least gocryptfs" "${figure[warm-seq,hc]} >= ${figure[warm-seq,gc]}"
goal "first byte at most 0.5x rclone" "${figure[first-byte,hc]} <= 0.5 * ${figure[first-byte,rc]}"
goal "random 4 KiB with 4 jobs at least rclone's" "${figure[rand4k-4j,hc]} >= ${figure[rand4k-4j,rc]}"
goal "listing at most gocryptfs's time" "${figure[ls-l,hc]} <= ${figure[ls-l,gc]}"
goal "peak memory of a cold read at most rclone's" "${figure[peak-rss,hc]} <= ${figure[peak-rss,rc]}"
goal "fewer idle threads than rclone" "${figure[threads-idle,hc]} < ${figure[threads-idle,rc]}"
