#!/usr/bin/env bash
# The whole test run: installs what is missing, builds every configuration,
# runs the native suite (plain, AddressSanitizer+UndefinedBehaviorSanitizer,
# ThreadSanitizer), the Windows suite under wine64, the fuzz targets for a
# short time, and the 32-bit library checks. One line per stage; then the
# total time, and the last line counts the checks: "N passed, N failed".
#
# Environment: VT_FUZZ_SECONDS (default 20) per fuzz target; VT_SKIP_STAGES,
# a space-separated list of stage names to leave out when iterating locally.
set -uo pipefail
# The whole body is one function, so that bash has read all of it before it
# runs: editing the file during a run cannot change the run.
main() {
cd "$(dirname "$0")/.."
SRC=$(pwd)
JOBS=${VT_JOBS:-2}
FUZZ_SECONDS=${VT_FUZZ_SECONDS:-20}
LOGDIR=$SRC/build/logs
mkdir -p "$LOGDIR"
passed=0
failed=0
failures=()

stage() { printf '== %-28s %s\n' "$1" "$2"; }
skip_stage() { [[ " ${VT_SKIP_STAGES:-} " == *" $1 "* ]]; }
record() {  # record NAME STATUS
  if [ "$2" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$1"); fi
}

# Paths under the checkout are hashed relative to it, so a clone in another
# folder (CI's) reuses the objects an earlier run compiled.
export CCACHE_BASEDIR=$SRC CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}

# Each preset is configured once per run and built once, with the targets
# its stage needs; ccache (the compiler launcher where installed) keeps
# unchanged objects from earlier runs.
declare -A configured=()
configure() {  # configure PRESET: once per run; the output goes to LOG
  local preset=$1 log=$2
  if [ -n "${configured[$preset]:-}" ]; then
    return "${configured[$preset]}"
  fi
  cmake --preset "$preset" >"$log" 2>&1
  configured[$preset]=$?
  return "${configured[$preset]}"
}

build() {  # build PRESET [TARGETS...]
  local preset=$1; shift
  local log=$LOGDIR/build-$preset.log
  local t0=$SECONDS
  : >"$log"
  if configure "$preset" "$LOGDIR/configure-$preset.log" && cmake --build "build/$preset" -j"$JOBS" ${1:+--target "$@"} >>"$log" 2>&1; then
    stage "build $preset" "ok ($((SECONDS - t0)) s)"
    record "build $preset" 0
    return 0
  fi
  stage "build $preset" "FAILED (see $log)"
  tail -n 30 "$LOGDIR/configure-$preset.log" "$log"
  record "build $preset" 1
  return 1
}

programs_of() {  # programs_of PRESET REGEX: programs and libraries of a configured preset whose names match
  [ -f "build/$1/build.ninja" ] || return 0
  grep -E '^build [A-Za-z0-9_]+: phony bin/' "build/$1/build.ninja" | awk '{print $2}' | tr -d ':' | grep -E "$2" || true
}

run_ctest() {  # run_ctest PRESET [CTEST_ARGS]
  local preset=$1 log=$LOGDIR/ctest-$1.log t0=$SECONDS
  # shellcheck disable=SC2086
  (cd "build/$preset" && ctest --output-on-failure -j"$JOBS" --timeout 900 ${2:-}) >"$log" 2>&1
  local total fails
  total=$(grep -Eo 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | grep -Eo '[0-9]+$' || echo 0)
  fails=$(grep -Eo '[0-9]+ tests failed out of' "$log" | grep -Eo '^[0-9]+' || echo 0)
  [ -n "$total" ] || total=0
  [ -n "$fails" ] || fails=0
  passed=$((passed + total - fails))
  failed=$((failed + fails))
  if [ "$fails" = 0 ] && [ "$total" != 0 ]; then
    stage "ctest $preset" "$total tests passed ($((SECONDS - t0)) s)"
  else
    stage "ctest $preset" "$fails of $total FAILED (see $log)"
    grep -E '^\s*[0-9]+ - |\(Failed\)|\(Timeout\)|\(SEGFAULT\)' "$log" | head -20
    failures+=("ctest $preset")
    [ "$total" = 0 ] && record "ctest $preset ran nothing" 1
  fi
}

# ---------------------------------------------------------------- install
if ! skip_stage install; then
  t0=$SECONDS
  if bash tools/install-deps.sh >"$LOGDIR/install.log" 2>&1; then
    stage install "ok ($((SECONDS - t0)) s)"
  else
    stage install "FAILED"; tail -30 "$LOGDIR/install.log"
    echo "0 passed, 1 failed"; exit 1
  fi
fi

# ---------------------------------------------------------------- tree checks
# Each check of the tree (tools/check-NAME.sh) runs with its own test
# (tests/tools/check_NAME_test.sh), which proves on copies of the tree or on
# small trees that what it looks for is caught:
#   layers  includes point down the layers;
#   style   hand-made cleanup where a guard or an owner type belongs;
#   names   only the system's published types keep the T/E/I form
#           (tools/described-names.txt).
tree_check() {  # tree_check NAME
  skip_stage "$1" && return
  local t0=$SECONDS rc
  bash "tools/check-$1.sh" >"$LOGDIR/$1.log" 2>&1 &&
    bash "tests/tools/check_$1_test.sh" >>"$LOGDIR/$1.log" 2>&1
  rc=$?
  record "$1" $rc
  stage "$1" "$([ $rc = 0 ] && echo ok || echo "FAILED (see $LOGDIR/$1.log)") ($((SECONDS - t0)) s)"
  [ $rc = 0 ] || tail -15 "$LOGDIR/$1.log"
}
tree_check layers
tree_check style
tree_check names

# ---------------------------------------------------------------- native
# ThreadSanitizer runs the programs that start threads; the single-threaded
# codecs gain nothing from it and cost minutes.
TSAN_TARGETS=(platform_tests diagnostics_tests guard_tests common_tests installer_tests runner_tests VTGuard vtserver_stub
  synchronizer_tests socket_tests transport_channel_tests message_channel_tests hvpeer hvpeer_tests
  client_tests remote_client_tests server_client_tests packets_tests)
if ! skip_stage asan; then
  build asan && run_ctest asan
fi
if ! skip_stage tsan; then
  configure tsan "$LOGDIR/configure-tsan.log"
  targets=()
  for t in "${TSAN_TARGETS[@]}"; do
    grep -q "^build $t:\|^build bin/$t:\|^build $t: phony" build/tsan/build.ninja 2>/dev/null && targets+=("$t")
  done
  # The TEA and triple-DES channel pairs only repeat the AES one's threads,
  # at a tenth of its speed under the sanitizer.
  build tsan "${targets[@]}" &&
    GTEST_FILTER='-EachCipher/CipherPairTest.*/1:EachCipher/CipherPairTest.*/2' \
      run_ctest tsan "-R ^($(IFS='|'; echo "${targets[*]}")|guard_program)$"
fi

if ! skip_stage bench; then
  # Only the benchmark programs: the tests ran in the sanitizer builds.
  configure native-release "$LOGDIR/configure-native-release.log"
  mapfile -t bench_targets < <(programs_of native-release '^bench_')
  if [ ${#bench_targets[@]} -gt 0 ] && build native-release "${bench_targets[@]}"; then
    # Benchmarks run once, briefly, so that a broken one is noticed; their
    # numbers are for people, not for pass or fail.
    for b in build/native-release/bin/bench_*; do
      [ -x "$b" ] || continue
      name=$(basename "$b")
      if timeout 300 "$b" --benchmark_min_time=0.01 >"$LOGDIR/$name.log" 2>&1; then
        record "$name" 0
      else
        record "$name" 1; stage "$name" "FAILED (see $LOGDIR/$name.log)"
      fi
    done
    stage "benchmarks" "ran (logs in build/logs/bench_*.log)"
  fi
fi

if ! skip_stage fuzz; then
  if build fuzz; then
    for f in build/fuzz/bin/fuzz_*; do
      [ -x "$f" ] || continue
      name=$(basename "$f")
      corpus=$(mktemp -d)
      seeds=$(find "$SRC/fuzz" -type d \( -name "corpus_${name#fuzz_}" -o -name "corpus_$name" \) | head -1)
      if "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -timeout=10 "$corpus" ${seeds:+"$seeds"} \
          >"$LOGDIR/$name.log" 2>&1; then
        record "$name" 0; stage "$name" "ok (${FUZZ_SECONDS} s)"
      else
        record "$name" 1; stage "$name" "FAILED (see $LOGDIR/$name.log)"; tail -20 "$LOGDIR/$name.log"
      fi
      rm -rf "$corpus"
    done
  fi
fi

# ---------------------------------------------------------------- windows
WINE64=/usr/lib/wine/wine64
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if ! skip_stage win64 && build win64; then
  export WINEPREFIX=$SRC/build/wineprefix
  rm -rf "$WINEPREFIX"
  t0=$SECONDS
  "$WINE64" wineboot --init >"$LOGDIR/wineboot.log" 2>&1
  wineserver -w
  stage "wine prefix" "ready ($((SECONDS - t0)) s)"
  export WINE64 WIN64_BIN=$SRC/build/win64/bin NATIVE_BIN=$SRC/build/asan/bin SRC
  for t in build/win64/bin/*_tests.exe; do
    [ -e "$t" ] || continue
    name=$(basename "$t" .exe)
    t0=$SECONDS
    (cd build/win64/bin && timeout 900 "$WINE64" "./$name.exe") >"$LOGDIR/wine-$name.log" 2>&1 </dev/null
    rc=$?
    summary=$(grep -E '^\[  PASSED  \]|^\[  FAILED  \] [0-9]+ test' "$LOGDIR/wine-$name.log" | tr '\n' ' ')
    # A program that found no tests (a filter that matches nothing, a lost
    # registration under the Windows linker) exits 0; that is no pass.
    ran=$(sed -n 's/^\[  PASSED  \] \([0-9][0-9]*\) test.*/\1/p' "$LOGDIR/wine-$name.log" | tail -1)
    if [ $rc = 0 ] && [ "${ran:-0}" = 0 ]; then
      rc=1; summary="ran no tests "
    fi
    record "wine $name" $rc
    stage "wine64 $name" "$([ $rc = 0 ] && echo ok || echo "FAILED rc=$rc") $summary($((SECONDS - t0)) s)"
    [ $rc = 0 ] || grep -E '^\[  FAILED  \]' "$LOGDIR/wine-$name.log" | head -10
  done
  for s in tests/wine/*.sh; do
    [ -e "$s" ] || continue
    name=$(basename "$s" .sh)
    t0=$SECONDS
    timeout 600 bash "$s" >"$LOGDIR/wine-$name.log" 2>&1 </dev/null
    rc=$?
    record "wine $name" $rc
    stage "wine64 $name" "$([ $rc = 0 ] && echo ok || echo "FAILED rc=$rc (see $LOGDIR/wine-$name.log)") ($((SECONDS - t0)) s)"
    [ $rc = 0 ] || tail -15 "$LOGDIR/wine-$name.log"
  done
  wineserver -k 2>/dev/null || true
fi

# The 32-bit build is what ships: programs and the library, not the test suite.
if ! skip_stage win32; then
  configure win32 "$LOGDIR/configure-win32.log"
  mapfile -t win32_targets < <(programs_of win32 . | grep -v '_tests$')
fi
if ! skip_stage win32 && build win32 "${win32_targets[@]}"; then
  bash tools/check-win32.sh "$SRC/build/win32/bin" >"$LOGDIR/win32-checks.log" 2>&1
  rc=$?
  record "32-bit checks" $rc
  stage "32-bit checks" "$([ $rc = 0 ] && echo ok || echo FAILED)"
  sed 's/^/   /' "$LOGDIR/win32-checks.log" | tail -20
fi

if [ ${#failures[@]} -gt 0 ]; then
  echo "failed: ${failures[*]}"
fi
# CI reads the count from a line of its own, so the time goes just before it.
echo "total time: $((SECONDS / 60)) min $((SECONDS % 60)) s"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
}
main "$@"
exit $?
