#!/usr/bin/env bash
# A desktop session of its own for one test program: a virtual display, a private session bus and
# an unlocked gnome-keyring on it, with data and runtime folders that nothing else uses.
#   session.sh <program> [args...]
set -euo pipefail

if [ -z "${BRISEL_E2E_SESSION:-}" ]; then
  dir=$(mktemp -d /tmp/brisel-session-XXXXXX)
  trap 'rm -rf "$dir"' EXIT
  mkdir -p "$dir/data" "$dir/runtime"
  chmod 700 "$dir/runtime"
  export XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/runtime" BRISEL_E2E_SESSION=1
  # Not exec: the trap removes the folders afterwards.
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$@"
  exit $?
fi

printf %s e2e-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gdbus wait --session --timeout 5 org.freedesktop.secrets
exec "$@"
