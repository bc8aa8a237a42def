#!/usr/bin/env bash
# Sets up, builds and runs plr from the repository root, so the shipped
# configs/ are found. With no arguments it opens the interactive session.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target plr >/dev/null
if (($# == 0)); then
  exec ./build/default/plr tui
fi
exec ./build/default/plr "$@"
