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
# Figures, each the median of HC_BENCH_RUNS runs (3):
#   cold-seq   sequential read of the large file, page cache dropped and the
#              disk's own cache emptied (MB/s)
#   warm-seq   the same with the disk's cache filled, page cache dropped (MB/s)
#   first-byte the first byte of the cold large file (ms)
#   rand4k-1j / rand4k-4j  fio random 4 KiB reads, 1 and 4 jobs, warm (IOPS)
#   ls-l       `ls -l` of the folder of small files, caches dropped (ms)
#   cp         `cp` of the large file onto the disk (s)
#   cp-stored  from the start of that cp until the copy is on the service (s);
#              for gocryptfs, cp and sync; rclone keeps its default of
#              uploading a closed file after 5 s (--vfs-write-back)
# Each figure is printed with its ratio to each peer (higher is better for
# rates, lower for times), then the goals.
#
# Run as root (page cache drops, tmpfs): sudo bash bench/mount.sh after a
# build. Never part of the test suite: a run with the defaults takes about a
# quarter of an hour (20 minutes with the gentle upload speed).
#   HC_BENCH_MIB    size of the large file in MiB (1024)
#   HC_BENCH_FILES  number of 64 KiB files (1000)
#   HC_BENCH_RUNS   runs per figure (3)
#   HC_BENCH_FIO_SECONDS  seconds per fio run (10)
#   HC_BENCH_UPLOAD_SPEED Halcyra's upload speed setting, fast or gentle (fast)
#   HC_BUILD_DIR    the build folder (build)
set -euo pipefail
cd "$(dirname "$0")/.."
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
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=$((mib * 14 + 2048))m halcyra-bench "$tmpfs" 2>/dev/null; then
  :
else
  echo "warning: no tmpfs of its own; using $work" >&2
fi

declare -a pids=()
declare -a mounts=()
cleanup() {
  set +e
  for m in "${mounts[@]}"; do
    if findmnt -rn -M "$m" >/dev/null; then fusermount3 -u "$m" 2>/dev/null || umount "$m"; fi
  done
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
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
wait_mounted() {
  for _ in $(seq 600); do
    findmnt -rn -M "$1" >/dev/null && return 0
    sleep 0.1
  done
  echo "$1 did not mount" >&2
  return 1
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

# ---- the data, made once --------------------------------------------------
echo "Making the data: a $mib MiB random file and $files files of 64 KiB"
src=$work/source
mkdir -p "$src/small"
head -c "$size" /dev/urandom >"$src/large.bin"
for i in $(seq -w 1 "$files"); do head -c 65536 /dev/urandom >"$src/small/f$i.bin"; done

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
setsid "$build/FSModule/halcyrafs" "$hc_home" "$hc_mount" -f &
mounts+=("$hc_mount")
wait_mounted "$hc_mount"
# Completed uploads of the large size: each finished copy adds one.
hc_stored() {
  sqlite3 -readonly "$hc_service/state.sqlite" \
    "select count(*) from uploads where state = 'completed' and size = $size"
}
hc_small_stored() {
  sqlite3 -readonly "$hc_service/state.sqlite" \
    "select count(*) from uploads where state = 'completed' and size = 65536"
}
hc_empty_cache() { find "$hc_home/fs/cache" -mindepth 1 -maxdepth 1 -exec rm -rf {} +; }

# ---- gocryptfs -------------------------------------------------------------
gc_cipher=$tmpfs/gc-cipher
gc_mount=$work/gc-mount
mkdir -p "$gc_cipher" "$gc_mount"
gocryptfs -q -init -extpass "echo bench" -scryptn 10 "$gc_cipher" 2>>"$work/gocryptfs.log"
gocryptfs -q -extpass "echo bench" "$gc_cipher" "$gc_mount" 2>>"$work/gocryptfs.log"
mounts+=("$gc_mount")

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
rc_start() {
  rclone mount secret: "$rc_mount" --vfs-cache-mode full --cache-dir "$rc_cache" \
    --rc --rc-addr "127.0.0.1:$rc_port2" --rc-no-auth >>"$work/rc-mount.log" 2>&1 &
  rc_pid=$!
  wait_mounted "$rc_mount"
}
rc_stop() {
  fusermount3 -u "$rc_mount"
  wait "$rc_pid" || true
}
mounts+=("$rc_mount")
rc_start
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
for m in "$hc_mount" "$gc_mount" "$rc_mount"; do
  cp "$src/large.bin" "$m/large.bin"
  cp -r "$src/small" "$m/small"
done
sync
hc_filled() { [ "$(hc_stored)" -ge 1 ] && [ "$(hc_small_stored)" -ge "$files" ]; }
rc_filled() { rc_stored large.bin && [ "$(rclone lsf secret:small 2>/dev/null | wc -l)" -ge "$files" ] && rc_idle; }
wait_for 900 hc_filled
wait_for 900 rc_filled

# The disk's own cache emptied: Halcyra's piece cache; rclone's file cache is
# emptied by remounting on an empty cache folder; gocryptfs keeps none.
cold() { # system
  case $1 in
    hc) hc_empty_cache ;;
    rc)
      rc_stop
      rm -rf "${rc_cache:?}"/*
      rc_start
      ;;
    gc) ;;
  esac
  drop_caches
}
mount_of() { case $1 in hc) echo "$hc_mount" ;; gc) echo "$gc_mount" ;; rc) echo "$rc_mount" ;; esac; }

# Seconds the command takes, timed by the shell itself: no process start of
# a clock in the figure.
timed() {
  local TIMEFORMAT=%3R
  { time "$@" >/dev/null 2>&1; } 2>&1
}
seq_read() { # system → MB/s
  calc "$size / $(timed dd if="$(mount_of "$1")/large.bin" of=/dev/null bs=1M) / 1000000"
}
# Open and read one byte, timed inside one process (a start of head alone
# takes longer than a warm disk's answer).
first_byte() { # system → ms
  python3 -c '
import os, sys, time
t = time.perf_counter()
fd = os.open(sys.argv[1], os.O_RDONLY)
os.read(fd, 1)
print((time.perf_counter() - t) * 1000)
os.close(fd)' "$(mount_of "$1")/large.bin"
}
random_reads() { # system jobs → IOPS
  drop_caches
  fio --name=rand --filename="$(mount_of "$1")/large.bin" --readonly --rw=randread --bs=4k \
    --ioengine=psync --numjobs="$2" --thread --time_based --runtime="$fio_seconds" \
    --norandommap --invalidate=1 --group_reporting --output-format=json 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["jobs"][0]["read"]["iops"])'
}
listing() { # system → ms
  drop_caches
  calc "$(timed ls -l "$(mount_of "$1")/small") * 1000"
}

declare -A figure
measure() { # name system command...
  local name=$1 sys=$2
  shift 2
  local values=()
  for _ in $(seq "$runs"); do values+=("$("$@")"); done
  figure[$name,$sys]=$(median "${values[@]}")
  printf '  %-10s %-9s %s\n' "$name" "$sys" "${values[*]}"
}

systems=(hc gc rc)
echo "Measuring ($runs runs each; every value, then medians below)"
for sys in "${systems[@]}"; do
  cold_seq() { cold "$1" && seq_read "$1"; }
  measure cold-seq "$sys" cold_seq "$sys"
  cold_first() { cold "$1" && first_byte "$1"; }
  measure first-byte "$sys" cold_first "$sys"
  seq_read "$sys" >/dev/null # fills the disk's cache
  warm_seq() { drop_caches && seq_read "$1"; }
  measure warm-seq "$sys" warm_seq "$sys"
  measure rand4k-1j "$sys" random_reads "$sys" 1
  measure rand4k-4j "$sys" random_reads "$sys" 4
  measure ls-l "$sys" listing "$sys"
done

# The copy and the time until it is stored, one new file per run: for
# Halcyra one more completed upload, for rclone the whole file listed by the
# remote, for gocryptfs the end of sync.
copy_timed() { # system n
  local sys=$1 n=$2 t c before=0
  if [ "$sys" = hc ]; then before=$(hc_stored); fi
  t=$(now)
  cp "$src/large.bin" "$(mount_of "$sys")/copy$n.bin"
  c=$(elapsed "$t")
  case $sys in
    hc)
      hc_more() { [ "$(hc_stored)" -gt "$before" ]; }
      wait_for 900 hc_more
      ;;
    gc) sync ;;
    rc) wait_for 900 rc_stored "copy$n.bin" ;;
  esac
  echo "$c $(elapsed "$t")"
}
n=0
for sys in "${systems[@]}"; do
  cps=() stored=()
  for _ in $(seq "$runs"); do
    n=$((n + 1))
    read -r c s <<<"$(copy_timed "$sys" "$n")"
    cps+=("$c") stored+=("$s")
    rm -f "$(mount_of "$sys")/copy$n.bin"
  done
  figure[cp,$sys]=$(median "${cps[@]}")
  figure[cp-stored,$sys]=$(median "${stored[@]}")
  printf '  %-10s %-9s %s\n' cp "$sys" "${cps[*]}"
  printf '  %-10s %-9s %s\n' cp-stored "$sys" "${stored[*]}"
done

# ---- report ----------------------------------------------------------------
higher_is_better() { case $1 in cold-seq | warm-seq | rand4k-1j | rand4k-4j) return 0 ;; *) return 1 ;; esac; }
unit() {
  case $1 in
    cold-seq | warm-seq) echo MB/s ;; rand4k-*) echo IOPS ;; first-byte | ls-l) echo ms ;; *) echo s ;;
  esac
}
echo
echo "Halcyra beside gocryptfs (tmpfs) and rclone crypt (WebDAV, loopback); $mib MiB, $files × 64 KiB, median of $runs"
printf '%-11s %12s %12s %12s %6s %12s %12s\n' figure Halcyra gocryptfs rclone unit "×gocryptfs" "×rclone"
for name in cold-seq warm-seq first-byte rand4k-1j rand4k-4j ls-l cp cp-stored; do
  h=${figure[$name,hc]} g=${figure[$name,gc]} r=${figure[$name,rc]}
  printf '%-11s %12.2f %12.2f %12.2f %6s %12.2f %12.2f\n' "$name" "$h" "$g" "$r" "$(unit "$name")" \
    "$(calc "$h / $g")" "$(calc "$h / $r")"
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
