#!/usr/bin/env bash
# The guard program natively, in the foreground: trimming at start, launch of
# the stub server beside it, the watchdog bringing a killed server back, and a
# clean stop on SIGTERM. Usage: guard_program_test.sh BIN_DIR
set -uo pipefail
BIN=$1
T=$(mktemp -d)
mkdir -p "$T/app" "$T/log"
cp "$BIN/VTGuard" "$BIN/VTServer.exe" "$T/app/"
LOG=$T/log/VTGuard.log
guard=
cleanup() {
  [ -n "$guard" ] && kill -KILL "$guard" 2>/dev/null
  pkill -KILL -f "$T/app/VTServer.exe" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -c 1500 "$LOG" | tr -d '\r'; exit 1; }
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(($1 * 10)); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
started_count() { grep -ac 'Vistrel Server Started. (PID ' "$LOG" 2>/dev/null || true; }
started_is() { [ "$(started_count)" = "$1" ]; }
server_pid() { tr -d '\r' <"$LOG" | sed -n 's/.*Vistrel Server Started. (PID \([0-9]*\))$/\1/p' | tail -1; }

head -c 600000 /dev/zero | tr '\0' 'x' >"$LOG"
VT_GUARD_LOG_DIR=$T/log "$T/app/VTGuard" &
guard=$!
wait_for 10 started_is 1 || fail "server not started"
[ "$(head -c 500000 "$LOG" | tr -d x | wc -c)" = 0 ] || fail "log not trimmed"
pid=$(server_pid)
[ "$(readlink "/proc/$pid/exe")" = "$T/app/VTServer.exe" ] || fail "PID $pid is not the stub beside the guard"
echo "ok   launched $T/app/VTServer.exe as PID $pid, log trimmed"

if [ "${VT_SKIP_WATCHDOG:-}" != 1 ]; then
  kill -KILL "$pid"
  wait_for 20 started_is 2 || fail "watchdog did not restart the server within 20 s"
  pid=$(server_pid)
  echo "ok   watchdog restarted the killed server as PID $pid"
fi

kill -TERM "$guard"
wait "$guard" || fail "guard exit code $?"
guard=
tail -2 "$LOG" | tr -d '\r' | grep -q 'Vistrel Server Stopping...' || fail "no stopping line"
tail -1 "$LOG" | tr -d '\r' | grep -q 'Vistrel Server Stopped.$' || fail "no stopped line"
state=$(sed -n 's/^State:\s*\(.\).*/\1/p' "/proc/$pid/status" 2>/dev/null)
[ -z "$state" ] || [ "$state" = Z ] || fail "server still running ($state)"
echo "ok   SIGTERM stops the guard and its server"

# A log folder that others may write, or a log name that is a link, is never
# written into; the refusal goes to the event log (syslog, echoed on standard
# error in the foreground) and the watchdog still launches the server.
server_running() { pgrep -f "$T/app/VTServer.exe" >/dev/null; }
run_untrusted() {  # run_untrusted LOG_DIR WHAT
  local dir=$1 what=$2
  VT_GUARD_LOG_DIR=$dir "$T/app/VTGuard" 2>"$T/stderr" &
  guard=$!
  wait_for 10 server_running || fail "$what: server not started"
  kill -TERM "$guard"
  wait "$guard" || fail "$what: guard exit code $?"
  guard=
  wait_for 10 eval '! server_running' || fail "$what: server still running after stop"
}

mkdir -p "$T/open/log"
chmod 0777 "$T/open"
run_untrusted "$T/open/log/" "world-writable folder"
grep -q "log folder not trusted: $T/open is writable by others" "$T/stderr" \
  || fail "no refusal on standard error: $(cat "$T/stderr")"
[ ! -e "$T/open/log/VTGuard.log" ] || fail "log written into a world-writable folder"
echo "ok   a folder others may write is refused, the server still runs"

mkdir -p "$T/log2"
head -c 600000 /dev/zero | tr '\0' 'v' >"$T/victim"
ln -s "$T/victim" "$T/log2/VTGuard.log"
run_untrusted "$T/log2/" "symbolic link"
[ "$(tr -d v <"$T/victim" | wc -c)" = 0 ] && [ "$(wc -c <"$T/victim")" = 600000 ] \
  || fail "the file behind the link was changed"
echo "ok   a log name that is a symbolic link is not written through"
