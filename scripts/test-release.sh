#!/usr/bin/env bash
# Builds the release artifacts with scripts/release.sh and checks them: the
# names "plr update" looks for, stripped executables with their debug
# information beside them, SHA256SUMS matching, the version stamp, an
# installed copy updating itself from the release directory (checksum
# verified; a tampered copy refused with nothing staged), and the layout
# cmake --install makes. Arguments pick the platforms as for release.sh
# (default: linux only, so CI does not pay for a second Windows build; the
# Windows artifact is checked the same way with "windows").
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
platforms=("$@")
((${#platforms[@]} > 0)) || platforms=(linux)
bash scripts/release.sh "${platforms[@]}"

tmp="$(mktemp -d /tmp/plr-release-test-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "ok    $what" >&2
  else
    echo "FAIL  $what" >&2
    failures=$((failures + 1))
  fi
}
# Not grep -q: it would stop reading early and fail the pipeline (pipefail).
has_section() { "$1" -h "$2" | grep -w -- "$3" >/dev/null; }
lacks_section() { ! has_section "$@"; }
same_text() { [[ "$1" == "$2" ]]; }
contains() { [[ "$1" == *"$2"* ]]; }

check "SHA256SUMS matches every file it lists" bash -c 'cd dist && sha256sum --quiet -c SHA256SUMS'
version=$'Pelloran Solvane OS V3\nversion 3.0.0-rc1'

for p in "${platforms[@]}"; do
  case "$p" in
    linux) name=plr-linux-amd64 objdump=objdump ;;
    windows) name=plr-windows-amd64.exe objdump=x86_64-w64-mingw32-objdump ;;
  esac
  bin="dist/$name"
  check "$name exists and is executable" test -x "$bin"
  check "$name is listed in SHA256SUMS" grep -q "  $name\$" dist/SHA256SUMS
  check "$name is stripped: no symbol table" bash -c "! $objdump -t '$bin' 2>&1 | grep -q '^[0-9a-f]\\{16\\} '"
  check "$name carries no debug information" lacks_section "$objdump" "$bin" .debug_info
  check "$name names its debug file" has_section "$objdump" "$bin" .gnu_debuglink
  check "$name.debug holds the debug information" has_section "$objdump" "$bin.debug" .debug_info
  check "$name carries its version stamp" grep -qa $'\x7fplr-version:3.0.0-rc1;' "$bin"
  if [[ $p == windows ]]; then
    # objcopy writes SOURCE_DATE_EPOCH (release.sh: the commit's time) into
    # the PE header instead of the time of the build.
    stamp="$(LC_ALL=C TZ=UTC date -u -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}" '+%a %b %e %H:%M:%S %Y')"
    check "$name carries the commit's time stamp" bash -c "TZ=UTC $objdump -p '$bin' | grep -F 'Time/Date' | grep -qF '$stamp'"
    continue
  fi

  # The release executable runs anywhere: its version needs no configuration.
  check "$name --version" same_text "$("$bin" --version)" "$version"

  # An installed copy updates from the release directory (found in dist/).
  mkdir -p "$tmp/inst" "$tmp/work" "$tmp/home"
  cp "$bin" "$tmp/inst/plr"
  run_installed() {
    (cd "$tmp/work" && env -i PATH=/usr/bin:/bin HOME="$tmp/home" \
      SOLVANE_OS_V3_MODEL_POLICY="$root/configs/model_policy.json" "$tmp/inst/plr" "$@")
  }
  out="$(run_installed update --source "$root" --apply)" || true
  check "update shows the candidate's version" contains "$out" $'\ncandidate_version 3.0.0-rc1\n'
  check "update verifies the candidate" contains "$out" $'\nchecksum ok '"$root/dist/SHA256SUMS"$'\nstatus staged\n'
  check "the staged file is the release file" cmp "$bin" "$tmp/inst/plr.new"
  rm -f "$tmp/inst/plr.new" "$tmp/inst/plr.apply-update.sh"
  mkdir -p "$tmp/rel"
  cp dist/SHA256SUMS "$tmp/rel/"
  { cat "$bin"; printf x; } >"$tmp/rel/$name"
  err="$(run_installed update --source "$tmp/rel" --apply 2>&1 >/dev/null)" || true
  check "a tampered release file is refused" contains "$err" "does not match its checksum in $tmp/rel/SHA256SUMS"
  check "nothing is staged for it" same_text "$(ls "$tmp/inst")" "plr"

  # cmake --install puts things in the usual places; an installed plr run
  # anywhere names its installed configuration when it finds no policy.
  cmake --install build/release-linux --prefix "$tmp/prefix" --strip >/dev/null
  for f in bin/plr share/plr/configs/model_policy.json share/plr/configs/sentinel_rules.json \
    share/plr/configs/workforce_model_routes.json share/doc/plr/README.md share/doc/plr/commands.md \
    share/doc/plr/install.md; do
    check "cmake --install: $f" test -f "$tmp/prefix/$f"
  done
  err="$(cd "$tmp/work" && env -i PATH=/usr/bin:/bin HOME="$tmp/home" "$tmp/prefix/bin/plr" runs 2>&1)" || true
  check "a first run without a policy names the installed one" \
    contains "$err" "; the installed default is $tmp/prefix/share/plr/configs/model_policy.json"
  check "the installed policy works" env -i PATH=/usr/bin:/bin HOME="$tmp/home" \
    SOLVANE_OS_V3_MODEL_POLICY="$tmp/prefix/share/plr/configs/model_policy.json" "$tmp/prefix/bin/plr" runs
done

if ((failures > 0)); then
  echo "test-release: $failures checks failed" >&2
  exit 1
fi
echo "test-release: all checks passed" >&2
