#!/usr/bin/env bash
# The x86_64 client under wine64 against the native substitute server: a
# native hvpeer on a free loopback port, client_tests.exe's shared-peer tests
# pointed at it (VT_HVPEER_PORT), then hvclient.exe with each cipher.
# Expects WINE64, WINEPREFIX, WIN64_BIN, NATIVE_BIN.
set -u
: "${WINE64:?}" "${WINEPREFIX:?}" "${WIN64_BIN:?}" "${NATIVE_BIN:?}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
[ -x "$NATIVE_BIN/hvpeer" ] && [ -e "$WIN64_BIN/client_tests.exe" ] || { echo "skipped: no native hvpeer or client_tests.exe"; exit 0; }
T=$(mktemp -d)
peer=
cleanup() { [ -n "$peer" ] && kill -TERM "$peer" 2>/dev/null && wait "$peer" 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -20 "$T/peer.log"; exit 1; }

start_peer() {  # start_peer CIPHER
  [ -n "$peer" ] && kill -TERM "$peer" 2>/dev/null && wait "$peer" 2>/dev/null
  rm -f "$T/port"
  "$NATIVE_BIN/hvpeer" --port 0 --port-file "$T/port" --cipher "$1" --password secret \
    >/dev/null 2>"$T/peer.log" &
  peer=$!
  for _ in $(seq 100); do [ -s "$T/port" ] && return 0; sleep 0.1; done
  fail "hvpeer did not start"
}

start_peer 0
(cd "$WIN64_BIN" && VT_HVPEER_PORT=$(cat "$T/port") timeout 900 "$WINE64" ./client_tests.exe) \
  >"$T/client.log" 2>&1 </dev/null || { tail -30 "$T/client.log"; fail "client_tests.exe against the native hvpeer"; }
grep -Eq '^\[  PASSED  \] [1-9]' "$T/client.log" || fail "client_tests.exe ran no tests"
echo "ok   client_tests.exe against the native hvpeer: $(grep -E '^\[  PASSED  \]' "$T/client.log")"

for cipher in 0 1 2 3; do
  start_peer "$cipher"
  out=$(cd "$WIN64_BIN" && timeout 60 "$WINE64" ./hvclient.exe --port "$(cat "$T/port")" --cipher "$cipher" \
    --send '[2,4117,1]' 2>&1 </dev/null | tr -d '\r')
  grep -q '"Version"' <<<"$out" || fail "hvclient.exe with cipher $cipher: $out"
  echo "ok   hvclient.exe, cipher $cipher: $(grep '"Version"' <<<"$out")"
done
