#!/usr/bin/env bash
# Checks of the shipped 32-bit Prepwright.dll in the folder $1 (a win32
# build's bin/):
#  - the file is a pei-i386 image that imports system DLLs only (fully static);
#  - its export table holds exactly the names of installer/Prepwright.def,
#    undecorated (no stdcall "@N" suffix, no leading underscore);
#  - a 32-bit loader (prepwright_smoke32.exe, beside it) loads it under
#    Wine's 32-bit loader and gets 0 from CompareVersion("9.0.0.0","9.0.0").
#    That needs qemu's i386 emulation registered with binfmt_misc (or a
#    kernel that runs i386 code) and wine32; without them the step prints a
#    SKIP line and does not fail.
# Exit code 0 when every check that could run passed.
set -uo pipefail
BIN=${1:?usage: check-prepwright-exports.sh WIN32_BIN_DIR}
SRC=$(cd "$(dirname "$0")/.." && pwd)
DLL=$BIN/Prepwright.dll
DEF=$SRC/installer/Prepwright.def
rc=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; rc=1; }

if [ ! -e "$DLL" ]; then
  fail "Prepwright.dll is missing in $BIN"
  exit 1
fi

fmt=$(i686-w64-mingw32-objdump -f "$DLL" | sed -n 's/.*file format //p')
[ "$fmt" = pei-i386 ] && ok "Prepwright.dll is pei-i386" || fail "Prepwright.dll is '$fmt', not pei-i386"

dump=$(i686-w64-mingw32-objdump -p "$DLL")
# Names of the export name table: lines "[   0] Name" after its heading.
actual=$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
expected=$(sed -n '/^EXPORTS/,$p' "$DEF" | sed '1d; s/;.*//; s/[[:space:]]//g; /^$/d' | sort)
if [ -z "$expected" ]; then
  fail "no export names found in $DEF"
elif [ "$actual" = "$expected" ]; then
  ok "export table is exactly: $(echo $expected)"
else
  fail "export table differs from Prepwright.def"
  diff <(echo "$expected") <(echo "$actual") | sed 's/^/     /'
fi
decorated=$(printf '%s\n' "$actual" | grep -E '@|^_' || true)
[ -z "$decorated" ] && ok "no decorated export names" || fail "decorated export names: $(echo $decorated)"

# Fully static: nothing but the system's own DLLs is imported.
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
foreign=$(printf '%s\n' "$imports" | grep -Ev '^(kernel32|advapi32|ws2_32|wsock32|iphlpapi|shell32|ole32|oleaut32|user32|msvcrt|psapi|userenv|crypt32|secur32|winhttp|wininet|bcrypt|ntdll)\.dll$' || true)
[ -z "$foreign" ] && ok "imports only system DLLs: $(echo $imports)" || fail "imports non-system DLLs: $(echo $foreign)"

# ---------------------------------------------------------------- 32-bit call
SMOKE=$BIN/prepwright_smoke32.exe
can_run_i386() {
  if [ -r /proc/sys/fs/binfmt_misc/qemu-i386 ] && head -1 /proc/sys/fs/binfmt_misc/qemu-i386 | grep -qx enabled; then
    return 0
  fi
  # A kernel with 32-bit support runs i386 programs by itself.
  [ -r /proc/config.gz ] && zgrep -q '^CONFIG_IA32_EMULATION=y' /proc/config.gz 2>/dev/null
}
if [ ! -e "$SMOKE" ]; then
  fail "prepwright_smoke32.exe is missing in $BIN"
elif ! command -v wine >/dev/null 2>&1 || [ ! -e /usr/lib/wine/wine ]; then
  echo "SKIP 32-bit call: no 32-bit Wine loader (package wine32:i386)"
elif ! can_run_i386; then
  echo "SKIP 32-bit call: this kernel cannot run i386 programs and qemu-i386 is not registered with binfmt_misc"
else
  tmp=$(mktemp -d)
  export WINEPREFIX=$tmp/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  cp "$DLL" "$SMOKE" "$tmp/"
  t0=$SECONDS
  # The first 32-bit start creates the prefix; under emulation that takes a while.
  out=$(cd "$tmp" && timeout 300 wine ./prepwright_smoke32.exe 2>/dev/null)
  status=$?
  wineserver -k >/dev/null 2>&1
  printf '%s\n' "$out" | tr -d '\r' | sed 's/^/     /'
  if [ $status = 0 ] && printf '%s\n' "$out" | grep -q 'CompareVersion("9.0.0.0","9.0.0") = 0'; then
    ok "32-bit loader called CompareVersion(\"9.0.0.0\",\"9.0.0\") = 0 under Wine ($((SECONDS - t0)) s)"
  else
    fail "32-bit loader failed (exit code $status)"
  fi
  rm -rf "$tmp"
fi
exit $rc
