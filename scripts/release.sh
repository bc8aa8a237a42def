#!/usr/bin/env bash
# Builds the release executables into dist/, named as "plr update" looks for
# them: plr-linux-amd64 and plr-windows-amd64.exe, stripped, each with its
# debug information beside it (<name>.debug, which the stripped file names
# in its GNU debug link, so gdb finds it there), and SHA256SUMS over
# everything in dist/. Arguments pick the platforms ("linux", "windows";
# both when none is given). Installs its packages first (scripts/setup.sh;
# the Windows toolchain is about 1.5 GB).
#
# Reproducible: the same commit gives the same bytes wherever the tree is
# checked out. Source and build paths are mapped to "." in the debug
# information and in __FILE__ (-ffile-prefix-map), archives are written
# without time stamps (Debian's ar is deterministic), the GNU build id is a
# hash of the contents, and the Windows linker writes no time stamp into the
# PE header (--no-insert-timestamp). SOURCE_DATE_EPOCH is the commit's time:
# MinGW's objcopy writes it into the PE header of the stripped executable and
# the debug file, where it would otherwise write the time of the build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

platforms=("$@")
((${#platforms[@]} > 0)) || platforms=(linux windows)
for p in "${platforms[@]}"; do
  case "$p" in
    linux | windows) ;;
    *) echo "release: unknown platform $p (known: linux, windows)" >&2; exit 2 ;;
  esac
done
if [[ " ${platforms[*]} " == *" windows "* ]]; then
  bash scripts/setup.sh windows
else
  bash scripts/setup.sh
fi

export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}"
export LC_ALL=C TZ=UTC
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # A ccache base_dir makes the compiler see relative source paths, which
  # -ffile-prefix-map then leaves as they are: the debug information (and
  # with it the build id of the stripped executable) would depend on the
  # cache's settings.
  export CCACHE_BASEDIR=
fi
common=(
  -G Ninja -DPLR_BUILD_TESTS=OFF -DPLR_BUILD_BENCH=OFF
  "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$root=."
  "${launcher[@]}"
)
mkdir -p dist

# build <platform> <build dir> <objcopy> <built executable> <release name> [cmake arguments]
build() {
  local platform=$1 dir=$2 objcopy=$3 built=$4 name=$5
  shift 5
  local start=$SECONDS
  echo "== release $platform: configure $dir" >&2
  cmake -S . -B "$dir" "${common[@]}" "$@" >/dev/null
  echo "== release $platform: build (ninja shows each step)" >&2
  cmake --build "$dir" --target plr -j "${PLR_JOBS:-2}"
  rm -f "dist/$name" "dist/$name.debug"
  "$objcopy" --only-keep-debug "$dir/$built" "dist/$name.debug"
  # The debug link holds the file name and a checksum of the debug file.
  (cd dist && "$objcopy" --strip-all --add-gnu-debuglink="$name.debug" "$root/$dir/$built" "$name")
  chmod 0755 "dist/$name"
  chmod 0644 "dist/$name.debug"
  echo "== release $platform: dist/$name in $((SECONDS - start)) s" >&2
}

for p in "${platforms[@]}"; do
  case "$p" in
    linux)
      build linux build/release-linux objcopy plr plr-linux-amd64 -DCMAKE_BUILD_TYPE=RelWithDebInfo
      ;;
    windows)
      build windows build/release-windows x86_64-w64-mingw32-objcopy plr.exe plr-windows-amd64.exe \
        --toolchain cmake/toolchain-mingw64.cmake -DCMAKE_BUILD_TYPE=Release \
        "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g -DNDEBUG" "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-insert-timestamp"
      ;;
  esac
done

(cd dist && find . -maxdepth 1 -type f -name 'plr-*' -printf '%f\n' | sort | xargs sha256sum > SHA256SUMS)
echo "== release: dist/" >&2
(cd dist && ls -l plr-* SHA256SUMS) >&2
