#!/usr/bin/env bash
# Installs what is missing, builds what the run starts (the application, the
# daemon, the service and its sign-in tool) and brings Halcyra up against the
# development service on loopback: the service, a development account signed
# in for a data folder, and the drive mounted with halcyrafs (or, with a
# display, the tray application, which mounts it itself). Ctrl-C unmounts and
# stops everything.
#
#   bash scripts/run.sh --another-computer
# while a run is up: a second data folder for the same account (as another
# computer would see the drive), on the first run's service and Secret
# Service, mounted at ~/Halcyra2 by default. Its Ctrl-C stops only itself.
#
# Settings (environment):
#   HC_DEV_PORT     the service's port (8787; 0 picks a free one)
#   HC_DEV_DATA     the service's data folder (~/.local/share/halcyra-devserver)
#   HC_DEV_EMAIL    the development account (dev@example.com)
#   HC_HOME         the data folder (~/.local/share/halcyra-dev/home)
#   HC_MOUNT        where the drive appears (~/Halcyra)
#   HC_DEV_KEYRING  where a Secret Service started for the run keeps its
#                   keyring, when none is running (~/.local/share/halcyra-dev/keyring)
#   HC_DEV_KEYRING_PASSWORD  that keyring's password (halcyra-dev-keyring)
#   HC_BUILD_DIR    the build folder (build); HC_SKIP_BUILD=1 uses it as it is
#   HC_DEV_SERVICE_ARGS  more arguments for the service (tests: --test-mode)
set -euo pipefail
cd "$(dirname "$0")/.."
another=0
case "${1:-}" in
  --another-computer) another=1 ;;
  '') ;;
  *)
    echo "usage: bash scripts/run.sh [--another-computer]" >&2
    exit 64
    ;;
esac
build=${HC_BUILD_DIR:-build}
if [ "${HC_SKIP_BUILD:-}" != 1 ]; then
  bash scripts/install-deps.sh
  # Only what the run starts: the test programs and benchmarks are the test
  # command's to build.
  for target in halcyra halcyrafs halcyra-devserver halcyra-dev-signin; do
    HC_TARGET=$target bash scripts/build.sh "$build"
  done
fi
build=$(cd "$build" && pwd)

share=${XDG_DATA_HOME:-$HOME/.local/share}
devroot=$share/halcyra-dev
# A run that is up leaves its service's address and its session bus here, for
# a run of another computer to join.
runfile=$devroot/run.env
port=${HC_DEV_PORT:-8787}
devdata=${HC_DEV_DATA:-$share/halcyra-devserver}
email=${HC_DEV_EMAIL:-dev@example.com}
if [ "$another" = 1 ]; then
  home=${HC_HOME:-$devroot/home2}
  mount=${HC_MOUNT:-$HOME/Halcyra2}
else
  home=${HC_HOME:-$devroot/home}
  mount=${HC_MOUNT:-$HOME/Halcyra}
fi
mkdir -p "$devdata" "$mount" "$devroot"
mount=$(cd "$mount" && pwd)
# A data folder that another user owns, or a folder above it that another user
# could change, is refused before anything starts (or is made): its session
# could send the sign-in to a server of theirs. The check answers the folder
# with every link and .. resolved, and the run works in that one from here on,
# so no link on the way can be re-pointed while it runs. The sign-in makes it
# owner-only when it is missing.
if ! home=$("$build/DevServer/tools/halcyra-dev-signin" --check-data-folder "$home"); then
  echo "Choose a data folder of your own with HC_HOME." >&2
  exit 1
fi

is_mounted() { findmnt -rn -M "$mount" >/dev/null 2>&1; }
if is_mounted; then
  echo "Something is already mounted at $mount: unmount it (fusermount3 -u $mount) or set HC_MOUNT" >&2
  exit 1
fi

# Children run in sessions of their own, so a Ctrl-C reaches only this script,
# which then stops them in order: the application, the disk, the service, and
# the private bus with its keyring when the run started them.
runtime=$(mktemp -d /tmp/halcyra-run-XXXXXX)
server_pid='' app_pid='' daemon_pid='' bus_pid=''
stop_status=0
# Whether the process is there and not yet ended (an ended child stays a
# zombie until it is waited for).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
stop() {
  trap '' INT TERM
  if [ -n "$app_pid" ]; then
    kill -TERM "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  if is_mounted; then
    echo "Unmounting $mount"
    # Never lazily: a busy disk is retried, then left mounted and said so.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      fusermount3 -u "$mount" 2>/dev/null && break
      sleep 1
    done
  fi
  if is_mounted; then
    # halcyrafs serves it until it is unmounted: no wait for it here.
    echo "$mount is still busy: close what uses it, then fusermount3 -u $mount" >&2
    stop_status=1
  elif [ -n "$daemon_pid" ]; then
    # halcyrafs ends once the disk is unmounted here, also while a copy of the
    # mount in another mount namespace is still held; its wait for uploads is
    # its to say and to bound.
    wait "$daemon_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    # It waits for its clients' connections; a halcyrafs left running keeps
    # its own open, so the wait is bounded.
    for _ in $(seq 50); do running "$server_pid" || break; sleep 0.1; done
    if running "$server_pid"; then kill -KILL "$server_pid" 2>/dev/null || true; fi
    wait "$server_pid" 2>/dev/null || true
  fi
  # gnome-keyring-daemon leaves when its bus goes.
  if [ -n "$bus_pid" ]; then kill -TERM "$bus_pid" 2>/dev/null || true; fi
  if [ "$another" = 0 ]; then rm -f "$runfile"; fi
  rm -rf "$runtime"
  echo "Stopped."
}
on_signal() {
  stop
  exit "$stop_status"
}
trap on_signal INT TERM

# The sign-in keeps its secrets in the Secret Service. Without one on the
# session bus, the run starts a private bus and a keyring of its own that lasts
# from run to run, so the next run finds the same sign-in.
has_secret_service() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 1
  local names
  names=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames 2>/dev/null) || return 1
  names+=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListActivatableNames 2>/dev/null) || true
  grep -q '"org.freedesktop.secrets"' <<<"$names"
}
if [ "$another" = 1 ]; then
  # The first run's service and Secret Service, where its recovery key is kept.
  if [ ! -f "$runfile" ]; then
    echo "No run is up: start one first (bash scripts/run.sh), then this one beside it." >&2
    rm -rf "$runtime"
    exit 1
  fi
  server=$(sed -n 's/^server=//p' "$runfile")
  export DBUS_SESSION_BUS_ADDRESS
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 's/^bus=//p' "$runfile")
  echo "Another computer: the service at $server, data folder $home"
elif ! has_secret_service; then
  keyring=${HC_DEV_KEYRING:-$devroot/keyring}
  mkdir -p -m 0700 "$keyring"
  if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -w "${XDG_RUNTIME_DIR}" ]; then
    export XDG_RUNTIME_DIR=$runtime
  fi
  bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=${bus%%$'\n'*}
  bus_pid=${bus##*$'\n'}
  # gnome-keyring keeps its keyrings under $XDG_DATA_HOME/keyrings: only the
  # daemon sees the run's own folder.
  eval "$(printf '%s' "${HC_DEV_KEYRING_PASSWORD:-halcyra-dev-keyring}" |
    XDG_DATA_HOME=$keyring gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  export GNOME_KEYRING_CONTROL
  echo "No Secret Service was running: started one for this run, keyring in $keyring"
fi

if [ "$another" = 0 ]; then
  setsid "$build/DevServer/halcyra-devserver" --listen "127.0.0.1:$port" --data "$devdata" --dev \
    ${HC_DEV_SERVICE_ARGS:-} >"$runtime/server.out" 2>"$runtime/server.log" &
  server_pid=$!
  server=''
  for _ in $(seq 100); do
    server=$(head -n1 "$runtime/server.out")
    [ -n "$server" ] && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      cat "$runtime/server.log" >&2
      server_pid=''
      stop
      exit 1
    fi
    sleep 0.1
  done
  if [ -z "$server" ]; then
    echo "The development service did not start" >&2
    stop
    exit 1
  fi
  echo "Development service (development mode) at $server, data in $devdata"
  printf 'server=%s\nbus=%s\n' "$server" "${DBUS_SESSION_BUS_ADDRESS:-}" >"$runfile"
fi

echo "Data folder: $home"
if ! "$build/DevServer/tools/halcyra-dev-signin" --keep-recovery-key "$devdata" \
  "$server" "$email" "$home"; then
  echo "Signing $email in failed. An account of an earlier service data folder whose recovery key" \
    "is gone can be left behind with another HC_DEV_EMAIL." >&2
  stop
  exit 1
fi

# The application counts only a user's own mount as its drive, never root's,
# so as root it would mount again and again: root gets the drive alone.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "$(id -u)" -ne 0 ]; then
  # The application mounts the drive itself. A mount point the user owns
  # needs no privileged helper; the run keeps its own defaults file so the
  # user's are left alone.
  config=$devroot/config
  mkdir -p "$config/Halcyra"
  printf '{"HCMountPoint": "%s"}\n' "$mount" >"$config/Halcyra/defaults.json"
  echo "Starting the tray application; it mounts the drive at $mount"
  HC_SERVER=$server HC_HOME=$home XDG_CONFIG_HOME=$config setsid "$build/App/halcyra" &
  app_pid=$!
  echo "Press Ctrl-C to quit the application, unmount and stop."
  # The same line as the drive-only run, once the application has mounted.
  while kill -0 "$app_pid" 2>/dev/null; do
    if is_mounted; then
      echo "Halcyra is mounted at $mount"
      break
    fi
    sleep 0.2
  done
  wait "$app_pid" || true
  app_pid=''
  stop
  exit 0
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running the drive alone, without the tray application."
else
  echo "Running as root: the tray application runs only as a user; running the drive alone. The README (Run) says how a user of this machine runs it on your display."
fi
# Its words (what it waits for when stopped) come out with the run's own.
setsid "$build/FSModule/halcyrafs" "$home" "$mount" -f 2>&1 &
daemon_pid=$!
for _ in $(seq 600); do
  is_mounted && break
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    wait "$daemon_pid" && status=0 || status=$?
    daemon_pid=''
    echo "halcyrafs exited $status before mounting (see the system log, app.halcyra)" >&2
    stop
    exit 1
  fi
  sleep 0.1
done
if ! is_mounted; then
  echo "halcyrafs didn't mount in 60 seconds" >&2
  stop
  exit 1
fi
echo "Halcyra is mounted at $mount"
echo "Copy files in and list them (cp FILE $mount/; ls -l $mount). Press Ctrl-C to unmount and stop."
# Until Ctrl-C, or until the disk goes away some other way.
wait "$daemon_pid" || true
daemon_pid=''
stop
exit "$stop_status"
