#!/usr/bin/env bash
# tools/check-layers.sh on copies of the tree: the tree as it is passes; a
# packets file that includes a transport header, a platform file that includes
# common, and a library file that includes a test helper each fail and are
# named in the report.
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
check=$src/tools/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  for d in platform diagnostics common packets transport client server_client guard runner installer; do
    [ -d "$src/$d" ] && cp -r "$src/$d" "$work/tree/"
  done
}

expect() {  # expect NAME WANT_RC [PATTERN]
  local name=$1 want=$2 pattern=${3:-} out rc
  out=$(bash "$check" "$work/tree" 2>&1)
  rc=$?
  if [ "$rc" != "$want" ]; then
    echo "FAIL $name: exit $rc, wanted $want"; echo "$out"; failures=$((failures + 1)); return
  fi
  if [ -n "$pattern" ] && ! grep -qF -- "$pattern" <<<"$out"; then
    echo "FAIL $name: report lacks '$pattern'"; echo "$out"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

fresh_copy
expect "tree as it is" 0

fresh_copy
echo '#include "transport/encryption.h"' >>"$work/tree/packets/stream.h"
expect "packets includes transport" 1 "packets/stream.h:"

fresh_copy
printf '#include "common/lib/exceptions.h"\n' >>"$work/tree/platform/text.cc"
expect "platform includes common" 1 "platform includes common/lib/exceptions.h"

fresh_copy
printf '  #  include "tests/packets/test_util.h"\n' >>"$work/tree/installer/prepwright.cc"
expect "library includes a test helper" 1 "installer includes tests/packets/test_util.h"

fresh_copy
printf '#include "platform/text.h"\n#include <gcrypt.h>\n' >>"$work/tree/installer/prepwright.cc"
expect "downward and system includes" 0

[ "$failures" = 0 ] && echo "check-layers: all cases passed"
[ "$failures" = 0 ]
