#!/usr/bin/env bash
# Makes the self-mounting image file of the desktop program:
#   make_appimage.sh <installed tree> <runtime> <output file>
# <installed tree> holds usr/ as the packages install it (the programs stripped). The program's
# folder gets AppRun, the menu entry and the icon at its root, the installed usr/ tree, WebKit's
# helper processes under usr/lib/webkit2gtk-4.1 and, under usr/lib, every library that the
# programs and the helpers load except those named in base-libraries, with GIO's modules under
# usr/lib/gio/modules. Each carried ELF file finds the others through its run path ($ORIGIN), so no
# library path is set in the environment; what AppRun does set, it records for the program, which
# gives the programs it starts (a browser, say) the user's own environment.
set -euo pipefail
trap 'echo "make_appimage: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tree=$(realpath "$1")
runtime=$(realpath "$2")
out=$(realpath -m "$3")

for tool in mksquashfs patchelf ldd perl strip pkg-config; do
  command -v "$tool" >/dev/null || { echo "make_appimage: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brisel-appdir-XXXXXX")
trap 'rm -rf "$work"' EXIT
appdir=$work/AppDir
mkdir -p "$appdir/usr/lib"

# The programs and their shared files, as installed.
cp -a "$tree/usr/." "$appdir/usr/"
install -m 0755 "$here/AppRun" "$appdir/AppRun"
install -m 0644 "$tree/usr/share/applications/brisel-desktop.desktop" "$appdir/brisel-desktop.desktop"
install -m 0644 "$tree/usr/share/icons/hicolor/256x256/apps/brisel-desktop.png" "$appdir/brisel-desktop.png"
ln -s brisel-desktop.png "$appdir/.DirIcon"

# WebKit's helpers, from the folder whose path the library has built in.
webkit_lib=$(LD_LIBRARY_PATH= ldd "$appdir/usr/bin/brisel_desktop" | awk '$1 == "libwebkit2gtk-4.1.so.0" { print $3 }')
[ -f "$webkit_lib" ] || { echo "make_appimage: brisel_desktop does not load libwebkit2gtk-4.1.so.0" >&2; exit 1; }
helpers_src=$(dirname "$(realpath "$webkit_lib")")/webkit2gtk-4.1
helpers=$appdir/usr/lib/webkit2gtk-4.1
mkdir -p "$helpers/injected-bundle"
for p in WebKitWebProcess WebKitNetworkProcess WebKitGPUProcess; do
  [ -x "$helpers_src/$p" ] || { echo "make_appimage: $helpers_src/$p is missing" >&2; exit 1; }
  install -m 0755 "$helpers_src/$p" "$helpers/$p"
done
install -m 0644 "$helpers_src/injected-bundle/libwebkit2gtkinjectedbundle.so" "$helpers/injected-bundle/"

# The tray's indicator library is loaded at run time, so no program names it: it is carried as a
# root of its own.
# ldconfig lives in /sbin, which a user's PATH often lacks.
indicator=$(PATH=$PATH:/sbin:/usr/sbin ldconfig -p | awk '$1 == "libayatana-appindicator3.so.1" && !found { print $NF; found = 1 }')
[ -n "$indicator" ] || { echo "make_appimage: libayatana-appindicator3.so.1 is not installed" >&2; exit 1; }
install -m 0644 "$(realpath "$indicator")" "$appdir/usr/lib/libayatana-appindicator3.so.1"

# GIO's modules, which GIO finds through AppRun in usr/lib/gio/modules: the TLS backend (HTTPS for
# the updater and WebKit), the proxy resolvers and the settings backend the host's copies provided,
# built for the GLib the image carries. GIO loads nothing from the host's folder.
gio_src=$(pkg-config --variable=giomoduledir gio-2.0)
gio_modules=$appdir/usr/lib/gio/modules
mkdir -p "$gio_modules"
[ -f "$gio_src/libgiognutls.so" ] || { echo "make_appimage: $gio_src/libgiognutls.so is missing (glib-networking)" >&2; exit 1; }
for m in libgiognutls.so libgiolibproxy.so libgiognomeproxy.so libdconfsettings.so; do
  if [ -f "$gio_src/$m" ]; then install -m 0644 "$gio_src/$m" "$gio_modules/$m"; fi
done

# Image loaders: only those built into the carried gdk-pixbuf (PNG, JPEG), through a list of its own
# that names none, so no loader of the host's (built for its own version) is ever loaded.
mkdir -p "$appdir/usr/lib/gdk-pixbuf-2.0"
echo '# No loaders beyond those built into the library.' > "$appdir/usr/lib/gdk-pixbuf-2.0/loaders.cache"
# GStreamer's plug-in folder for the image: empty, so none of the host's are loaded.
mkdir -p "$appdir/usr/lib/gstreamer-1.0"

# shellcheck source=base_set.sh
. "$here/base_set.sh"
base_set_load "$here/base-libraries"

# What a file names as NEEDED, carried unless it is of the base set; the carried ones are followed
# in turn. A base library's own dependencies are the host's: they are not followed.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
queue=("$appdir/usr/bin/brisel_desktop" "$appdir/usr/bin/quorix" "$helpers"/WebKit*Process
       "$helpers/injected-bundle/libwebkit2gtkinjectedbundle.so" "$appdir/usr/lib/libayatana-appindicator3.so.1"
       "$gio_modules"/*.so)
declare -A carried=([libayatana-appindicator3.so.1]=1)
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  declare -A where=()
  while read -r name arrow path _; do
    if [ "$arrow" = "=>" ]; then where[$name]=$path; fi
  done < <(LD_LIBRARY_PATH= ldd "$file")
  while read -r name; do
    in_base "$name" && continue
    [ -z "${carried[$name]:-}" ] || continue
    path=${where[$name]:-not}
    if [ "$path" = not ]; then
      echo "make_appimage: ${file#"$appdir"/} needs $name, which this system lacks" >&2
      exit 1
    fi
    carried[$name]=1
    install -m 0644 "$(realpath "$path")" "$appdir/usr/lib/$name"
    queue+=("$appdir/usr/lib/$name")
  done < <(needed "$file")
  unset where
done

# Run paths relative to each file.
for lib in "$appdir"/usr/lib/*.so*; do patchelf --set-rpath '$ORIGIN' "$lib"; done
for prog in "$appdir"/usr/bin/*; do patchelf --set-rpath '$ORIGIN/../lib' "$prog"; done
for p in "$helpers"/WebKit*Process; do patchelf --set-rpath '$ORIGIN/..' "$p"; done
patchelf --set-rpath '$ORIGIN/../..' "$helpers/injected-bundle/libwebkit2gtkinjectedbundle.so"
for m in "$gio_modules"/*.so; do patchelf --set-rpath '$ORIGIN/../..' "$m"; done
# GIO's list of what each module provides: file names only, so it holds wherever the image is.
querymodules=$(pkg-config --variable=gio_querymodules gio-2.0)
"$querymodules" "$gio_modules"

# The helpers' folder in the carried library: /proc/self/fd/9, which AppRun opens on the image's
# helpers, padded with slashes to the same length so that no other byte of the library moves.
HELPERS="$helpers_src" perl -e '
  my $from = $ENV{HELPERS};
  my $to = "/proc/self/fd/9";
  $to .= "/" x (length($from) - length($to));
  local $/;
  open(my $in, "<:raw", $ARGV[0]) or die "$ARGV[0]: $!";
  my $bytes = <$in>;
  close $in;
  my $count = () = $bytes =~ /\0\Q$from\E\0/g;
  die "make_appimage: the helpers folder $from is in $ARGV[0] $count times, not once\n" unless $count == 1;
  $bytes =~ s/\0\Q$from\E\0/\0$to\0/;
  open(my $o, ">:raw", $ARGV[0]) or die "$ARGV[0]: $!";
  print $o $bytes;
  close $o or die "$ARGV[0]: $!";
' "$appdir/usr/lib/libwebkit2gtk-4.1.so.0"

# The image, then the runtime with the image appended and the type's mark "AI" 2 at offset 8.
mksquashfs "$appdir" "$work/image" -all-root -noappend -no-xattrs -comp zstd -processors 4 -no-progress >/dev/null
strip -o "$work/runtime" "$runtime"
cat "$work/runtime" "$work/image" > "$out.part"
printf 'AI\002' | dd of="$out.part" bs=1 seek=8 conv=notrunc status=none
chmod 0755 "$out.part"
mv -f "$out.part" "$out"
echo "made ${out##*/}: $(du -h "$out" | cut -f1), ${#carried[@]} libraries carried"
