#!/usr/bin/env bash
# Writes cmake/hot-functions.txt: the code sections of every function that
# huxd runs while it starts services, answers the control API and stops,
# and that huxctl runs for its common commands. The release link places these
# sections side by side, so that a start of either personality faults in a
# few pages of code instead of pages scattered over the whole image (on small
# virtual machines a page fault costs tens of microseconds).
#
# Run it after changes that move much code around, from a release build:
#   scripts/hot-functions.sh [build-dir]
# A stale list costs speed only, never correctness.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
huxd=$(realpath "$build/src/huxd")
out=$root/cmake/hot-functions.txt
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
[[ -x $huxd ]] || { echo "no $huxd: build first" >&2; exit 1; }

work=$(mktemp -d /tmp/hux-hot-XXXXXX)
daemon=0
cleanup() {
  if [[ $daemon != 0 ]]; then kill -TERM "$daemon" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/conf/services.d" "$work/run" "$work/bin"
for i in 1 2 3; do
  cat >"$work/conf/services.d/svc$i.yaml" <<EOF
apiVersion: v1
kind: Service
metadata:
  name: svc$i
spec:
  exec:
    command: /bin/sh
    args: ["-c", "echo started; exec sleep 100000"]
EOF
done
ln -s "$huxd" "$work/bin/huxctl"

# The daemon under callgrind: start-up, a few API requests, then SIGTERM,
# which ends it normally and writes its profile.
valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.daemon" \
  "$huxd" --config "$work/conf" --run-dir "$work/run" >/dev/null 2>"$work/daemon.log" &
daemon=$!
ctl() { "$work/bin/huxctl" --config "$work/conf" --run-dir "$work/run" "$@" >/dev/null 2>&1; }
for _ in $(seq 600); do
  if ctl list-services --live && [[ $("$work/bin/huxctl" --run-dir "$work/run" \
      list-services --live | grep -c running) == 3 ]]; then
    break
  fi
  sleep 0.1
done

# The client under callgrind, one profile per command.
n=0
while read -r args; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.client$n" \
    "$work/bin/huxctl" --config "$work/conf" --run-dir "$work/run" $args >/dev/null 2>&1 || true
done <<'EOF'
--version
list-services
list-services --live
show-service svc1 --live
restart svc2
list-timers --live
list-processes
health
EOF
ctl restart svc1 || true
kill -TERM "$daemon"
wait "$daemon" || true
daemon=0

# Every function of the huxd image that ran: the client's first (its start is
# the shorter one), then the daemon's, each group sorted so that the list
# changes only where the code does. Cold parts stay where the compiler put
# them.
ran() {
  awk -v image="$huxd" '
    function name_of(rest) { sub(/^\([0-9]+\) ?/, "", rest); return rest }
    /^(ob|cob)=/ {
      split($0, kv, "="); id = kv[2]; sub(/\).*/, ")", id)
      n = name_of(substr($0, index($0, "=") + 1))
      if (n != "") obs[id] = n
      if ($0 ~ /^ob=/) cur = obs[id]
      next
    }
    /^(fn|cfn)=/ {
      split($0, kv, "="); id = kv[2]; sub(/\).*/, ")", id)
      n = name_of(substr($0, index($0, "=") + 1))
      if (n != "") fns[id] = n
      if ($0 ~ /^fn=/ && cur == image) {
        f = fns[id]
        sub(/'"'"'.*/, "", f)
        if (f != "" && f !~ /\.cold$/ && f !~ /^0x/ && f !~ /[( ]/) {
          if (f ~ /^_GLOBAL__sub_I/ || f == "main") print ".text.startup." f
          else print ".text." f
        }
      }
    }
  ' "$@" | LC_ALL=C sort -u
}
ran "$work"/cg.client* >"$work/client.txt"
ran "$work"/cg.daemon | LC_ALL=C comm -23 - "$work/client.txt" >"$work/daemon.txt"
cat "$work/client.txt" "$work/daemon.txt" >"$out.new"
mv "$out.new" "$out"
echo "$(wc -l <"$out") sections in $out"
