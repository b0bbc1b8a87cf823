#!/usr/bin/env bash
# Installs every Debian package Halcyra needs to build, run and test.
# Idempotent: does nothing (quietly) when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libicu-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev curl
  nlohmann-json3-dev libcpp-httplib-dev
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11
  libfuse3-dev fuse3 util-linux systemd
  qt6-base-dev qt6-base-dev-tools libgl-dev
  python3-fonttools python3-brotli
  procps psmisc tzdata poppler-utils adduser
  xvfb xdotool x11-utils libxcb1-dev qt6-qpa-plugins
  gocryptfs rclone fio
  ccache faketime locales lld
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

# The German locale the clock and locale tests run in.
german_locale() {
  locale -a 2>/dev/null | grep -qix 'de_DE.utf8' && return 0
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -eq 0 ]; then
  german_locale
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
german_locale
