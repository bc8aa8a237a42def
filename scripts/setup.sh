#!/usr/bin/env bash
# Installs what building and testing plr needs from Debian's packages, on a
# fresh Debian 12 machine as root: apt-get update and install run only when
# something is missing. With the argument "windows" it also installs the
# MinGW-w64 cross compiler and Wine for the Windows build and its tests
# (about 1.5 GB, so only when asked). With "browser" it also installs Debian's
# chromium for the cockpit's browser test.
set -euo pipefail

# libedit (BSD licence) is the session's line editor; ncurses gives it
# terminfo, libbsd and libmd its BSD string functions. All four come with
# static archives, so plr stays one static executable.
packages=(
  g++ make cmake ninja-build pkg-config
  libboost1.81-dev libfmt-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libedit-dev libncurses-dev libbsd-dev libmd-dev
  ca-certificates
)
for arg in "$@"; do
  case "$arg" in
    # /usr/bin/wine comes from "wine"; the 64-bit loader from "wine64".
    # googletest: its sources, built by the cross build.
    # python3: the end-to-end smoke set of the Windows build.
    windows) packages+=(g++-mingw-w64-x86-64 wine64 wine googletest python3) ;;
    browser) packages+=(chromium) ;;
    *) echo "setup: unknown argument $arg (known: windows, browser)" >&2; exit 2 ;;
  esac
done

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
