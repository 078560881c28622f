#!/usr/bin/env bash
# Window and helper together, as a user runs them: the real windowed agent on a
# private Xvfb, started from a copy of its bundle under a throw-away HOME with
# the project's launchctl/open stand-ins first on PATH, so that it installs and
# starts its helper for real. A `ps` before the system's on PATH logs which
# process ran it.
#   1. A protected session ("deadlock") with 20 rules that match nothing, for
#      SCANNERS_SECONDS (30): ps runs per 1.5 s period, window and helper
#      together. Goal <= 1.1 (one scanner; the helper stands by while the
#      window scans).
#   2. An app of 30 processes inside its bundle, all started together, three
#      times: records in the state and in the event log against the pids
#      started. Goal: 90 records for 90 pids, in both.
# Usage: bench/scanners.sh BUILD_DIR   (port 4517 must be free)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$(cd "${1:-build}" && pwd)"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${SCANNERS_SECONDS:-30}"

[ -x "$build/Quillaven.app/Contents/MacOS/quillaven-desktop" ] || { echo "scanners.sh: program not built, skipped"; exit 0; }
command -v curl >/dev/null || { echo "scanners.sh: curl missing, skipped"; exit 0; }
if port_open 4517; then echo "scanners.sh: 127.0.0.1:4517 is already in use, skipped"; exit 0; fi

work="$(mktemp -d)"
xvfb_pid=""
window_group=""
export HOME="$work/home" QUILLAVEN_STANDIN_STATE="$work/standins"
mkdir -p "$HOME" "$QUILLAVEN_STANDIN_STATE" "$work/tools"
chmod 700 "$QUILLAVEN_STANDIN_STATE"
export PATH="$work/tools:$source_dir/platform/linux/bin:$PATH"
cp -r "$build/Quillaven.app" "$work/"
program="$work/Quillaven.app/Contents/MacOS/quillaven-desktop"
state="$HOME/Library/Application Support/Quillaven"

# Every process whose command line lies below $work (the bundle copy, the app).
ours() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -q "$work/" && echo "${p#/proc/}"
  done
}
cleanup() {
  launchctl bootout "gui/$(id -u)/com.quillaven.helper" >/dev/null 2>&1
  [ -n "$window_group" ] && kill -KILL -- "-$window_group" 2>/dev/null
  local p
  for p in $(ours); do kill -KILL "$p" 2>/dev/null; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

printf '#!/bin/sh\necho "$PPID $(date +%%s%%N)" >> "%s/ps.log"\nexec %s "$@"\n' "$work" "$(command -v ps)" >"$work/tools/ps"
chmod +x "$work/tools/ps"

start_xvfb "$work" || { echo "scanners.sh: no Xvfb, skipped"; exit 0; }
DISPLAY="$display" setsid "$program" >"$work/window.out" 2>"$work/window.err" &
window_group=$!
window_pid=$window_group
for _ in $(seq 400); do listens_4517 "$window_pid" && break; sleep 0.05; done
listens_4517 "$window_pid" || { echo "scanners.sh: the window did not listen"; cat "$work/window.err"; exit 1; }

push() {  # $1: rules JSON
  local now body
  now=$(date +%s%3N)
  body="{\"activeSession\":{\"id\":\"bench-$now\",\"sceneId\":null,\"sceneName\":\"Bench\",\"task\":null,\"forceLevel\":\"deadlock\",\"intervention\":null,\"startAt\":$now,\"endAt\":$((now + 3600 * 1000))},\"scene\":null,\"appRules\":$1}"
  [ "$(curl -s -o /dev/null -w '%{http_code}' --data-binary "$body" http://127.0.0.1:4517/session)" = 200 ]
}
helper_pid() { launchctl print "gui/$(id -u)/com.quillaven.helper" 2>/dev/null | awk '$1 == "pid" {print $3}'; }

# --- 1. ps runs per period -----------------------------------------------------
rules=""
for i in $(seq 20); do
  rules+="${rules:+,}{\"id\":\"r$i\",\"label\":\"qv-bench-absent-$i\",\"processNames\":[\"qv-bench-absent-helper-$i\"],\"bundleIds\":[]}"
done
push "[$rules]" || { echo "scanners.sh: the push failed"; exit 1; }
sleep 4  # the push restarts the helper; the window's watcher takes the session up
helper=$(helper_pid)
t0=$(date +%s%N)
sleep "$seconds"
t1=$(date +%s%N)
awk -v t0="$t0" -v t1="$t1" -v w="$window_pid" -v h="${helper:-0}" -v period_ns=1500000000 '
  $2 >= t0 && $2 < t1 { n++; if ($1 == w) nw++; else if ($1 == h) nh++; else no++ }
  END {
    periods = (t1 - t0) / period_ns
    printf "%-44s %8.2f  (window %d, helper %d, other %d runs in %d s)\n", "ps runs per 1.5 s period, window + helper", n / periods, nw, nh, no, (t1 - t0) / 1e9
    printf "goal: <= 1.1 ps runs per period: %s\n", n / periods <= 1.1 ? "met" : "MISSED"
  }' "$work/ps.log"

# --- 2. an app of 30 processes, three times -------------------------------------
app="QvBig$$"
contents="$work/$app.app/Contents"
programs=("$contents/MacOS/$app")
mkdir -p "$contents/MacOS" "$contents/Frameworks/$app Helper.app/Contents/MacOS"
cp /bin/sleep "${programs[0]}"
for i in $(seq 29); do
  p="$contents/Frameworks/$app Helper.app/Contents/MacOS/$app Helper $i"
  cp /bin/sleep "$p"
  programs+=("$p")
done
push "[{\"id\":\"big\",\"label\":\"$app\",\"processNames\":[],\"bundleIds\":[]}]" || { echo "scanners.sh: the push failed"; exit 1; }
sleep 4
: >"$work/pids"
for round in 1 2 3; do
  pids=()
  for p in "${programs[@]}"; do "$p" 30 & pids+=($!); done
  printf '%s\n' "${pids[@]}" >>"$work/pids"
  wait "${pids[@]}" 2>/dev/null
done
sleep 3.5  # two more passes: a late second record would be in by then
started=$(sort -u "$work/pids" | wc -l)
count() {  # $1: file of JSON text; records of this app: total and distinct pids
  grep -o "\"targetName\": *\"$app\"[^}]*\"pid\": *[0-9]*" "$1" | grep -o '[0-9]*$' | awk '{n++; if (!s[$1]++) d++} END {printf "%d %d", n, d}'
}
read -r in_state state_pids < <(tr -d '\n' <"$state/agent-state.json" | sed 's/},/}\n/g' | count /dev/stdin)
read -r in_log log_pids < <(count "$state/events.jsonl")
printf '%-44s %8s\n' "app of 30 processes started 3 times: pids" "$started"
printf '%-44s %8s  (%s distinct pids)\n' "  records in the state" "$in_state" "$state_pids"
printf '%-44s %8s  (%s distinct pids)\n' "  records in the event log" "$in_log" "$log_pids"
ok=$([ "$in_state" = "$started" ] && [ "$in_log" = "$started" ] && [ "$state_pids" = "$started" ] && [ "$log_pids" = "$started" ] && echo met || echo MISSED)
echo "goal: one record per pid (90 for 90), in the state and the log: $ok"
