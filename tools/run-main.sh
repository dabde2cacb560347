#!/usr/bin/env bash
# The main job, for people: installs and builds what is missing, then runs the
# guard in the foreground (natively) with the stub analytics server beside it,
# kills the server so that the watchdog brings it back, stops the guard the way
# the service manager would and shows its log; then asks the installer library
# its local questions through the prepwright front-end, as a setup program would,
# and has it probe a stand-in web application on loopback; last, hvpeer (the
# substitute monitoring server) answers hvclient over the wire (connection
# start, key agreement, framed packets) and the library's server probe
# through prepwright.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)
bash tools/install-deps.sh >/dev/null
cmake --preset native-release >/dev/null
cmake --build build/native-release -j2 --target VTGuard vtserver_stub prepwright_cli prepwright_library \
  hvpeer hvclient >/dev/null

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

echo
echo "== the web application probe, against a stand-in web application on loopback"
web_out=$(mktemp)
python3 tests/installer/web_app_server.py --parent $$ >"$web_out" 2>&1 &
web=$!
for _ in $(seq 100); do grep -q '^server ' "$web_out" && break; sleep 0.2; done
read -r _ _ web_http web_https web_sha256 _ <"$web_out"
ask CheckHalvoraWebAppServerConnection "http://127.0.0.1:$web_http/ok9" admin secret
ask CheckHalvoraWebAppServerConnection "http://127.0.0.1:$web_http/old" admin secret
ask CheckHalvoraWebAppServerConnection "http://127.0.0.1:$web_http/other" admin secret
echo "   (self-signed https: refused until its fingerprint is named in VT_WEBAPP_CERT_SHA256)"
ask CheckHalvoraWebAppServerConnection "https://127.0.0.1:$web_https/ok9" admin secret
printf '%-48s -> %s\n' "VT_WEBAPP_CERT_SHA256=... prepwright ..." \
  "$(VT_WEBAPP_CERT_SHA256=$web_sha256 build/native-release/bin/prepwright CheckHalvoraWebAppServerConnection "https://127.0.0.1:$web_https/ok9" admin secret)"
kill "$web" 2>/dev/null || true
wait "$web" 2>/dev/null || true
rm -f "$web_out"

echo
echo "== the monitoring server's wire: hvpeer on a free loopback port, hvclient asking it"
peer_dir=$(mktemp -d)
# The password is made up for this run and reaches hvpeer through a settings
# file, not the command line (where the process list would show it).
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '{"cipher": 3, "version": "15.2.0.0", "users": {"admin": "%s"}}\n' "$password" >"$peer_dir/settings.json"
build/native-release/bin/hvpeer --settings "$peer_dir/settings.json" --port 0 --port-file "$peer_dir/port" \
  2>"$peer_dir/hvpeer.log" >/dev/null &
peer=$!
for _ in $(seq 50); do [ -s "$peer_dir/port" ] && break; sleep 0.1; done
port=$(cat "$peer_dir/port")
hv() {
  printf '%s\n' "hvclient --port $port --cipher 3 --send '$1'"
  build/native-release/bin/hvclient --port "$port" --cipher 3 --send "$1" | sed 's/^/   /'
}
hv '[2,4117,1]'           # server information: its "Version"
hv '[3,65000,1,"echo",42]' # echo: the parameters come back
hv '[4,4242,1]'           # a code it does not serve: completion code -32768 with class and message

echo
echo "== ReadHalvoraServerConfig through prepwright, against hvpeer"
# A second hvpeer on 127.0.0.2, which is loopback but none of the local-user
# hosts, so the library logs in with the password there. Its web access
# option says https on 443. The password reaches prepwright through its
# environment (--password-env), never its command line.
printf '{"listen": "127.0.0.2", "cipher": 3, "version": "15.2.0.0", "users": {"admin": "%s"}, "web_access": {"UseSSL": -1, "HttpsPort": 443, "HttpPort": 80}}\n' \
  "$password" >"$peer_dir/settings2.json"
build/native-release/bin/hvpeer --settings "$peer_dir/settings2.json" --port 0 --port-file "$peer_dir/port2" \
  2>"$peer_dir/hvpeer2.log" >/dev/null &
peer2=$!
for _ in $(seq 50); do [ -s "$peer_dir/port2" ] && break; sleep 0.1; done
port2=$(cat "$peer_dir/port2")
probe_out=$peer_dir/prepwright.out
probe() {  # probe ADDRESS PORT: the answer; prepwright's output is kept for the password check
  PREPWRIGHT_PASSWORD=$password build/native-release/bin/prepwright --password-env PREPWRIGHT_PASSWORD \
    ReadHalvoraServerConfig "$1" "$2" 2>>"$probe_out" | tee -a "$probe_out"
}
printf '%-64s -> %s\n' "prepwright ReadHalvoraServerConfig 127.0.0.2 $port2 (password)" "$(probe 127.0.0.2 "$port2")"
printf '%-64s -> %s\n' "prepwright ReadHalvoraServerConfig 127.0.0.1 $port (password)" "$(probe 127.0.0.1 "$port")"
echo "   (-1 on 127.0.0.1 by design: there the library logs in as the local user, not with the password)"
kill -TERM "$peer" "$peer2"
wait "$peer" || true
wait "$peer2" || true
echo "== hvpeer's log (one line per connection and request; never a password)"
sed 's/^/   /' "$peer_dir/hvpeer.log"
echo "== the second hvpeer's log"
sed 's/^/   /' "$peer_dir/hvpeer2.log"
if grep -qF -- "$password" "$peer_dir/hvpeer.log" "$peer_dir/hvpeer2.log" "$probe_out"; then
  echo "FAIL the password appears in the captured output"
  rm -rf "$peer_dir"
  exit 1
fi
echo "== the password appears in none of the captured output (prepwright's and both hvpeers')"
rm -rf "$peer_dir"
