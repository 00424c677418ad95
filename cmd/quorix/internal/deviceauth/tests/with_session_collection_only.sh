#!/bin/sh
# Runs a test program against gnome-keyring started without unlocking: on a fresh data folder it
# then has only its session collection, with neither a login collection nor a default alias.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime"
unset DISPLAY
dbus-run-session -- sh -c '
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  gdbus wait --session --timeout 5 org.freedesktop.secrets
  "$@"' sh "$@"
