#!/usr/bin/env bash
# The main job, for people: installs and builds what is missing, then runs the
# guard in the foreground (natively) with the stub analytics server beside
# it for a few seconds, stops it the way the service manager would, and shows
# the guard's log.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)
bash tools/install-deps.sh >/dev/null
cmake --preset native-release >/dev/null
cmake --build build/native-release -j2 --target VTGuard vtserver_stub >/dev/null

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
kill -TERM "$guard"
wait "$guard" || true
echo "== $demo/log/VTGuard.log"
cat "$demo/log/VTGuard.log"
