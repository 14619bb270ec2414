#!/usr/bin/env bash
# Builds huxd and runs it on the bundled example configuration (examples/),
# with its runtime directory in a fresh temporary folder: the hook stages run,
# the services start, and the daemon waits. Ctrl-C (or SIGTERM) stops it
# cleanly: the services are stopped, the pid file is removed and the
# temporary folder goes with it.
#
# Arguments are passed to huxd, for example a command to run in exec mode:
#   bash scripts/run-example.sh -- /bin/sh -c 'echo "hooks done, now I am $$"'
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target huxd
huxd="$PWD/build/src/huxd"
rundir=$(mktemp -d)
trap 'rm -rf "$rundir"' EXIT
echo "runtime directory: $rundir"
"$huxd" --version
# The daemon handles Ctrl-C itself; the script waits for it to finish its
# shutdown, then removes the runtime directory.
trap '' INT
status=0
"$huxd" --config "$PWD/examples" --run-dir "$rundir" "$@" || status=$?
echo "huxd exited with status $status"
exit "$status"
