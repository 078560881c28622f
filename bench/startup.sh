#!/usr/bin/env bash
# Start-up of the windowed agent on a private Xvfb server:
#   - time from launch until the page has rendered its first status (median of
#     several launches; the page's own clock marks the render, read through the
#     window's test hook QUILLAVEN_TEST_SCRIPT, so the program of
#     dev/Quillaven.app, the one that honours it);
#   - resident memory of the agent's own process (not WebKit's helper
#     processes, listed apart) after a minute.
# Runs under a throw-away HOME with recording launchctl/open stand-ins.
# Usage: bench/startup.sh BUILD_DIR   (needs port 4517 free)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="${1:-build}"
program="$build/dev/Quillaven.app/Contents/MacOS/quillaven-desktop"
runs="${STARTUP_RUNS:-7}"
settle="${STARTUP_SETTLE_SECONDS:-60}"
[ -x "$program" ] || { echo "startup: $program not built (-DQUILLAVEN_DEV_HOOKS=ON, as make builds)"; exit 0; }
command -v Xvfb >/dev/null || { echo "startup: Xvfb missing"; exit 0; }
if port_open 4517; then
  echo "startup: port 4517 is taken; not measured"
  exit 0
fi

work="$(mktemp -d)"
xvfb_pid=""
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL -- "-$agent_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

recording_standins "$work"

start_xvfb "$work" || { echo "startup: no X server"; exit 0; }

# Reports the wall-clock moment at which the first status has been rendered:
# the calendar's day title is written by the first render.
script='
const start = Date.now();
while (!document.querySelector("[data-day-title]").textContent && Date.now() - start < 30000)
  await new Promise((r) => requestAnimationFrame(r));
return Math.round(performance.timeOrigin + performance.now());'

now_ms() { date +%s%3N; }

launch() {  # $1: home folder; starts the agent in its own process group
  HOME="$1" PATH="$work/bin:$PATH" DISPLAY="$display" QUILLAVEN_TEST_SCRIPT="$script" \
    setsid "$program" > "$1/stdout.log" 2>/dev/null &
  agent_pid=$!
}

stop_agent() {
  kill -KILL -- "-$agent_pid" 2>/dev/null
  wait "$agent_pid" 2>/dev/null
  agent_pid=""
}

times=()
for i in $(seq "$runs"); do
  home="$work/home-$i"
  mkdir -p "$home"
  t0=$(now_ms)
  launch "$home"
  rendered=""
  for _ in $(seq 600); do
    line=$(grep -m1 '^QUILLAVEN_TEST_REPORT ' "$home/stdout.log" 2>/dev/null)
    if [ -n "$line" ]; then
      rendered=$(sed -n 's/.*"value":\([0-9]*\).*/\1/p' <<<"$line")
      break
    fi
    sleep 0.05
  done
  stop_agent
  [ -n "$rendered" ] && times+=($((rendered - t0)))
done

printf '%-44s %s\n' "measure" "value"
if [ ${#times[@]} -gt 0 ]; then
  sorted=($(printf '%s\n' "${times[@]}" | sort -n))
  printf '%-44s %s ms\n' "launch to first rendered status, median" "${sorted[$(( ${#sorted[@]} / 2 ))]}"
  printf '%-44s %s / %s ms (%d runs)\n' "  min / max" "${sorted[0]}" "${sorted[-1]}" "${#sorted[@]}"
else
  printf '%-44s %s\n' "launch to first rendered status" "not observed"
fi

home="$work/home-rss"
mkdir -p "$home"
launch "$home"
sleep "$settle"
if kill -0 "$agent_pid" 2>/dev/null; then
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$agent_pid/status")
  anon=$(awk '/^RssAnon/ {print $2}' "/proc/$agent_pid/status")
  printf '%-44s %s MiB\n' "agent process RSS after ${settle} s" "$(awk -v k="$rss" 'BEGIN {printf "%.1f", k/1024}')"
  # Most of it is shared libraries mapped from disk (WebKit, Mesa's LLVM
  # under Xvfb); the process's own memory is the anonymous part.
  printf '%-44s %s MiB\n' "  of which anonymous (heap, stacks)" "$(awk -v k="$anon" 'BEGIN {printf "%.1f", k/1024}')"
  helpers=0
  for p in $(pgrep -g "$agent_pid"); do
    [ "$p" = "$agent_pid" ] && continue
    k=$(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null)
    helpers=$((helpers + ${k:-0}))
  done
  printf '%-44s %s MiB\n' "  WebKit helper processes, RSS sum" "$(awk -v k="$helpers" 'BEGIN {printf "%.1f", k/1024}')"
else
  printf '%-44s %s\n' "agent process RSS" "the agent exited"
fi
stop_agent
