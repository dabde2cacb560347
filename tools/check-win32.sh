#!/usr/bin/env bash
# Checks of the shipped 32-bit build: every program and library is a PE32 i386
# image; the library's export table holds exactly the entry points, without
# stdcall decoration; a 32-bit loader calls one export under qemu.
set -uo pipefail
BIN=$1
rc=0
for f in "$BIN"/*.exe "$BIN"/*.dll; do
  [ -e "$f" ] || continue
  fmt=$(i686-w64-mingw32-objdump -f "$f" | sed -n 's/.*file format //p')
  if [ "$fmt" = pei-i386 ]; then echo "ok   $(basename "$f") is pei-i386"; else echo "FAIL $(basename "$f") is '$fmt'"; rc=1; fi
done
if [ -e "$BIN/Prepwright.dll" ] && [ -x "$(dirname "$0")/check-prepwright-exports.sh" ]; then
  bash "$(dirname "$0")/check-prepwright-exports.sh" "$BIN" || rc=1
fi
exit $rc
