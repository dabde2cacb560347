#!/usr/bin/env bash
# RunVistrel's exit codes, and /start and /stop against a service of ours
# installed as VistrelGuardService.
set -u
. "$(dirname "$0")/runner_common.inc"

remove_guard_service
check "no argument" 1 "$(runner)"
check "empty argument" 2 "$(runner "")"
check "start without a switch" 2 "$(runner start)"
check "/restart" 3 "$(runner /restart)"
check "/stop, guard not installed" 0 "$(runner /stop)"
check "/start, guard not installed (net.exe fails later, unseen)" 0 "$(runner /start)"
wait_net_done

svc=$("$WINE64" winepath -w "$WIN64_BIN/VTTestSvc.exe" 2>/dev/null | tr -d '\r')
"$WINE64" sc create VistrelGuardService binpath= "\"$svc\"" >/dev/null 2>&1
check "stand-in guard installed" STOPPED "$(state VistrelGuardService)"

for switch in -START /Start; do
  check "$switch" 0 "$(runner "$switch")"
  wait_state VistrelGuardService RUNNING 20
  check "running after $switch" RUNNING "$(state VistrelGuardService)"
  wait_net_done
  check "/stop" 0 "$(runner /stop)"
  # The stop is waited for: the service is down when the runner returns.
  check "stopped when /stop returns" STOPPED "$(state VistrelGuardService)"
done

"$WINE64" sc delete VistrelGuardService >/dev/null 2>&1
wait_state VistrelGuardService NONE 10
echo "$failures failure(s)"
[ "$failures" = 0 ]
