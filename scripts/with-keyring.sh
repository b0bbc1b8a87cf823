#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked Secret Service
# (gnome-keyring-daemon), so tests use the real credential store.
# Usage: scripts/with-keyring.sh COMMAND [ARGS...]
set -euo pipefail
if [ -z "${HC_IN_KEYRING_SESSION:-}" ]; then
  export HC_IN_KEYRING_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
# A throw-away keyring under a private home so nothing of the user's is touched.
keyhome=$(mktemp -d /tmp/halcyra-keyring-XXXXXX)
trap 'rm -rf "$keyhome"' EXIT
export XDG_DATA_HOME="$keyhome/data" XDG_CONFIG_HOME="$keyhome/config" XDG_CACHE_HOME="$keyhome/cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -w "${XDG_RUNTIME_DIR}" ]; then
  export XDG_RUNTIME_DIR="$keyhome/run"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
fi
eval "$(printf 'halcyra-test-keyring' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
"$@"
