#!/usr/bin/env bash
# Installs what is missing, builds everything and runs Halcyra against the
# development service on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
port=${HC_DEV_PORT:-8787}
data=${HC_DEV_DATA:-$HOME/.local/share/halcyra-devserver}
mkdir -p "$data"
echo "Starting the development service (development mode) on 127.0.0.1:$port, data in $data"
exec build/DevServer/halcyra-devserver --listen "127.0.0.1:$port" --data "$data" --dev
