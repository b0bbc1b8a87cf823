#!/usr/bin/env bash
# Runs a command in a mount namespace of its own, private from the start: a
# namespace that something else on the machine makes meanwhile (a container,
# a sandbox, `unshare -m`) gets no copy of the mounts the command makes, and
# whatever it leaves mounted goes with the namespace when its last process
# ends. The new namespace begins with copies of the current one's mounts;
# those of FUSE disks would keep their daemons serving after the disks are
# unmounted outside, for as long as the command runs, so those copies are
# let go of first (inside the private namespace only).
# Making one needs root: any other user runs the command in the current
# namespace, which is said. HC_IN_OWN_MOUNT_NAMESPACE is set for the command
# either way, so a script that runs itself through this one does so once.
# Usage: scripts/own-mount-namespace.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${1:-}" = --inside ]; then
  shift
  findmnt -rn -o FSTYPE,TARGET | while read -r type target; do
    case $type in
      fuse | fuse.* | fuseblk*) umount -l "$(printf '%b' "$target")" 2>/dev/null || true ;;
    esac
  done
  exec "$@"
fi
export HC_IN_OWN_MOUNT_NAMESPACE=1
if unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private bash "$0" --inside "$@"
fi
echo "No mount namespace of its own (that needs root): mounting in the current one," \
  "where a namespace made meanwhile elsewhere can copy the mounts." >&2
exec "$@"
