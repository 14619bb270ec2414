#!/usr/bin/env bash
# Runs a command while every core is oversubscribed: two busy loops per core
# for the command's whole run, ended when it ends. For the benchmarks that do
# not load the machine themselves (http_bench, api_bench):
#   bench/with-busy-cores.sh build/bench/http_bench
set -euo pipefail
pids=()
stop() { kill "${pids[@]}" 2>/dev/null || true; wait "${pids[@]}" 2>/dev/null || true; }
trap stop EXIT
for _ in $(seq $((2 * $(nproc)))); do
  (while :; do :; done) &
  pids+=($!)
done
"$@"
