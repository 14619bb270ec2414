#!/usr/bin/env bash
# The daemon's memory across stalls of its log: a service prints 20,000
# lines a second, the log's reader (a cat on a pipe) is stopped for STALL
# seconds and resumed, three times; the daemon's anonymous memory is shown
# at the start and after each stall has drained.
#   bench/log_stall_soak.sh build/src/huxd [STALL]
set -euo pipefail
huxd=$(realpath "$1")
stall=${2:-30}
dir=$(mktemp -d /tmp/hux-soak-XXXXXX)
trap 'kill "$daemon" "$reader" 2>/dev/null || true; kill -CONT "$reader" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -p "$dir/conf/services.d" "$dir/run"
cat > "$dir/conf/services.d/chatty.yaml" <<'YAML'
apiVersion: v1
kind: Service
metadata:
  name: chatty
spec:
  exec:
    command: /usr/bin/python3
    args: ["-u", "-c", "import sys, time\nn = 0\nwhile True:\n    start = time.monotonic()\n    for _ in range(200):\n        sys.stdout.write('chatty %d padding padding padding padding padding\\n' % n)\n        n += 1\n    sys.stdout.flush()\n    time.sleep(max(0, 0.01 - (time.monotonic() - start)))\n"]
YAML
mkfifo "$dir/log"
cat "$dir/log" > /dev/null &
reader=$!
"$huxd" --config "$dir/conf" --run-dir "$dir/run" 2> "$dir/log" > /dev/null &
daemon=$!
anon() { awk '/^RssAnon/ {print $2 / 1024 " MB"}' "/proc/$daemon/status"; }
sleep 5
echo "start: $(anon)"
for i in 1 2 3; do
  kill -STOP "$reader"
  sleep "$stall"
  echo "stall $i, at its end: $(anon)"
  kill -CONT "$reader"
  sleep 10
  echo "stall $i, drained: $(anon)"
done
