#!/usr/bin/env bash
# Installs playwright-core, exactly as package-lock.json pins it, into
# node_modules beside this script, for the cockpit's browser test. It drives
# Debian's chromium (scripts/setup.sh browser): no browser is downloaded and
# package install scripts are not run. Does nothing when what is installed
# already matches the lock.
set -euo pipefail
dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$dir"
stamp=node_modules/.plr-installed-lock
if [[ -f "$stamp" ]] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
  echo "browser test setup: node and npm are needed" >&2
  exit 1
fi
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
