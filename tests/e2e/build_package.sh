#!/usr/bin/env bash
# Builds the release tree of its own and packs it, as a user's package is made:
#   build_package.sh <source folder> <build folder>
# Leaves exactly one .deb, one .rpm and one .AppImage in <build folder>/packages.
set -euo pipefail

src=$1
out=$(realpath -m "$2")
jobs=$(( $(nproc 2>/dev/null || echo 4) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1

if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
fi
# A release build: no sanitizers, whatever the test tree was configured with.
unset ASAN_OPTIONS UBSAN_OPTIONS

if [ ! -f "$out/build.ninja" ]; then
  cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISEL_TESTS=OFF -DBRISEL_SANITIZE=OFF >/dev/null
fi
cmake --build "$out" -j "$jobs"
rm -rf "$out/packages"
mkdir -p "$out/packages"
(cd "$out" && cpack -B "$out/packages" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; exit 1; }
# cpack leaves its staging folder beside the packages, and the External generator (the image
# file's) its description of the staged tree.
rm -rf "$out/packages/_CPack_Packages" "$out"/packages/*.json

debs=("$out"/packages/*.deb)
rpms=("$out"/packages/*.rpm)
images=("$out"/packages/*.AppImage)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ] || [ ${#rpms[@]} -ne 1 ] || [ ! -f "${rpms[0]}" ] ||
   [ ${#images[@]} -ne 1 ] || [ ! -f "${images[0]}" ]; then
  echo "expected one .deb, one .rpm and one .AppImage in $out/packages, found:" >&2
  ls -l "$out/packages" >&2
  exit 1
fi
echo "built ${debs[0]##*/}, ${rpms[0]##*/} and ${images[0]##*/}"
