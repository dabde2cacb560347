#!/usr/bin/env bash
# The main job, for people: installs and builds what is missing, then runs the
# guard in the foreground (natively) with the stub analytics server beside it,
# kills the server so that the watchdog brings it back, stops the guard the way
# the service manager would and shows its log; then asks the installer library
# its local questions through the prepwright front-end, as a setup program would.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)
bash tools/install-deps.sh >/dev/null
cmake --preset native-release >/dev/null
cmake --build build/native-release -j2 --target VTGuard vtserver_stub prepwright_cli prepwright_library >/dev/null

demo=$(mktemp -d)
mkdir -p "$demo/app" "$demo/log"
cp build/native-release/bin/VTGuard build/native-release/bin/VTServer.exe "$demo/app/"
echo "== guard running from $demo/app (log folder $demo/log)"
VT_GUARD_LOG_DIR=$demo/log "$demo/app/VTGuard" &
guard=$!
sleep 3
echo "== the stub server dies; the watchdog brings it back within 15 s"
pkill -f "$demo/app/VTServer.exe" || true
sleep "${VT_DEMO_WAIT:-17}"
printf '%s\n' "== prepwright ProcessExists VTServer.exe -> $(build/native-release/bin/prepwright ProcessExists VTServer.exe) (the library sees the running server)"
kill -TERM "$guard"
wait "$guard" || true
echo "== $demo/log/VTGuard.log"
cat "$demo/log/VTGuard.log"

echo
echo "== the installer library, through the prepwright front-end"
ask() {
  printf '%-48s -> %s\n' "prepwright $*" "$(build/native-release/bin/prepwright "$@")"
}
ask CompareVersion 9.0.0.0 9.0.0
ask CompareVersion 10.0.0 9.9.9.9
ask CompareVersion 9.0 9.0.0.0
ask CheckServerPort 12009
ask CheckServerPort 79
ask CheckServerPort abc
ask HVServerServiceRunning
ask GetHostName
