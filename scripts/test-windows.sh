#!/usr/bin/env bash
# Cross-builds plr for 64-bit Windows (MinGW-w64, preset "windows") and runs
# the unit tests under Wine, headless: no display, a Wine prefix inside the
# build tree, and one persistent wineserver for the whole run (without it
# every test program pays Wine's start-up and the first one may hang on
# background services that inherited its pipes). Installs the toolchain and
# Wine first when missing (about 1.5 GB).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh windows

start=$SECONDS
echo "== preset windows" >&2
cmake --preset windows -DPLR_WERROR=ON >/dev/null
cmake --build --preset windows
built=$SECONDS

export WINEPREFIX="$root/build/windows/wine-prefix"
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wineboot --init </dev/null >/dev/null 2>&1
ctest --preset windows
echo "windows: build $((built - start)) s, wine start-up and tests $((SECONDS - built)) s" >&2
