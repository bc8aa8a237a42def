#!/usr/bin/env bash
# Sets up, builds and runs every test. Arguments name presets (default:
# "default"); CI also runs "asan".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
presets=("$@")
((${#presets[@]} > 0)) || presets=(default)
for preset in "${presets[@]}"; do
  echo "== preset $preset" >&2
  cmake --preset "$preset" -DPLR_WERROR=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
