#!/bin/sh
# Runs a test program with no session bus to reach, so no keyring at all.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR="$tmp" "$@"
