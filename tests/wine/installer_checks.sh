#!/usr/bin/env bash
# The Prepwright library's local checks through its front-end, as a setup
# program would meet them: under wine64 with prepwright.exe and
# Prepwright.dll, and natively with prepwright and libPrepwright.so when the
# native build is there.
#   CompareVersion  the version table
#   CheckServerPort codes 4, 2, 1, 0 and 3 for a port a Linux process listens on
#   ProcessExists   a running HVServer.exe by part of its path, case-sensitively
#   HVServerServiceRunning  VTTestSvc.exe installed as HVServerSvc: running,
#                   stalled in start-pending, paused, stopped, missing
#   GetHostName     the name when it has a domain part, else an IPv4 address of this machine
# Expects WINE64, WINEPREFIX, WIN64_BIN; uses NATIVE_BIN when set.
set -u
: "${WINE64:?}" "${WINEPREFIX:?}" "${WIN64_BIN:?}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
failures=0
pids=()
work=$WINEPREFIX/drive_c/prepwright-checks-$$
native_dir=$(mktemp -d)

cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -d "$work" ] && for f in "$work"/*/VTServer.mode; do echo "exit 0" >"$f"; done 2>/dev/null
  if declare -F svc_state >/dev/null && [ "$(svc_state)" != NONE ]; then
    "$WINE64" sc stop HVServerSvc >/dev/null 2>&1
    "$WINE64" sc delete HVServerSvc >/dev/null 2>&1
  fi
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work" "$native_dir"
}
trap cleanup EXIT

check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  fi
}

wait_for() {  # wait_for SECONDS COMMAND...: polls until the command succeeds
  local t=$1 i
  shift
  for ((i = 0; i < t * 5; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# Only a prefix that does not exist yet is initialised: wineboot --init on a
# live prefix starts a second service manager.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$WINE64" wineboot --init >/dev/null 2>&1
  wineserver -w
fi

# A Linux process listening on 127.0.0.1; it prints its port.
listener_out=$(mktemp)
python3 -c 'import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4)
print(s.getsockname()[1], flush=True)
time.sleep(600)' >"$listener_out" &
listener=$!
pids+=("$listener")
wait_for 10 test -s "$listener_out"
busy_port=$(head -1 "$listener_out")
rm -f "$listener_out"
echo "a Linux process listens on 127.0.0.1:$busy_port"

# ------------------------------------------------------------ shared tables
# run_tables LABEL CALLER...: the checks that read the same on both systems.
run_tables() {
  local label=$1
  shift
  local cmd=("$@")
  pw() { "${cmd[@]}" "$@" 2>/dev/null | tr -d '\r'; }
  local a b expected text
  while read -r a b expected; do
    check "$label CompareVersion $a $b" "$expected" "$(pw CompareVersion "$a" "$b")"
  done <<'TABLE'
9.0.0.0 9.0.0 0
9.0.0 9.0.0.0 0
8.1.2.3 9.0.0.0 -1
9.0 9.0.0.0 2
abc 1.2.3 2
1.2.3.x 1.2.3.0 0
10.0.0 9.9.9.9 1
9.9.9.9 10.0.0 -1
9..0.1 9.0.1 0
TABLE
  check "$label CompareVersion '' 1.2.3" 2 "$(pw CompareVersion '' 1.2.3)"
  while read -r text expected; do
    [ "$text" = EMPTY ] && text=
    check "$label CheckServerPort '$text'" "$expected" "$(pw CheckServerPort "$text")"
  done <<'TABLE'
0 4
-5 4
1 2
79 2
abc 1
EMPTY 1
70000 0
TABLE
  check "$label CheckServerPort $busy_port (a Linux process listens)" 3 "$(pw CheckServerPort "$busy_port")"
  check "$label ProcessExists ''" 0 "$(pw ProcessExists '')"
  check "$label ProcessExists no-such-program-7f3a91" 0 "$(pw ProcessExists no-such-program-7f3a91)"
  check "$label unknown export is a usage error" 1 "$("${cmd[@]}" NoSuchExport >/dev/null 2>&1; echo $?)"
  check "$label wrong argument count is a usage error" 1 "$("${cmd[@]}" CompareVersion 1.2.3 >/dev/null 2>&1; echo $?)"
  local help
  help=$("${cmd[@]}" --help 2>/dev/null | tr -d '\r' |
    grep -cE '^  (CheckServerPort|CompareVersion|GetHostName|HVServerServiceRunning|ProcessExists)( |$)')
  check "$label --help lists the five exports" 5 "$help"
}

# The official name when it has a domain part, else an IPv4 address of this
# machine (Wine answers the local name with an interface's address, Linux
# with what the resolver says).
host_ok() {  # host_ok ANSWER
  local name
  name=$(python3 -c 'import socket; print(socket.gethostbyname_ex(socket.gethostname())[0])' 2>/dev/null)
  if [[ "$name" == *.* ]]; then
    [ "$1" = "$name" ]
  else
    [[ "$1" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || return 1
    { hostname -I 2>/dev/null | tr ' ' '\n'; python3 -c 'import socket; print("\n".join(socket.gethostbyname_ex(socket.gethostname())[2]))'; } |
      grep -xF "$1" >/dev/null || [[ "$1" == 127.* ]]
  fi
}

# ------------------------------------------------------------ Windows
WPW=("$WINE64" "$WIN64_BIN/prepwright.exe")
mkdir -p "$work/keeper" "$work/app" "$work/svc"
# Wine ends its services once no program of the prefix runs: a stand-in
# server keeps the prefix alive for the whole run.
if [ -e "$WIN64_BIN/VTServer.exe" ]; then
  cp "$WIN64_BIN/VTServer.exe" "$work/keeper/Keeper.exe"
  "$WINE64" "$work/keeper/Keeper.exe" >/dev/null 2>&1 &
  pids+=($!)
fi

run_tables "win64" "${WPW[@]}"

answer=$("${WPW[@]}" GetHostName 2>/dev/null | tr -d '\r')
if host_ok "$answer"; then check "win64 GetHostName ($answer)" ok ok; else check "win64 GetHostName" "name or address of this machine" "$answer"; fi

# ProcessExists against a running HVServer.exe (the stand-in server, renamed).
if [ -e "$WIN64_BIN/VTServer.exe" ]; then
  cp "$WIN64_BIN/VTServer.exe" "$work/app/HVServer.exe"
  "$WINE64" "$work/app/HVServer.exe" >/dev/null 2>&1 &
  pids+=($!)
  found() { [ "$("${WPW[@]}" ProcessExists "$1" 2>/dev/null | tr -d '\r')" = 1 ]; }
  wait_for 15 found HVServer.exe
  check "win64 ProcessExists HVServer.exe while it runs" 1 "$("${WPW[@]}" ProcessExists HVServer.exe | tr -d '\r')"
  check "win64 ProcessExists prepwright-checks-$$\\app (part of the path)" 1 \
    "$("${WPW[@]}" ProcessExists "prepwright-checks-$$\\app\\HVServ" | tr -d '\r')"
  check "win64 ProcessExists hvserver.exe (other letter case)" 0 "$("${WPW[@]}" ProcessExists hvserver.exe | tr -d '\r')"
  check "win64 ProcessExists HVServer.exe.bak (longer than any path)" 0 \
    "$("${WPW[@]}" ProcessExists 'C:\prepwright-checks-'$$'\app\HVServer.exe.bak' | tr -d '\r')"
  echo "exit 0" >"$work/app/VTServer.mode"
  gone() { ! found HVServer.exe; }
  wait_for 15 gone
  check "win64 ProcessExists HVServer.exe after it ended" 0 "$("${WPW[@]}" ProcessExists HVServer.exe | tr -d '\r')"
else
  echo "skipped: ProcessExists against HVServer.exe (VTServer.exe not built)"
fi

# HVServerServiceRunning against VTTestSvc.exe installed as HVServerSvc.
svc_state() {
  local s
  s=$("$WINE64" sc query HVServerSvc 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}')
  echo "${s:-NONE}"
}
wait_state() {  # wait_state STATE SECONDS
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    [ "$(svc_state)" = "$1" ] && return 0
    sleep 0.2
  done
  return 1
}
running() { "${WPW[@]}" HVServerServiceRunning 2>/dev/null | tr -d '\r'; }
set_param() { "$WINE64" reg add 'HKLM\SYSTEM\CurrentControlSet\Services\HVServerSvc\Parameters' /v "$1" /t REG_DWORD /d "$2" /f >/dev/null 2>&1; }

if [ -e "$WIN64_BIN/VTTestSvc.exe" ] && [ -e "$WIN64_BIN/installer_svcctl.exe" ]; then
  if [ "$(svc_state)" != NONE ]; then
    "$WINE64" sc stop HVServerSvc >/dev/null 2>&1
    wait_state STOPPED 15
    "$WINE64" sc delete HVServerSvc >/dev/null 2>&1
    wait_state NONE 10
  fi
  check "HVServerSvc missing" 0 "$(running)"
  cp "$WIN64_BIN/VTTestSvc.exe" "$work/svc/"
  "$WINE64" sc create HVServerSvc binPath= "C:\\prepwright-checks-$$\\svc\\VTTestSvc.exe" >/dev/null 2>&1
  wait_state STOPPED 10
  check "HVServerSvc installed, state" STOPPED "$(svc_state)"
  check "HVServerSvc stopped" 0 "$(running)"

  set_param StartStallMs 0
  "$WINE64" sc start HVServerSvc >/dev/null 2>&1
  wait_state RUNNING 20
  check "HVServerSvc state after start" RUNNING "$(svc_state)"
  check "HVServerSvc running" 1 "$(running)"

  "$WINE64" "$WIN64_BIN/installer_svcctl.exe" pause HVServerSvc >/dev/null 2>&1
  wait_state PAUSED 15
  check "HVServerSvc state after pause" PAUSED "$(svc_state)"
  check "HVServerSvc paused" 0 "$(running)"
  "$WINE64" "$WIN64_BIN/installer_svcctl.exe" continue HVServerSvc >/dev/null 2>&1
  wait_state RUNNING 15
  check "HVServerSvc running again after continue" 1 "$(running)"

  "$WINE64" sc stop HVServerSvc >/dev/null 2>&1
  wait_state STOPPED 20
  check "HVServerSvc state after stop" STOPPED "$(svc_state)"
  check "HVServerSvc stopped again" 0 "$(running)"

  # Told to linger in start-pending; a stop ends the stall.
  set_param StartStallMs 60000
  set_param WaitHintMs 70000
  "$WINE64" sc start HVServerSvc >/dev/null 2>&1
  wait_state START_PENDING 15
  check "HVServerSvc state while stalling" START_PENDING "$(svc_state)"
  check "HVServerSvc start pending" 1 "$(running)"
  "$WINE64" sc stop HVServerSvc >/dev/null 2>&1
  wait_state STOPPED 20
  check "HVServerSvc stopped during the stall" 0 "$(running)"

  "$WINE64" sc delete HVServerSvc >/dev/null 2>&1
  wait_state NONE 10
  check "HVServerSvc removed" 0 "$(running)"
else
  echo "skipped: HVServerServiceRunning against a service (VTTestSvc.exe or installer_svcctl.exe not built)"
fi

# ------------------------------------------------------------ Linux
if [ -n "${NATIVE_BIN:-}" ] && [ -x "$NATIVE_BIN/prepwright" ] && [ -e "$NATIVE_BIN/libPrepwright.so" ]; then
  NPW=("$NATIVE_BIN/prepwright")
  run_tables "linux" "${NPW[@]}"
  answer=$("${NPW[@]}" GetHostName)
  if host_ok "$answer"; then check "linux GetHostName ($answer)" ok ok; else check "linux GetHostName" "name or address of this machine" "$answer"; fi

  # A copy of sleep(1) named like the program or the service: what Linux shows
  # as the image path and the command name.
  cp /bin/sleep "$native_dir/HVServer.exe"
  "$native_dir/HVServer.exe" 600 &
  app=$!
  pids+=("$app")
  wait_for 5 eval '[ "$("${NPW[@]}" ProcessExists HVServer.exe)" = 1 ]'
  check "linux ProcessExists HVServer.exe while it runs" 1 "$("${NPW[@]}" ProcessExists HVServer.exe)"
  check "linux ProcessExists hvserver.exe (other letter case)" 0 "$("${NPW[@]}" ProcessExists hvserver.exe)"
  kill "$app"; wait "$app" 2>/dev/null
  check "linux ProcessExists HVServer.exe after it ended" 0 "$("${NPW[@]}" ProcessExists HVServer.exe)"

  if pgrep -x HVServerSvc >/dev/null; then
    echo "skipped: linux HVServerServiceRunning (a process named HVServerSvc already runs)"
  else
    check "linux HVServerSvc missing" 0 "$("${NPW[@]}" HVServerServiceRunning)"
    cp /bin/sleep "$native_dir/HVServerSvc"
    "$native_dir/HVServerSvc" 600 &
    svc=$!
    pids+=("$svc")
    wait_for 5 eval '[ "$("${NPW[@]}" HVServerServiceRunning)" = 1 ]'
    check "linux HVServerSvc running" 1 "$("${NPW[@]}" HVServerServiceRunning)"
    kill -STOP "$svc"
    wait_for 5 eval '[ "$("${NPW[@]}" HVServerServiceRunning)" = 0 ]'
    check "linux HVServerSvc stopped by a signal (paused)" 0 "$("${NPW[@]}" HVServerServiceRunning)"
    kill -CONT "$svc"
    kill "$svc"; wait "$svc" 2>/dev/null
    check "linux HVServerSvc ended" 0 "$("${NPW[@]}" HVServerServiceRunning)"
  fi
else
  echo "skipped: native checks (no prepwright in NATIVE_BIN)"
fi

kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null
check "win64 CheckServerPort $busy_port after the listener ended" 0 "$("${WPW[@]}" CheckServerPort "$busy_port" | tr -d '\r')"

echo "$failures failure(s)"
[ "$failures" = 0 ]
