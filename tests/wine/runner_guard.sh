#!/usr/bin/env bash
# RunVistrel against the real guard: /start brings the guard and its server
# up, /stop takes both down. Skipped when the build has no VTGuard.exe.
set -u
. "$(dirname "$0")/runner_common.inc"

if [ ! -e "$WIN64_BIN/VTGuard.exe" ] || [ ! -e "$WIN64_BIN/VTServer.exe" ]; then
  echo "skipped: VTGuard.exe or VTServer.exe not built"
  exit 0
fi

server_running() { pgrep -fi "vtrn-guard-$$.VTServer\.exe" >/dev/null; }
wait_for() {  # wait_for SECONDS COMMAND...
  local t=$1 i
  shift
  for ((i = 0; i < t * 5; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
server_gone() { ! server_running; }

remove_guard_service
dir="$WINEPREFIX/drive_c/vtrn-guard-$$"
mkdir -p "$dir"
cp "$WIN64_BIN/VTGuard.exe" "$WIN64_BIN/VTServer.exe" "$dir/"
"$WINE64" "$dir/VTGuard.exe" /INSTALL /SILENT >/dev/null 2>&1
check "guard installed" STOPPED "$(state VistrelGuardService)"

check "/start" 0 "$(runner /start)"
wait_state VistrelGuardService RUNNING 20
check "guard running after /start" RUNNING "$(state VistrelGuardService)"
wait_for 15 server_running
pgrep -fia "vtrn-guard-$$" | sed 's/^/  process: /'
check "server launched by the guard" yes "$(server_running && echo yes || echo no)"

wait_net_done
check "/stop" 0 "$(runner /stop)"
check "guard stopped when /stop returns" STOPPED "$(state VistrelGuardService)"
wait_for 10 server_gone
check "server ended with the guard" no "$(server_running && echo yes || echo no)"

"$WINE64" "$dir/VTGuard.exe" /UNINSTALL /SILENT >/dev/null 2>&1
wait_state VistrelGuardService NONE 10
check "guard uninstalled" NONE "$(state VistrelGuardService)"
for pid in $(pgrep -fi "vtrn-guard-$$.VTServer\.exe"); do kill "$pid" 2>/dev/null; done
rm -rf "$dir"
echo "$failures failure(s)"
[ "$failures" = 0 ]
