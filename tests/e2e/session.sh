#!/usr/bin/env bash
# A desktop session of its own for one test program: a virtual display, a private session bus and
# an unlocked gnome-keyring on it, with data and runtime folders that nothing else uses.
#   session.sh <program> [args...]
set -euo pipefail

if [ -z "${BRISEL_E2E_SESSION:-}" ]; then
  dir=$(mktemp -d /tmp/brisel-session-XXXXXX)
  mkdir -p "$dir/data" "$dir/runtime"
  chmod 700 "$dir/runtime"
  # Xvfb picks a free display itself and says which (xvfb-run -a can race with other tests).
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
  for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
  if [ ! -s "$dir/display" ]; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n1 "$dir/display")"
  export XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/runtime" BRISEL_E2E_SESSION=1
  status=0
  dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi

printf %s e2e-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gdbus wait --session --timeout 5 org.freedesktop.secrets
exec "$@"
