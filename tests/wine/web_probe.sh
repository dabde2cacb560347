#!/usr/bin/env bash
# The web application probe under wine64: the stand-in web application
# (tests/installer/web_app_server.py) runs natively on loopback, and
# installer_tests.exe runs its WebProbe tests against it through WinHTTP;
# then prepwright.exe calls CheckHalvoraWebAppServerConnection like a setup
# program (0 for the application, 1 for a refused connection).
# Expects WINE64, WINEPREFIX, WIN64_BIN.
set -u
: "${WINE64:?}" "${WINEPREFIX:?}" "${WIN64_BIN:?}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
SRC=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
out=$(mktemp)

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$WINE64" wineboot --init >/dev/null 2>&1
  wineserver -w
fi

python3 "$SRC/tests/installer/web_app_server.py" >"$out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do
  grep -q '^server ' "$out" && break
  sleep 0.2
done
line=$(grep '^server ' "$out" | head -1)
[ -n "$line" ] || { echo "FAIL the stand-in server did not start: $(cat "$out")"; exit 1; }
export VT_WEBAPP_TEST_SERVER=$line
read -r _ _ http_port _ _ _ <<<"$line"

(cd "$WIN64_BIN" && timeout 600 "$WINE64" ./installer_tests.exe --gtest_filter='WebProbe*') || failures=$((failures + 1))

check() {  # check WHAT EXPECTED URL
  local got
  got=$(cd "$WIN64_BIN" && timeout 120 "$WINE64" ./prepwright.exe CheckHalvoraWebAppServerConnection "$3" admin pw | tr -d '\r')
  if [ "$got" = "$2" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$got'"; failures=$((failures + 1)); fi
}
check "prepwright.exe: the web application" 0 "http://127.0.0.1:$http_port/ok9"
check "prepwright.exe: refused connection" 1 "http://127.0.0.1:1/ok9"
exit $((failures > 0))
