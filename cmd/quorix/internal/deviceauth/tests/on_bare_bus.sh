#!/bin/sh
# Runs a test program on a private session bus that has no Secret Service and cannot start one.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
env -u DISPLAY XDG_RUNTIME_DIR="$tmp" dbus-run-session --config-file="$here/bare_bus.conf" -- "$@"
