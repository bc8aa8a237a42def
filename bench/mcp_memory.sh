#!/bin/sh
# Peak resident memory of a process whose client talks to modules that send
# far more than a client may keep (floods on standard output and error,
# pings it does not read the answers to, a 64 MiB line), against the same
# requests answered normally.
#
# usage: bench/mcp_memory.sh [build directory]   (default build/default)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build/default"}
bin="$build/bench/mcp_memory_bench"
if [ ! -x "$bin" ]; then
  echo "mcp_memory.sh: $bin not found; build the mcp_memory_bench target first" >&2
  exit 1
fi
exec "$bin"
