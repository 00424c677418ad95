#!/usr/bin/env bash
# Checks on the packages that build_package.sh made:
#   package_checks.sh <check> <packages folder> <source folder>
# checks: lintian, contents, requires, desktop-file, appimage-contents, appimage-libraries, appimage-glibc
set -euo pipefail

check=$1
dir=$(realpath "$2")
src=$3
deb=$(ls "$dir"/*.deb)
rpm=$(ls "$dir"/*.rpm)
appimage=$(ls "$dir"/*.AppImage)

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

  appimage-contents)
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    # The type's mark, and the image where the runtime's ELF section headers end.
    mark=$(od -An -tx1 -j8 -N3 "$appimage" | tr -d ' ')
    [ "$mark" = 414902 ] || fail "the bytes at offset 8 are $mark, not AI 02"
    elf_end=$(readelf -h "$appimage" | awk -F: '
      /Start of section headers/ { split($2, a, " "); off = a[1] }
      /Size of section headers/ { split($2, a, " "); size = a[1] }
      /Number of section headers/ { split($2, a, " "); n = a[1] }
      END { print off + size * n }')
    offset=$("$appimage" --appimage-offset) || fail "--appimage-offset failed"
    [ "$offset" = "$elf_end" ] || fail "--appimage-offset says $offset, the ELF section headers end at $elf_end"
    magic=$(dd if="$appimage" bs=1 skip="$elf_end" count=4 status=none)
    [ "$magic" = hsqs ] || fail "no squashfs image at offset $elf_end"
    # The runtime needs nothing beyond the C library.
    needed=$(readelf -d "$appimage" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -vx -e libc.so.6 -e ld-linux-x86-64.so.2 || true)
    [ -z "$needed" ] || fail "the runtime needs more than the C library: $needed"
    (cd "$scratch" && "$appimage" --appimage-extract) || fail "--appimage-extract failed"
    root=$scratch/squashfs-root
    while read -r mode path; do
      if [ ! -f "$root/$path" ]; then fail "the image lacks $path"; continue; fi
      got=$(stat -c %a "$root/$path")
      [ "$got" = "${mode#0}" ] || fail "the image has $path as $got, not $mode"
    done <<'LIST'
0755 AppRun
0644 brisel-desktop.desktop
0644 brisel-desktop.png
0755 usr/bin/brisel_desktop
0755 usr/bin/quorix
0644 usr/share/applications/brisel-desktop.desktop
0644 usr/share/doc/brisel-desktop/copyright
0644 usr/share/doc/brisel-desktop/OFL-Inter.txt
0755 usr/lib/webkit2gtk-4.1/WebKitWebProcess
0755 usr/lib/webkit2gtk-4.1/WebKitNetworkProcess
0644 usr/lib/webkit2gtk-4.1/injected-bundle/libwebkit2gtkinjectedbundle.so
0644 usr/lib/libwebkit2gtk-4.1.so.0
0644 usr/lib/libayatana-appindicator3.so.1
0644 usr/lib/gio/modules/libgiognutls.so
0644 usr/lib/gio/modules/giomodule.cache
0644 usr/lib/gdk-pixbuf-2.0/loaders.cache
LIST
    for prog in brisel_desktop quorix; do
      info=$(file -b "$root/usr/bin/$prog")
      case $info in *", stripped"*) ;; *) fail "$prog in the image is not stripped ($info)" ;; esac
    done
    cmp -s "$root/brisel-desktop.desktop" "$src/apps/desktop/packaging/brisel-desktop.desktop" ||
      fail "the image's menu entry differs from the source"
    cmp -s "$root/brisel-desktop.png" "$src/apps/desktop/backend/icons/128x128@2x.png" ||
      fail "the image's icon is not the 256x256 icon the packages install"
    icon=$(sed -n 's/^Icon=//p' "$root/brisel-desktop.desktop")
    [ -f "$root/$icon.png" ] || fail "Icon=$icon is not at the image's root"
    # WebKit's copy looks for its helpers where AppRun opens them, never in the host's folder.
    grep -qa '/proc/self/fd/9//' "$root/usr/lib/libwebkit2gtk-4.1.so.0" || fail "the carried WebKit does not name /proc/self/fd/9"
    ! grep -qa '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/\?$' <(strings "$root/usr/lib/libwebkit2gtk-4.1.so.0") ||
      fail "the carried WebKit still names the host's helpers folder"
    # Nothing of the tests travels (the walk's page driver, say).
    extra=$(find "$root" -name '*driver*' -o -name '*e2e*' -o -name '*fake*')
    [ -z "$extra" ] || fail "the image holds test files: $extra"
    ;;

  appimage-libraries)
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    (cd "$scratch" && "$appimage" --appimage-extract) || fail "--appimage-extract failed"
    root=$scratch/squashfs-root
    # shellcheck source=../../apps/desktop/appimage/base_set.sh
    . "$src/apps/desktop/appimage/base_set.sh"
    base_set_load "$src/apps/desktop/appimage/base-libraries"
    # Every ELF file of the image: the programs, WebKit's helpers and bundle, every carried library.
    # Each library that one of them names, unless it is of the base set, must resolve inside the
    # image through the file's own run path. (What a base library needs in turn is the host's.)
    checked=0
    while IFS= read -r -d '' f; do
      [ "$(head -c4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
      checked=$((checked + 1))
      rel=${f#"$root"/}
      declare -A where=()
      while read -r name arrow path _; do
        if [ "$arrow" = "=>" ]; then where[$name]=$path; fi
      done < <(LD_LIBRARY_PATH= ldd "$f" 2>/dev/null)
      while read -r name; do
        path=${where[$name]:-not found}
        if in_base "$name"; then
          [ "${path#"$root"/}" = "$path" ] || fail "$rel: $name of the base set is carried in $path"
        elif [ "$path" = "not found" ]; then fail "$rel: $name is not found"
        elif [ "${path#"$root"/}" = "$path" ]; then fail "$rel: $name resolves outside the image, to $path"
        fi
      done < <(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
      unset where
    done < <(find "$root" -type f -print0)
    [ "$checked" -gt 100 ] || fail "only $checked ELF files found in the image"
    ;;

  appimage-glibc)
    # The oldest C library and libstdc++ the image runs with: the highest GLIBC_ and GLIBCXX_
    # versions that any of its ELF files asks the dynamic loader for. The README states them; the
    # runtime (which must start wherever the program can, to say what is missing at least) asks for
    # no newer C library than the program's files.
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    (cd "$scratch" && "$appimage" --appimage-extract) || fail "--appimage-extract failed"
    # highest <GLIBC|GLIBCXX> <files...>: the highest version of that name the files require.
    highest() {
      local name=$1; shift
      for f in "$@"; do
        objdump -p "$f" 2>/dev/null | awk -v n="$name" '/^Version References:/ { on = 1; next } on && /^$/ { on = 0 }
          on && $NF ~ ("^" n "_[0-9.]+$") { sub(n "_", "", $NF); print $NF }'
      done | sort -V | tail -n1
    }
    elves=()
    while IFS= read -r -d '' f; do
      [ "$(head -c4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && elves+=("$f")
    done < <(find "$scratch/squashfs-root" -type f -print0)
    [ ${#elves[@]} -gt 100 ] || fail "only ${#elves[@]} ELF files found in the image"
    glibc=$(highest GLIBC "${elves[@]}")
    glibcxx=$(highest GLIBCXX "${elves[@]}")
    runtime_glibc=$(highest GLIBC "$appimage")
    echo "the image's files need GLIBC_$glibc and GLIBCXX_$glibcxx; the runtime GLIBC_${runtime_glibc:-(none)}"
    [ -n "$glibc" ] && [ -n "$glibcxx" ] || fail "no GLIBC_ or GLIBCXX_ version found in the image"
    if [ -n "$runtime_glibc" ] && [ "$(printf '%s\n' "$runtime_glibc" "$glibc" | sort -V | tail -n1)" != "$glibc" ]; then
      fail "the runtime needs GLIBC_$runtime_glibc, newer than the program's GLIBC_$glibc"
    fi
    readme=$src/README.md
    stated=$(grep -o 'needs glibc [0-9.]* or newer and libstdc++ with GLIBCXX_[0-9.]* or newer' "$readme" || true)
    [ "$(grep -c . <<<"$stated")" = 1 ] || fail "README.md does not state once what the image needs (\"needs glibc X or newer and libstdc++ with GLIBCXX_Y or newer\")"
    want="needs glibc $glibc or newer and libstdc++ with GLIBCXX_$glibcxx or newer"
    [ "$stated" = "$want" ] || fail "README.md says \"$stated\"; the image's files say \"$want\""
    ;;

  *)
    echo "unknown check: $check" >&2
    exit 2
    ;;
esac

[ $status -eq 0 ] && echo "ok: $check"
exit $status
