#!/usr/bin/env bash
# Cross-builds plr for 64-bit Windows (MinGW-w64, preset "windows") and runs
# the unit tests and then the end-to-end smoke set (tests/windows/smoke.py)
# under Wine, headless: no display, a Wine prefix inside the build tree, and
# one persistent wineserver for the whole run (without it every test program
# pays Wine's start-up and the first one may hang on background services that
# inherited its pipes). Installs the toolchain and Wine first when missing
# (about 1.5 GB).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh windows

start=$SECONDS
echo "== preset windows" >&2
launcher=()
# A compiler cache, when there is one, makes a rebuild cheap.
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake --preset windows -DPLR_WERROR=ON "${launcher[@]}" >/dev/null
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
tested=$SECONDS
# Every step of the smoke set has its own time limit; this one bounds the
# whole set (it takes about ten seconds).
timeout --kill-after=10 300 /usr/bin/python3 tests/windows/smoke.py build/windows/plr.exe \
  build/windows/tests/fixtures/solvane-mcp-fixture.exe "$root"
echo "windows: build $((built - start)) s, wine start-up and unit tests $((tested - built)) s," \
  "smoke set $((SECONDS - tested)) s" >&2
