#!/usr/bin/env bash
# Enforcement latency, during an enforcing session, at random moments of the
# 1.5 s scan period (a random pause before each start, so the starts do not lock
# onto its phase); ENFORCE_RUNS (40) trials of each kind, one at a time:
#   - one blocked program (a copy of sleep under a name of its own): the time
#     from its start until it is gone (bash's wait returns when it has died);
#   - an app of 8 processes (its main executable and 7 helpers inside its
#     <name>.app/Contents/... bundle folder, as chat apps and browsers are), all
#     started together: the time until the last of them is gone;
#   - a renamed app: Work.app, a copy of a blocked app's bundle whose executable
#     is renamed, and a helper in its nested helper bundle, both started
#     together; the rule names neither, it only lists the bundle's identifier
#     (written into a binary Info.plist by plistutil): the time until both are gone.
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
runs="${ENFORCE_RUNS:-40}"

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
# The app: one rule names it, and every process lies inside its bundle.
app_name="QvChat$$$RANDOM"
app_contents="$work/$app_name.app/Contents"
app_programs=("$app_contents/MacOS/$app_name")
mkdir -p "$app_contents/MacOS"
cp /bin/sleep "${app_programs[0]}"
for i in 1 2 3 4 5 6 7; do
  helper_dir="$app_contents/Frameworks/$app_name Helper $i.app/Contents/MacOS"
  mkdir -p "$helper_dir"
  cp /bin/sleep "$helper_dir/$app_name Helper $i"
  app_programs+=("$helper_dir/$app_name Helper $i")
done

# The renamed app: the rule knows it only by its bundle identifier.
renamed_label="QvRenamed$$$RANDOM"
renamed_id="com.example.renamed$$$RANDOM"
renamed_contents="$work/Work$$.app/Contents"
helper_contents="$renamed_contents/Frameworks/Work Helper.app/Contents"
mkdir -p "$renamed_contents/MacOS" "$helper_contents/MacOS"
for c in "$renamed_contents:$renamed_id" "$helper_contents:$renamed_id.helper"; do
  printf '<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>%s</string></dict></plist>' \
    "${c##*:}" >"$work/info.xml"
  plistutil -i "$work/info.xml" -o "${c%:*}/Info.plist" -f bin
done
renamed_programs=("$renamed_contents/MacOS/qvwork$$" "$helper_contents/MacOS/qvworkhelper$$")
cp /bin/sleep "${renamed_programs[0]}"
cp /bin/sleep "${renamed_programs[1]}"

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
rule_json() {
  printf '[{"id":"r1","label":"%s","processNames":[],"bundleIds":[]},' "$dummy_name"
  printf '{"id":"r2","label":"%s","processNames":[],"bundleIds":[]},' "$app_name"
  printf '{"id":"r3","label":"%s","processNames":[],"bundleIds":["%s"]}]' "$renamed_label" "$renamed_id"
}

# Prints the sorted latencies in ms, one a line. $1: single, app or renamed. A trial
# that outlives 5 s ends by itself, and the measurement stops there: nothing
# enforces.
measure() {
  local times=() t0 t1 pids p
  for _ in $(seq "$runs"); do
    sleep "0.$(printf '%03d' $((RANDOM % 1000)))"
    sleep "0.$(printf '%03d' $((RANDOM % 500)))"
    pids=()
    t0=$(date +%s%N)
    if [ "$1" = app ]; then
      for p in "${app_programs[@]}"; do "$p" 5 & pids+=($!); done
    elif [ "$1" = renamed ]; then
      for p in "${renamed_programs[@]}"; do "$p" 5 & pids+=($!); done
    else
      "$dummy" 5 &
      pids+=($!)
    fi
    wait "${pids[@]}" 2>/dev/null
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
    if [ "${times[-1]}" -ge 4900 ]; then
      echo "enforcement.sh: a blocked program ran on for 5 s; measurement stopped" >&2
      break
    fi
  done
  printf '%s\n' "${times[@]}" | sort -n
}

row() {  # $1: label, $2: file of sorted ms, $3: goal for p95 in ms, $4: "all" when every trial must meet it
  local n p50 p95 max verdict within
  n=$(wc -l <"$2")
  [ "$n" -gt 0 ] || { printf '%-40s %s\n' "$1" "no data"; return; }
  p50=$(sed -n "$(((n + 1) / 2))p" "$2")
  p95=$(sed -n "$(((n * 95 + 99) / 100))p" "$2")
  max=$(tail -1 "$2")
  within=$(awk -v g="$3" '$1 <= g' "$2" | wc -l)
  if [ "${4:-}" = all ]; then
    verdict="$within of $n within $3 ms: $([ "$within" -eq "$n" ] && echo met || echo MISSED)"
  else
    verdict="p95 <= $3 ms: $([ "$p95" -le "$3" ] && echo met || echo MISSED) ($within of $n within)"
  fi
  printf '%-40s %5s %6s %6s %6s %6s   %s\n' "$1" "$n" "$p50" "$p95" "$max" \
    "$(awk '{s += $1} END {printf "%d", s / NR}' "$2")" "$verdict"
}

for who in window helper; do for kind in single app renamed; do : >"$work/$who.$kind.ms"; done; done
measure_both() {  # $1: window or helper
  measure single >"$work/$1.single.ms"
  measure app >"$work/$1.app.ms"
  measure renamed >"$work/$1.renamed.ms"
}

# --- The windowed agent ------------------------------------------------------
start_xvfb "$work"
if [ -n "$display" ]; then
  mkdir -p "$work/window-home"
  DISPLAY="$display" start_group "$work/window-home" "$program"
  window_pid=${groups[-1]}
  for _ in $(seq 400); do listens_4517 "$window_pid" && break; sleep 0.05; done
  start=$(now_ms)
  body="{\"activeSession\":$(session_json "$start"),\"scene\":null,\"appRules\":$(rule_json)}"
  code=$(curl -s -o /dev/null -w '%{http_code}' --data-binary "$body" http://127.0.0.1:4517/session)
  if listens_4517 "$window_pid" && [ "$code" = 200 ]; then
    sleep 2  # the first passes of the session
    measure_both window
  else
    echo "enforcement.sh: the windowed agent did not take the session (HTTP status ${code:-none})"
    cat "$work/window-home/err.log"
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
    measure_both helper
  else
    echo "enforcement.sh: the port was taken by another program; the helper is not measured"
  fi
  stop_groups
  [ -s "$work/open.log" ] && echo "enforcement.sh: warning: the helper ran open (the port probe failed)"
else
  echo "enforcement.sh: build the bridge_test_server target to measure the helper"
fi

printf '%-40s %5s %6s %6s %6s %6s\n' "time until gone, ms" runs p50 p95 max mean
row "window: one program" "$work/window.single.ms" 400
row "window: app of 8, until all are gone" "$work/window.app.ms" 600 all
row "helper alone: one program" "$work/helper.single.ms" 400
row "helper alone: app of 8, until all are gone" "$work/helper.app.ms" 600 all
row "window: renamed app and its helper" "$work/window.renamed.ms" 600 all
row "helper alone: renamed app and its helper" "$work/helper.renamed.ms" 600 all
echo "goals: one program p95 <= 400 ms, every process of an 8-process app, and a renamed app known only by its"
echo "bundle identifier with its helper, gone <= 600 ms in every trial, for each enforcer"
echo "(a look for new processes every 250 ms between the 1.5 s passes; one 250 ms grace per pass; SIGTERM ends sleep at once)"
