#!/usr/bin/env bash
# Sets up, builds and runs every test. Arguments name presets (default:
# "default"); CI also runs "asan".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
# The interoperability test runs a module built on the official MCP
# TypeScript SDK (npm, pinned by its lock file); without node it is skipped.
bash tests/fixtures/sdk/setup.sh || echo "test: MCP SDK module not installed; its test will be skipped" >&2
# The cockpit's browser test drives Debian's chromium with playwright-core
# (npm, pinned by its lock file); without them it is skipped.
bash scripts/setup.sh browser || echo "test: chromium could not be installed; the cockpit browser test will be skipped" >&2
bash tests/browser/setup.sh || echo "test: playwright-core not installed; the cockpit browser test will be skipped" >&2
presets=("$@")
((${#presets[@]} > 0)) || presets=(default)
for preset in "${presets[@]}"; do
  echo "== preset $preset" >&2
  cmake --preset "$preset" -DPLR_WERROR=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
