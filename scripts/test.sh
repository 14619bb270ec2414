#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite: the normal build,
# then again under ASan+UBSan and under TSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
run() {  # run BUILD_DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
}
run build
if [ "${HUX_SKIP_SANITIZERS:-0}" != 1 ]; then
  run build-asan -DHUX_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
  run build-tsan -DHUX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
fi
