#!/usr/bin/env bash
# Builds huxd and runs it on the bundled example configuration, with its
# runtime directory in a fresh temporary folder. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target huxd
rundir=$(mktemp -d)
trap 'rm -rf "$rundir"' EXIT
echo "runtime directory: $rundir"
HUX_CONFIG_DIR="$PWD/examples" HUX_RUN_DIR="$rundir" ./build/huxd "$@"
