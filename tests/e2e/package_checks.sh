#!/usr/bin/env bash
# Checks on the packages that build_package.sh made:
#   package_checks.sh <check> <packages folder> <source folder>
# checks: lintian, contents, requires, desktop-file
set -euo pipefail

check=$1
dir=$(realpath "$2")
src=$3
deb=$(ls "$dir"/*.deb)
rpm=$(ls "$dir"/*.rpm)

fail() { echo "FAIL: $*" >&2; status=1; }
status=0

# What both packages must hold, and the mode each file must have.
expected_files() {
  cat <<'LIST'
0755 /usr/bin/brisel_desktop
0755 /usr/bin/quorix
0644 /usr/share/applications/brisel-desktop.desktop
0644 /usr/share/icons/hicolor/32x32/apps/brisel-desktop.png
0644 /usr/share/icons/hicolor/128x128/apps/brisel-desktop.png
0644 /usr/share/icons/hicolor/256x256/apps/brisel-desktop.png
0644 /usr/share/doc/brisel-desktop/OFL-Inter.txt
0644 /usr/share/doc/brisel-desktop/OFL-JetBrainsMono.txt
0644 /usr/share/doc/brisel-desktop/copyright
LIST
}

# The shared libraries the two programs load at start; the RPM must require each of them.
expected_libraries() {
  cat <<'LIST'
libwebkit2gtk-4.1.so.0
libjavascriptcoregtk-4.1.so.0
libgtk-3.so.0
libsoup-3.0.so.0
libgio-2.0.so.0
libglib-2.0.so.0
libgobject-2.0.so.0
libgdk_pixbuf-2.0.so.0
libbrotlidec.so.1
libcurl.so.4
libcrypto.so.3
libsecret-1.so.0
libsqlite3.so.0
libyaml-cpp.so.0.7
libstdc++.so.6
libc.so.6
LIST
}

case $check in
  lintian)
    # Errors fail; warnings and notes are shown.
    if out=$(lintian --fail-on error --display-level '>=warning' "$deb" 2>&1); then echo "$out"
    else echo "$out" >&2; fail "lintian reports errors"; fi
    ;;

  contents)
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '{ sub(/^\./, "", $6); print $1, $6 }' > "$scratch/deb"
    rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" > "$scratch/rpm"
    while read -r mode path; do
      want=$( [ "$mode" = 0755 ] && echo -rwxr-xr-x || echo -rw-r--r-- )
      for kind in deb rpm; do
        got=$(awk -v p="$path" '$2 == p { print $1 }' "$scratch/$kind")
        if [ -z "$got" ]; then fail "$kind lacks $path"
        elif [ "$got" != "$want" ]; then fail "$kind has $path as $got, not $want"
        fi
      done
    done < <(expected_files)
    # The changelog is Debian's own.
    grep -q ' /usr/share/doc/brisel-desktop/changelog.gz$' "$scratch/deb" || fail "deb lacks its changelog"
    # Nothing else: no test helper (the walk's page driver, say) ever travels in a package. RPM adds
    # its build-id links.
    for kind in deb rpm; do
      extra=$(awk '$1 !~ /^d/ { print $2 }' "$scratch/$kind" | grep -v '^/usr/lib/\.build-id/' \
        | grep -vxF -f <(expected_files | awk '{ print $2 }'; echo /usr/share/doc/brisel-desktop/changelog.gz) || true)
      [ -z "$extra" ] || fail "$kind holds files nobody listed: $extra"
    done
    # Both programs are stripped, in both packages.
    for kind in deb rpm; do
      mkdir -p "$scratch/x-$kind"
      if [ $kind = deb ]; then dpkg-deb -x "$deb" "$scratch/x-$kind"
      else (cd "$scratch/x-$kind" && rpm2cpio "$rpm" | cpio -idm --quiet); fi
      for prog in brisel_desktop quorix; do
        f="$scratch/x-$kind/usr/bin/$prog"
        info=$(file -b "$f")
        case $info in *", stripped"*) ;; *) fail "$kind: $prog is not stripped ($info)" ;; esac
      done
      cmp -s "$scratch/x-$kind/usr/share/applications/brisel-desktop.desktop" \
        "$src/apps/desktop/packaging/brisel-desktop.desktop" || fail "$kind: the .desktop file differs from the source"
    done
    ;;

  requires)
    reqs=$(rpm -qpR "$rpm")
    while read -r lib; do
      grep -q "^${lib//./\\.}()(64bit)\$" <<<"$reqs" || fail "rpm does not require $lib"
    done < <(expected_libraries)
    # And the Debian package names them through their packages.
    depends=$(dpkg-deb -f "$deb" Depends)
    for pkg in libwebkit2gtk-4.1-0 libgtk-3-0 libsoup-3.0-0 libsecret-1-0 libsqlite3-0 libcurl4; do
      grep -q "\\b$pkg\\b" <<<"$depends" || fail "deb does not depend on $pkg"
    done
    ;;

  desktop-file)
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    dpkg-deb -x "$deb" "$scratch"
    f="$scratch/usr/share/applications/brisel-desktop.desktop"
    # Hints count as findings too: the entry should be clean.
    out=$(desktop-file-validate "$f" 2>&1) || fail "desktop-file-validate failed"
    [ -z "$out" ] || fail "desktop-file-validate: $out"
    # The entry starts a program and shows an icon that the package holds.
    exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$f")
    icon=$(sed -n 's/^Icon=//p' "$f")
    [ -x "$scratch/usr/bin/$exec_name" ] || fail "Exec=$exec_name is not in /usr/bin of the package"
    [ -f "$scratch/usr/share/icons/hicolor/128x128/apps/$icon.png" ] || fail "Icon=$icon is not in the package"
    ;;

  *)
    echo "unknown check: $check" >&2
    exit 2
    ;;
esac

[ $status -eq 0 ] && echo "ok: $check"
exit $status
