#!/usr/bin/env bash
# Sets up, builds and runs plr from the repository root, so the shipped
# configs/ are found. With no arguments it opens the interactive session.
# The build's progress goes to standard error (a line per step), so plr's
# own output on standard output stays clean.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
if [[ ! -x build/default/plr ]]; then
  echo "run: first build of plr: about 10 minutes on 2 cores; later runs rebuild only what changed" >&2
fi
cmake --preset default >/dev/null
cmake --build --preset default --target plr >&2
if (($# == 0)); then
  exec ./build/default/plr tui
fi
exec ./build/default/plr "$@"
