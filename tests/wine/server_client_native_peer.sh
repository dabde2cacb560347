#!/usr/bin/env bash
# The x86_64 server client under wine64: server_client_tests.exe with its own
# substitute servers inside Wine, then its outside-peer test against a native
# hvpeer whose port is written into Wine's 64-bit registry view the way the
# monitoring server's setup writes it.
# Expects WINE64, WINEPREFIX, WIN64_BIN, NATIVE_BIN.
set -u
: "${WINE64:?}" "${WINEPREFIX:?}" "${WIN64_BIN:?}" "${NATIVE_BIN:?}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
[ -x "$NATIVE_BIN/hvpeer" ] && [ -e "$WIN64_BIN/server_client_tests.exe" ] ||
  { echo "skipped: no native hvpeer or server_client_tests.exe"; exit 0; }
KEY='HKLM\SOFTWARE\Morvex\Halvora\15\HVServer\Options\ServerConfiguration'
CREDENTIAL="wine-local-$$-$RANDOM"
T=$(mktemp -d)
peer=
cleanup() {
  [ -n "$peer" ] && kill -TERM "$peer" 2>/dev/null && wait "$peer" 2>/dev/null
  "$WINE64" reg delete "$KEY" /v Port /f /reg:64 >/dev/null 2>&1
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -20 "$T/peer.log" 2>/dev/null; exit 1; }

(cd "$WIN64_BIN" && timeout 900 "$WINE64" ./server_client_tests.exe) >"$T/tests.log" 2>&1 </dev/null ||
  { tail -40 "$T/tests.log"; fail "server_client_tests.exe"; }
grep -Eq '^\[  PASSED  \] [1-9]' "$T/tests.log" || fail "server_client_tests.exe ran no tests"
echo "ok   server_client_tests.exe: $(grep -E '^\[  PASSED  \]' "$T/tests.log")"

"$NATIVE_BIN/hvpeer" --port 0 --port-file "$T/port" --local-credential "$CREDENTIAL" \
  >/dev/null 2>"$T/peer.log" &
peer=$!
for _ in $(seq 100); do [ -s "$T/port" ] && break; sleep 0.1; done
[ -s "$T/port" ] || fail "hvpeer did not start"
port=$(cat "$T/port")
"$WINE64" reg add "$KEY" /v Port /t REG_SZ /d "$port" /f /reg:64 >/dev/null 2>&1 ||
  fail "reg add of the port"
(cd "$WIN64_BIN" && VT_HVPEER_PORT=$port VT_HVPEER_CREDENTIAL=$CREDENTIAL timeout 300 \
  "$WINE64" ./server_client_tests.exe --gtest_filter='HalvoraClientOutsidePeer.*') \
  >"$T/outside.log" 2>&1 </dev/null || { tail -30 "$T/outside.log"; fail "outside-peer test"; }
grep -q '^\[  PASSED  \] 1 test' "$T/outside.log" || { tail -30 "$T/outside.log"; fail "outside-peer test did not run"; }
# hvpeer's log is buffered: it is whole once hvpeer has ended.
kill -TERM "$peer" 2>/dev/null && wait "$peer" 2>/dev/null
peer=
grep -q "login local user accepted" "$T/peer.log" || fail "no local-user login at the native hvpeer"
grep -q -- "$CREDENTIAL" "$T/peer.log" && fail "the credential is in hvpeer's log"
echo "ok   registry port $port and the local-user login against the native hvpeer"
