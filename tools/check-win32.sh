#!/usr/bin/env bash
# Checks of the shipped 32-bit build: every program and library is a PE32 i386
# image; the library's export table holds exactly the entry points, without
# stdcall decoration; a 32-bit loader calls one export under qemu; and, when
# makensis (Debian's nsis package, which tools/install-deps.sh installs) and
# the 32-bit Wine loader are there, a silent NSIS installer calls the five
# local exports of the shipped DLL through the System plug-in (otherwise that
# step prints a SKIP line). The two network probes are never called here:
# their threads crash 32-bit Wine under qemu-user; the wine64 suite runs them.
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

# ------------------------------------------- an NSIS installer calls the local five
SRC=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -e "$BIN/Prepwright.dll" ]; then
  :
elif ! command -v makensis >/dev/null 2>&1; then
  echo "SKIP NSIS installer: no makensis (package nsis)"
elif ! command -v wine >/dev/null 2>&1 || [ ! -e /usr/lib/wine/wine ]; then
  echo "SKIP NSIS installer: no 32-bit Wine loader (package wine32:i386)"
elif ! { [ -r /proc/sys/fs/binfmt_misc/qemu-i386 ] && head -1 /proc/sys/fs/binfmt_misc/qemu-i386 | grep -qx enabled; } &&
  ! { [ -r /proc/config.gz ] && zgrep -q '^CONFIG_IA32_EMULATION=y' /proc/config.gz 2>/dev/null; }; then
  echo "SKIP NSIS installer: this kernel cannot run i386 programs and qemu-i386 is not registered"
else
  tmp=$(mktemp -d)
  if ! makensis -V2 -DDLL="$BIN/Prepwright.dll" -DOUT="$tmp/prepwright_calls.exe" \
    "$SRC/tools/nsis/prepwright_calls.nsi" >"$tmp/makensis.log" 2>&1; then
    echo "FAIL makensis:"; sed 's/^/     /' "$tmp/makensis.log"; rc=1
  else
    (export WINEPREFIX=$tmp/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
     unset DISPLAY
     cd "$tmp" && timeout 300 wine ./prepwright_calls.exe /S >/dev/null 2>&1
     wineserver -k >/dev/null 2>&1)
    got=$(tr -d '\r' <"$tmp/calls.txt" 2>/dev/null)
    expected="CompareVersion=0
CheckServerPort=2
ProcessExists=0
HVServerServiceRunning=0"
    if [ "$(printf '%s\n' "$got" | grep -v '^GetHostNameLength=')" = "$expected" ] &&
      printf '%s\n' "$got" | grep -q '^GetHostNameLength=[0-9]'; then
      echo "ok   NSIS installer called the five local exports of the shipped DLL: $(echo $got)"
    else
      echo "FAIL NSIS installer: calls.txt reads: $(echo $got)"; rc=1
    fi
  fi
  rm -rf "$tmp"
  echo "SKIP NSIS installer: CheckHalvoraWebAppServerConnection and ReadHalvoraServerConfig (threads under 32-bit Wine on qemu-user crash)"
fi
exit $rc
