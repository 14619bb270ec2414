#!/usr/bin/env bash
# Builds huxd and runs it on the bundled example configuration (examples/),
# with its runtime directory in a fresh temporary folder. Ctrl-C stops it.
#
# Arguments are passed to huxd. Without any, and until the daemon's normal
# mode is part of the build, the example runs in pass-through mode: huxd runs
# the example's init hook and then a shell that shows the example services,
# as its only child, and ends with that child's exit status.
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
export HUX_CONFIG_DIR="$PWD/examples" HUX_RUN_DIR="$rundir"
if [ $# -gt 0 ]; then
  "$huxd" "$@"
  exit
fi
HUX_DISABLE_ENTRYPOINT=1 "$huxd" -- /bin/sh -c '
  for hook in "$HUX_CONFIG_DIR"/init.d/*; do "$hook" || exit; done
  echo "services defined in $HUX_CONFIG_DIR/services.d:"
  for unit in "$HUX_CONFIG_DIR"/services.d/*.yaml; do
    sed -n "s/^  name: /  - /p" "$unit"
  done'
