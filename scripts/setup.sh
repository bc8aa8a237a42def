#!/usr/bin/env bash
# Installs what building and testing plr needs from Debian's packages, on a
# fresh Debian 12 machine as root: apt-get update and install run only when
# something is missing.
set -euo pipefail

packages=(
  g++ make cmake ninja-build pkg-config
  libboost1.81-dev libfmt-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
