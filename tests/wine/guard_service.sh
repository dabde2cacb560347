#!/usr/bin/env bash
# The guard as a real service under wine64: install switch, start through
# net.exe, the server it launches, stop, a foreign server, a missing server
# and the trimming of an oversized log at start.
set -uo pipefail
: "${WINE64:?}" "${WINEPREFIX:?}" "${WIN64_BIN:?}"
C=$WINEPREFIX/drive_c
APP=$C/vtguard-app
OTHER=$C/vtguard-other
LOG=$C/ProgramData/Morvex/Vistrel/log/VTGuard.log
TMP=$(mktemp -d)

w() {  # runs a Windows command; its output goes through a file, never a pipe
  "$WINE64" "$@" >"$TMP/out" 2>&1 </dev/null
  local rc=$?
  tr -d '\r' <"$TMP/out"
  return $rc
}
fail() { echo "FAIL: $*"; echo "--- log:"; tail -c 2000 "$LOG" 2>/dev/null | tr -d '\r' | tail -20; exit 1; }
ok() { echo "ok   $*"; }
cleanup() {
  w net stop VistrelGuardService >/dev/null 2>&1
  w 'C:\vtguard-app\VTGuard.exe' /UNINSTALL /SILENT >/dev/null 2>&1
  for pid in $(w 'C:\vtguard-app\proctool.exe' find 'VTServer.exe' 2>/dev/null) \
             $(w 'C:\vtguard-app\proctool.exe' find 'keeper.exe' 2>/dev/null); do
    w 'C:\vtguard-app\proctool.exe' kill "$pid" >/dev/null 2>&1
  done
  rm -rf "$TMP"
}
trap cleanup EXIT
wait_log() {  # wait_log PATTERN SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qa -- "$1" "$LOG" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
proctool() { w 'C:\vtguard-app\proctool.exe' "$@"; }

mkdir -p "$APP" "$OTHER" "$(dirname "$LOG")"
cp "$WIN64_BIN/VTGuard.exe" "$WIN64_BIN/VTServer.exe" "$WIN64_BIN/proctool.exe" "$APP/"
cp "$WIN64_BIN/VTServer.exe" "$OTHER/"
# Wine ends its services once no ordinary program of the prefix runs; a
# sleeper (the stub under another name) keeps the session open throughout.
cp "$WIN64_BIN/VTServer.exe" "$OTHER/keeper.exe"
"$WINE64" 'C:\vtguard-other\keeper.exe' >/dev/null 2>&1 </dev/null &

# An oversized log is cut to its last 500000 bytes when the guard starts.
head -c 600000 /dev/urandom | base64 -w 100 | head -c 600000 >"$TMP/old.log"
cp "$TMP/old.log" "$LOG"

w 'C:\vtguard-app\VTGuard.exe' /INSTALL /SILENT || fail "install switch"
w sc query VistrelGuardService | grep -q 'STOPPED' || fail "service not installed"
ok "installed with /INSTALL /SILENT"

w net start VistrelGuardService >/dev/null
wait_log 'Vistrel Server Started. (PID ' 20 || fail "no start line"
cmp -s <(head -c 500000 "$LOG") <(tail -c 500000 "$TMP/old.log") || fail "log not trimmed to its last 500000 bytes"
ok "log trimmed to its last 500000 bytes at start"
pid=$(tr -d '\r' <"$LOG" | sed -n 's/.*Information -> VT Guard Service: Vistrel Server Started. (PID \([0-9]*\))$/\1/p' | tail -1)
[ -n "$pid" ] || fail "no PID in the start line"
found=$(proctool find 'C:\vtguard-app\VTServer.exe')
[ "$found" = "$pid" ] || fail "logged PID $pid but VTServer.exe from the guard's folder runs as '$found'"
ok "server launched from the guard's folder, PID $pid as logged"

# The watchdog brings a killed server back within one period (15 s) and a tick.
proctool kill "$pid" >/dev/null || fail "could not kill the server"
started_lines() { tr -d '\r' <"$LOG" | grep -c 'Vistrel Server Started. (PID '; }
for ((i = 0; i < 200 && $(started_lines) < 2; i++)); do sleep 0.1; done
[ "$(started_lines)" -ge 2 ] || fail "watchdog did not restart the killed server within 20 s"
pid=$(tr -d '\r' <"$LOG" | sed -n 's/.*Vistrel Server Started. (PID \([0-9]*\))$/\1/p' | tail -1)
proctool alive "$pid" || fail "restarted server $pid is not running"
ok "watchdog restarted the killed server as PID $pid"

"$WINE64" 'C:\vtguard-app\proctool.exe' wait "$pid" 20000 >"$TMP/exitcode" 2>&1 </dev/null &
waiter=$!
sleep 0.5
w net stop VistrelGuardService >/dev/null
wait "$waiter"
code=$(tr -d '\r\n' <"$TMP/exitcode")
[ "$code" = 1 ] || fail "server exit code '$code', expected 1"
tail -c 300 "$LOG" | tr -d '\r' | grep -q 'Vistrel Server Stopping...' || fail "no stopping line"
tail -c 300 "$LOG" | tr -d '\r' | grep -q 'Vistrel Server Stopped.$' || fail "no stopped line"
ok "stop logs Stopping/Stopped and the server ended with exit code 1"

# A server started by someone else, from another folder, is left alone.
"$WINE64" 'C:\vtguard-other\VTServer.exe' >/dev/null 2>&1 </dev/null &
for _ in $(seq 50); do foreign=$(proctool find 'C:\vtguard-other\VTServer.exe') && break; sleep 0.1; done
[ -n "${foreign:-}" ] || fail "foreign server did not start"
w net start VistrelGuardService >/dev/null
wait_log 'Vistrel Server Starting' 20 || fail "no starting line"
sleep 1
w net stop VistrelGuardService >/dev/null
sleep 0.5
# Everything after the previous run's last line (the guard trims the file at each start).
new=$(tr -d '\r' <"$LOG" | sed -n '/Vistrel Server Stopped\.$/,$p' | tail -n +2 | sed 's/.*VT Guard Service: //')
[ "$new" = $'Vistrel Server Starting...\nVistrel Server Stopping...' ] || fail "foreign server: unexpected lines: $new"
proctool alive "$foreign" || fail "foreign server did not survive the stop"
proctool kill "$foreign" >/dev/null
ok "a foreign VTServer.exe keeps the guard from launching and survives the stop"

# Without VTServer.exe beside the guard the start error carries code 2.
rm -f "$APP/VTServer.exe"
w net start VistrelGuardService >/dev/null
wait_log 'Vistrel Server Error during start. Error: 2' 20 || fail "no start error 2"
w net stop VistrelGuardService >/dev/null
ok "missing server logs start error 2"

# A log name that is a link (Wine shows a Unix symbolic link as one) is not
# written through: the file behind it keeps every byte, the server still runs.
cp "$WIN64_BIN/VTServer.exe" "$APP/"
head -c 1000 /dev/zero | tr '\0' v >"$TMP/victim"
rm -f "$LOG"
ln -s "$TMP/victim" "$LOG"
w net start VistrelGuardService >/dev/null
for _ in $(seq 200); do linked=$(proctool find 'C:\vtguard-app\VTServer.exe') && break; sleep 0.1; done
[ -n "${linked:-}" ] || fail "log link: server not started"
w net stop VistrelGuardService >/dev/null
[ -L "$LOG" ] || fail "the link was replaced"
[ "$(wc -c <"$TMP/victim")" = 1000 ] && [ "$(tr -d v <"$TMP/victim" | wc -c)" = 0 ] \
  || fail "the file behind the log link was changed"
rm -f "$LOG"
ok "a log name that is a symbolic link is not written through"

w 'C:\vtguard-app\VTGuard.exe' /UNINSTALL /SILENT || fail "uninstall switch"
w sc query VistrelGuardService >/dev/null && fail "service still installed"
ok "uninstalled with /UNINSTALL /SILENT"
