#!/usr/bin/env bash
# Enforcement latency: during an enforcing session, a blocked program (a copy of
# sleep under a name of its own) is started ENFORCE_RUNS (50) times, one at a
# time, and the time from its start until it is gone is measured (bash's wait
# returns when it has died). A random pause before each start spreads the
# starts over the 1.5 s scan period, so they do not lock onto its phase.
#
# Two enforcers, each alone: the windowed agent (its watcher) on a private Xvfb,
# the session pushed over the bridge; and the helper, the session in its state
# file, with the project's bridge alone (bridge_test_server) listening on 4517 so
# that it relaunches nothing. Throw-away HOMEs, recording launchctl/open stand-ins.
# Usage: bench/enforcement.sh BUILD_DIR   (port 4517 must be free)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$(cd "${1:-build}" && pwd)"
program="$build/Quillaven.app/Contents/MacOS/quillaven-desktop"
listener="$build/tests/bridge/bridge_test_server"
runs="${ENFORCE_RUNS:-50}"

[ -x "$program" ] || { echo "enforcement.sh: $program not built, skipped"; exit 0; }
if port_open 4517; then echo "enforcement.sh: 127.0.0.1:4517 is already in use, skipped"; exit 0; fi

work="$(mktemp -d)"
groups=()
xvfb_pid=""
cleanup() {
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

recording_standins "$work"
dummy_name="qvblock$$$RANDOM"
dummy="$work/$dummy_name"
cp /bin/sleep "$dummy"

now_ms() { date +%s%3N; }

# Starts a program in a process group of its own; the group id goes to `groups`.
start_group() {  # $1: HOME, rest: command
  local home="$1"; shift
  HOME="$home" PATH="$work/bin:$PATH" setsid "$@" >"$home/out.log" 2>"$home/err.log" &
  groups+=($!)
}
stop_groups() {
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null; wait "$g" 2>/dev/null; done
  groups=()
}

session_json() {  # $1: start ms
  printf '{"id":"bench-enforce","sceneId":null,"sceneName":"Bench","task":null,"forceLevel":"standard",'
  printf '"intervention":null,"startAt":%s,"endAt":%s}' "$1" "$(($1 + 3600 * 1000))"
}
rule_json() { printf '[{"id":"r1","label":"%s","processNames":[],"bundleIds":[]}]' "$dummy_name"; }

# Prints the sorted latencies in ms, one a line. A dummy that outlives 5 s ends
# by itself, and the measurement stops there: nothing enforces.
measure() {
  local times=() t0 t1 pid
  for _ in $(seq "$runs"); do
    sleep "0.$(printf '%03d' $((RANDOM % 1000)))"
    sleep "0.$(printf '%03d' $((RANDOM % 500)))"
    t0=$(date +%s%N)
    "$dummy" 5 &
    pid=$!
    wait "$pid" 2>/dev/null
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
    if [ "${times[-1]}" -ge 4900 ]; then
      echo "enforcement.sh: a blocked program ran on for 5 s; measurement stopped" >&2
      break
    fi
  done
  printf '%s\n' "${times[@]}" | sort -n
}

row() {  # $1: label, $2: file of sorted ms
  local n p50 p95 max
  n=$(wc -l <"$2")
  [ "$n" -gt 0 ] || { printf '%-34s %s\n' "$1" "no data"; return; }
  p50=$(sed -n "$(((n + 1) / 2))p" "$2")
  p95=$(sed -n "$(((n * 95 + 99) / 100))p" "$2")
  max=$(tail -1 "$2")
  printf '%-34s %6s %8s %8s %8s %8s\n' "$1" "$n" "$p50" "$p95" "$max" "$(awk '{s += $1} END {printf "%d", s / NR}' "$2")"
}

results_window="$work/window.ms"
results_helper="$work/helper.ms"
: >"$results_window"
: >"$results_helper"

# --- The windowed agent ------------------------------------------------------
start_xvfb "$work"
if [ -n "$display" ]; then
  mkdir -p "$work/window-home"
  DISPLAY="$display" start_group "$work/window-home" "$program"
  window_pid=${groups[-1]}
  for _ in $(seq 400); do listens_4517 "$window_pid" && break; sleep 0.05; done
  start=$(now_ms)
  body="{\"activeSession\":$(session_json "$start"),\"scene\":null,\"appRules\":$(rule_json)}"
  if listens_4517 "$window_pid" && curl -s -o /dev/null -w '%{http_code}' --data-binary "$body" http://127.0.0.1:4517/session | grep -q 200; then
    sleep 2  # the first passes of the session
    measure >"$results_window"
  else
    echo "enforcement.sh: the windowed agent did not take the session"; cat "$work/window-home/err.log"
  fi
  stop_groups
else
  echo "enforcement.sh: no Xvfb, the windowed agent is not measured"
fi

# --- The helper alone ----------------------------------------------------------
if [ -x "$listener" ]; then
  mkdir -p "$work/helper-home/Library/Application Support/Quillaven" "$work/listener-home"
  start=$(now_ms)
  printf '{"activeSession":%s,"scene":null,"appRules":%s,"events":[],"enforce":true,"lastAction":"session-synced","lastScan":null}\n' \
    "$(session_json "$start")" "$(rule_json)" >"$work/helper-home/Library/Application Support/Quillaven/agent-state.json"
  start_group "$work/listener-home" "$listener"
  listener_pid=${groups[-1]}
  for _ in $(seq 100); do listens_4517 "$listener_pid" && break; sleep 0.05; done
  if listens_4517 "$listener_pid"; then
    start_group "$work/helper-home" "$program" --quillaven-helper
    sleep 2
    measure >"$results_helper"
  else
    echo "enforcement.sh: the port was taken by another program; the helper is not measured"
  fi
  stop_groups
  [ -s "$work/open.log" ] && echo "enforcement.sh: warning: the helper ran open (the port probe failed)"
else
  echo "enforcement.sh: build the bridge_test_server target to measure the helper"
fi

printf '%-34s %6s %8s %8s %8s %8s\n' "enforcer (time until gone, ms)" runs p50 p95 max mean
row "windowed agent (watcher)" "$results_window"
row "helper alone" "$results_helper"
echo "goal: p95 <= 1600 ms (scan period 1.5 s; SIGTERM ends sleep at once, the 250 ms grace is not waited for)"
