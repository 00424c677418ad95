#!/bin/sh
# Runs a test program against a real Secret Service: a private session bus with gnome-keyring,
# unlocked with a throw-away password, in fresh data and runtime folders.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime"
unset DISPLAY
dbus-run-session -- sh -c '
  printf %s throwaway-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gdbus wait --session --timeout 5 org.freedesktop.secrets
  "$@"' sh "$@"
