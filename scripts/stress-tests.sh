#!/usr/bin/env bash
# Runs the built suite (or part of it) several times on a few cores that are
# oversubscribed on purpose, and prints every test that failed with its count.
#
#   scripts/stress-tests.sh [-b BUILD_DIR] [-n RUNS] [-c CORES] [-k LOOPS]
#                           [-j JOBS] [-R REGEX] [-E REGEX]
#
#   -b  the build directory (default: build)
#   -n  how many times the suite runs, one after another (default: 3)
#   -c  the cores, as taskset takes them (default: 0,1)
#   -k  busy loops on those cores beside the suite (default: 4)
#   -j  tests that ctest runs at once (default: the number of cores in -c)
#   -R  / -E  ctest's include and exclude filters
#
# The busy loops are started before the first run and ended when the script
# ends, however it ends. The exit status is 0 only when every run passed.
set -euo pipefail

build=build runs=3 cores=0,1 loops=4 jobs="" include="" exclude=""
while getopts "b:n:c:k:j:R:E:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) runs=$OPTARG ;;
    c) cores=$OPTARG ;;
    k) loops=$OPTARG ;;
    j) jobs=$OPTARG ;;
    R) include=$OPTARG ;;
    E) exclude=$OPTARG ;;
    *) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
[ -d "$build" ] || { echo "stress-tests: no build directory $build" >&2; exit 2; }
build=$(cd "$build" && pwd)
if [ -z "$jobs" ]; then
  # One job per core named: "0,1" and "0-1" are both two.
  jobs=$(taskset -c "$cores" nproc)
fi

busy=()
stop_busy() {
  [ ${#busy[@]} -gt 0 ] && kill "${busy[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop_busy EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$loops"); do
  taskset -c "$cores" bash -c 'while :; do :; done' &
  busy+=($!)
done

filters=()
[ -n "$include" ] && filters+=(-R "$include")
[ -n "$exclude" ] && filters+=(-E "$exclude")

declare -A failed=()
bad_runs=0
for run in $(seq "$runs"); do
  start=$SECONDS
  log=$(mktemp)
  status=0
  (cd "$build" && taskset -c "$cores" ctest -j"$jobs" --timeout 300 --output-on-failure \
      "${filters[@]}") >"$log" 2>&1 || status=$?
  summary=$(grep -E 'tests passed|No tests were found' "$log" | tail -1 || true)
  echo "run $run/$runs: ${summary:-ctest ended with $status} ($((SECONDS - start)) s)"
  if [ "$status" -ne 0 ]; then
    bad_runs=$((bad_runs + 1))
    keep="$build/stress-run-$run.log"
    cp "$log" "$keep"
    echo "  output kept in $keep"
    # ctest lists the failures as "  123 - Suite.Test (Failed)".
    while read -r name; do
      [ -n "$name" ] || continue
      failed[$name]=$((${failed[$name]:-0} + 1))
      echo "  failed: $name"
    done < <(sed -n '/The following tests FAILED:/,$p' "$log" |
             sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) .*/\1/p')
  fi
  rm -f "$log"
done

echo "cores $cores, $loops busy loops, $jobs jobs: $((runs - bad_runs)) of $runs runs passed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed tests (times failed of $runs):"
  for name in "${!failed[@]}"; do
    printf '  %3d  %s\n' "${failed[$name]}" "$name"
  done | sort -k1,1nr -k2
  exit 1
fi
[ "$bad_runs" -eq 0 ]
