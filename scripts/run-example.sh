#!/usr/bin/env bash
# Builds huxd and runs it on the bundled example configuration (examples/),
# with its runtime directory in a fresh temporary folder: the hook stages run
# (the init hook publishes EXAMPLE_GREETING through huxctl), the services
# start and read it (the store reports its readiness), the timer and the
# health check are set up, and the daemon runs in the foreground. Once it is up the
# script prints a few huxctl commands to try from another terminal. Ctrl-C
# (or SIGTERM to this script) stops it cleanly: the services are stopped, the
# pid file is removed and the temporary folder goes with it. The script ends
# with the daemon's exit status.
#
# With HUX_CI=1 the daemon makes one CI run instead: every hook stage, the
# services, the example's test hook (tests.d), a report, and the exit code
# (0 when everything passed):
#   HUX_CI=1 bash scripts/run-example.sh
#
# Arguments are passed to huxd, for example a command to run in exec mode:
#   bash scripts/run-example.sh -- /bin/sh -c 'echo "hooks done, now I am $$"'
#
# HUXD=/path/to/huxd uses a daemon built already and skips the setup and the
# build.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${HUXD:-}" ]; then
  huxd=$HUXD
else
  bash scripts/setup.sh
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j"$(nproc)" --target huxd
  huxd=build/src/huxd
fi
bindir=$(cd "$(dirname "$huxd")" && pwd)
huxd="$bindir/$(basename "$huxd")"

# huxctl is the same executable under that name. The hooks find it on the
# daemon's PATH. A fresh link is renamed over the old one, so that runs side
# by side never see it missing.
ln -sfn "$(basename "$huxd")" "$bindir/huxctl.$$"
mv -Tf "$bindir/huxctl.$$" "$bindir/huxctl"
export PATH="$bindir:$PATH"

rundir=$(mktemp -d)
# The example's store service finds its programs and its scratch directory
# through these two (its unit file admits them from the daemon's
# environment); its health-check hook looks there too.
export EXAMPLE_DIR="$PWD/examples"
EXAMPLE_STATE_DIR=$(mktemp -d)
export EXAMPLE_STATE_DIR
trap 'rm -rf "$rundir" "$EXAMPLE_STATE_DIR"' EXIT
echo "runtime directory: $rundir"
"$huxd" --version

ci=false
case "${HUX_CI:-}" in
  [Oo][Nn] | [Yy][Ee][Ss] | [Tt][Rr][Uu][Ee] | 1) ci=true ;;
esac

"$huxd" --config "$PWD/examples" --run-dir "$rundir" "$@" &
pid=$!
# The daemon shares this script's process group, so it gets a Ctrl-C from
# the terminal itself; the script ignores it and waits for the shutdown to
# finish. A SIGTERM to the script is passed on.
trap '' INT
trap 'kill -TERM "$pid" 2>/dev/null || true' TERM

# In the normal mode without a command, tell once the control API answers
# (the daemon is up) how to talk to it.
if [ "$ci" = false ] && [ $# -eq 0 ]; then
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    if huxctl --run-dir "$rundir" list-services --live >/dev/null 2>&1; then
      ctl=$(printf '%q --run-dir %q' "$bindir/huxctl" "$rundir")
      echo "huxd is up (pid $pid). Try from another terminal:"
      echo "  $ctl list-services --live"
      echo "  $ctl show-service worker --live --show-env"
      echo "  $ctl restart web"
      echo "  $ctl trigger-timer tidy"
      echo "  $ctl health"
      echo "Ctrl-C stops it."
      break
    fi
    sleep 0.1
  done
fi

# A status above 128 is either the daemon's own (ended by a signal) or a
# trapped signal cutting the wait short: wait again, until the shell says
# the daemon has been reported (127).
status=0
while :; do
  wait "$pid" 2>/dev/null && rc=0 || rc=$?
  [ "$rc" -eq 127 ] && break
  status=$rc
  [ "$rc" -gt 128 ] || break
done
echo "huxd exited with status $status"
exit "$status"
