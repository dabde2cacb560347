# What the tests of the tree checks share; sourced with the check's file name
# (`. check_test_lib.sh check-layers.sh`). Gives `src` (the tree), `check`,
# a scratch folder `work` removed on exit, `copy_library_tree`, `expect` and
# `finish`.
set -uo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
check=$src/tools/$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# How a pattern must stand in the report: anywhere in a line; a test that
# wants whole lines sets it to -xF.
report_match=-F

# The library folders of the tree into $work/tree, nothing else.
copy_library_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  for d in platform diagnostics common packets transport client server_client guard runner installer; do
    [ -d "$src/$d" ] && cp -r "$src/$d" "$work/tree/"
  done
}

# Runs the check on $work/tree; it must exit WANT_RC and its report hold
# every PATTERN.
expect() {  # expect NAME WANT_RC [PATTERN...]
  local name=$1 want=$2 out rc pattern
  shift 2
  out=$(bash "$check" "$work/tree" 2>&1)
  rc=$?
  if [ "$rc" != "$want" ]; then
    echo "FAIL $name: exit $rc, wanted $want"; echo "$out"; failures=$((failures + 1)); return
  fi
  for pattern in "$@"; do
    if ! grep -q "$report_match" -- "$pattern" <<<"$out"; then
      echo "FAIL $name: report lacks '$pattern'"; echo "$out"; failures=$((failures + 1)); return
    fi
  done
  echo "ok   $name"
}

finish() {  # finish LABEL
  [ "$failures" = 0 ] && echo "$1: all cases passed"
  [ "$failures" = 0 ]
}
