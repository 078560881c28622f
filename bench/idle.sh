#!/usr/bin/env bash
# What the window costs at rest, as a user has it: the application bundle's
# program (windowed, the page embedded) on a private Xvfb server, under a fresh
# HOME whose Chrome folder holds three used profiles (Preferences of about
# 450 KB each, one of them naming the extension).
#
#   1. idle: no session, recording launchctl/open stand-ins (no helper). Beside
#      it, on the same display and over the same seconds, a bare web-view
#      window (bench/bare_webview: a page that changes a countdown once a
#      second), the floor for a web-view window here. After IDLE_SETTLE seconds
#      (10), IDLE_SECONDS (30) of CPU time per process -- the window process,
#      WebKit's web and network processes, anything else under the window -- and
#      in all, as a share of one core; then each tree's proportional set size
#      (PSS, so shared libraries count once), and the agent's CPU and memory as
#      a multiple of the bare window's. Measured side by side, so the load of
#      the machine weighs on both alike.
#   2. protected: the project's launchctl stand-in (platform/linux/bin), which
#      runs the helper the window installs; a "standard" session with 20 rules
#      pushed over the bridge. The same CPU figures, the helper's beside them.
#
# CPU is process CPU time (utime+stime from /proc, plus the children each one
# waited for), not wall time: other work on the machine does not inflate it.
# The machine's load during each window is printed beside the figures.
# Usage: bench/idle.sh BUILD_DIR (or any folder holding Quillaven.app)
#   IDLE_PROGRAM=...   another program to measure (e.g. an older build)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"
build="$(cd "${1:-build}" && pwd)"
program="${IDLE_PROGRAM:-$build/Quillaven.app/Contents/MacOS/quillaven-desktop}"
bare="$build/bench/bare_webview"
settle="${IDLE_SETTLE:-10}"
seconds="${IDLE_SECONDS:-30}"
standins="$(cd "$here/../platform/linux/bin" && pwd)"

[ -x "$program" ] || { echo "idle.sh: $program not built, skipped"; exit 0; }
[ -d /proc/self ] || { echo "idle.sh: needs /proc (Linux), skipped"; exit 0; }
command -v Xvfb >/dev/null || { echo "idle.sh: Xvfb missing, skipped"; exit 0; }
command -v curl >/dev/null || { echo "idle.sh: curl missing, skipped"; exit 0; }
if port_open 4517; then echo "idle.sh: 127.0.0.1:4517 is already in use, skipped"; exit 0; fi

work="$(mktemp -d)"
xvfb_pid=""
agent_pid=""
bare_pid=""
home="$work/home"
export QUILLAVEN_STANDIN_STATE="$work/standin-state"
stop_helper() {
  PATH="$standins:$PATH" HOME="$home" launchctl bootout "gui/$(id -u)/com.quillaven.helper" >/dev/null 2>&1
}
stop_agent() {
  [ -n "$agent_pid" ] || return 0
  kill -KILL -- "-$agent_pid" 2>/dev/null
  wait "$agent_pid" 2>/dev/null
  agent_pid=""
}
stop_bare() {
  [ -n "$bare_pid" ] || return 0
  kill -KILL -- "-$bare_pid" 2>/dev/null
  wait "$bare_pid" 2>/dev/null
  bare_pid=""
}
cleanup() {
  stop_agent
  stop_bare
  stop_helper
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

recording_standins "$work"
start_xvfb "$work" || { echo "idle.sh: no X server"; exit 0; }

# --- three used Chrome profiles -------------------------------------------
# Chrome's Preferences of a profile in use: dozens of extensions with their
# manifests, site settings and the rest; about 450 KB each. The third profile
# holds the extension, so every search reads every file.
ext_id() { printf '%s' "$1" | md5sum | cut -c1-32 | tr '0-9a-f' 'a-p'; }
preferences() {  # $1: profile number, $2: "with" to name the extension
  local p=$1 i sep=""
  printf '{"browser":{"window_placement":{"bottom":1000,"left":10,"maximized":false}},"extensions":{"alerts":{"initialized":true},"settings":{'
  for i in $(seq 60); do
    printf '%s"%s":{"active_permissions":{"api":["storage","tabs","scripting"],"explicit_host":["<all_urls>"]},' \
      "$sep" "$(ext_id "profile$p-ext$i")"
    printf '"from_webstore":true,"manifest":{"description":"Extension %d of profile %d, %s","manifest_version":3,' \
      "$i" "$p" "$(head -c 4000 /dev/zero | tr '\0' 'x')"
    printf '"name":"Extension %d","version":"1.%d"},"path":"%s/1.%d_0","state":1}' "$i" "$i" "$(ext_id "p$p-$i")" "$i"
    sep=","
  done
  if [ "${2:-}" = with ]; then
    printf ',"%s":{"from_webstore":false,"location":4,"manifest":{"name":"Quillaven","description":"A focus tool","manifest_version":3,"version":"1"},"path":"/Users/me/quillaven/extension","state":1}' \
      "$(ext_id quillaven-dev)"
  fi
  printf '}},"profile":{"content_settings":{"exceptions":{"site_engagement":{'
  sep=""
  for i in $(seq 2000); do
    printf '%s"https://site-%d.example.com:443,*":{"last_modified":"13350000000000000","setting":{"rawScore":%d.5}}' "$sep" "$i" "$i"
    sep=","
  done
  printf '}}},"name":"Person %d","exit_type":"Normal"}}\n' "$p"
}
chrome="$home/Library/Application Support/Google/Chrome"
profiles=("Default" "Profile 1" "Profile 2")
for n in 0 1 2; do
  mkdir -p "$chrome/${profiles[$n]}"
  with=""; [ "$n" = 2 ] && with=with
  preferences "$n" "$with" >"$chrome/${profiles[$n]}/Preferences"
  printf '{"extensions":{"settings":{}},"protection":{"macs":{"browser":{"show_home_button":"%s"}}}}\n' \
    "$(head -c 64 /dev/zero | tr '\0' 'A')" >"$chrome/${profiles[$n]}/Secure Preferences"
done
# At rest, as a profile is when Chrome is not writing it.
find "$chrome" -type f -exec touch -d '1 day ago' {} +
profile_kib=$(du -k "$chrome/Default/Preferences" | cut -f1)

# --- measuring --------------------------------------------------------------
ticks=$(getconf CLK_TCK)
# Own and waited-for children's CPU of a process, in ticks.
cpu_of() { awk '{sub(/^.*\) /, ""); print $12 + $13 + $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
name_of() { cat "/proc/$1/comm" 2>/dev/null; }
descendants() {  # $1 and everything under it
  local p kids=("$1")
  echo "$1"
  while [ ${#kids[@]} -gt 0 ]; do
    local next=()
    for p in "${kids[@]}"; do
      for c in $(pgrep -P "$p"); do echo "$c"; next+=("$c"); done
    done
    kids=("${next[@]}")
  done
}
pss_kib() { awk '/^Pss:/ {s += $2} END {print s + 0}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# Busy share of the whole machine (all cores) from /proc/stat, as "busy total".
machine() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8}' /proc/stat; }
pct() { awk -v t="$1" -v s="$2" -v hz="$ticks" 'BEGIN {printf "%.2f", 100 * t / hz / s}'; }

# Measures the CPU time of the processes "label=pid ..." over $seconds.
# Prints one row per process, then the sum; sets total_pct. A label "bare: ..."
# belongs to the bare window: its sum is apart, in bare_pct.
measure() {
  local entry label pid bare_total=0
  declare -A start
  for entry in "$@"; do start[$entry]=$(cpu_of "${entry#*=}"); done
  read -r busy0 all0 < <(machine)
  local load0
  load0=$(cut -d' ' -f1 /proc/loadavg)
  local t0 t1
  t0=$(date +%s%N)
  sleep "$seconds"
  t1=$(date +%s%N)
  read -r busy1 all1 < <(machine)
  local wall total=0 delta
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", (b - a) / 1e9}')
  for entry in "$@"; do
    label=${entry%%=*}; pid=${entry#*=}
    delta=$(( $(cpu_of "$pid") - ${start[$entry]} ))
    case "$label" in bare:*) bare_total=$((bare_total + delta)) ;; *) total=$((total + delta)) ;; esac
    printf '  %-34s %7s %% of a core  (%d ticks in %s s)\n' "$label [$pid]" "$(pct "$delta" "$wall")" "$delta" "$wall"
  done
  total_pct=$(pct "$total" "$wall")
  bare_pct=$(pct "$bare_total" "$wall")
  printf '  %-34s %7s %% of a core\n' "all" "$total_pct"
  [ "$bare_total" = 0 ] || printf '  %-34s %7s %% of a core\n' "bare: all" "$bare_pct"
  printf '  machine load: %s%% of all %d cores busy, 1-min load average %s -> %s\n' \
    "$(awk -v b=$((busy1 - busy0)) -v a=$((all1 - all0)) 'BEGIN {printf "%.0f", a ? 100 * b / a : 0}')" \
    "$(nproc)" "$load0" "$(cut -d' ' -f1 /proc/loadavg)"
}

# The window tree, labelled: the window process, WebKit's, anything else.
window_tree() {  # $1: the window's pid (the agent's when absent), $2: a label prefix
  local p label root="${1:-$agent_pid}" prefix="${2:-}"
  for p in $(descendants "$root"); do
    case "$(name_of "$p")" in
      quillaven-deskt | bare_webview) [ "$p" = "$root" ] && label="window process" || label="$(name_of "$p")" ;;
      WebKitWebProces) label="web process" ;;
      WebKitNetworkPr) label="network process" ;;
      "") continue ;;
      *) label="$(name_of "$p")" ;;
    esac
    echo "$prefix$label=$p"
  done
}

launch() {  # $1: folder of launchctl/open first on PATH
  HOME="$home" PATH="$1:$PATH" DISPLAY="$display" setsid "$program" >"$work/agent.out" 2>"$work/agent.err" &
  agent_pid=$!
  for _ in $(seq 400); do listens_4517 "$agent_pid" && break; sleep 0.05; done
  listens_4517 "$agent_pid" || { echo "idle.sh: the agent did not open the bridge"; cat "$work/agent.err"; exit 1; }
}

# The bare web-view window, on the same display as the agent's.
launch_bare() {
  [ -x "$bare" ] || return 0
  HOME="$work/bare-home" DISPLAY="$display" setsid "$bare" >"$work/bare.out" 2>"$work/bare.err" &
  bare_pid=$!
}

goal() { awk -v v="$1" -v g="$2" 'BEGIN {print (v <= g) ? "met" : "MISSED"}'; }
times() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
tree_pss_mb() {  # "label=pid ..." -> MB, printing each
  local entry k sum=0
  for entry in "$@"; do
    k=$(pss_kib "${entry#*=}")
    sum=$((sum + k))
    printf '  %-34s %7.1f MB PSS\n' "${entry%%=*}" "$(awk -v k="$k" 'BEGIN {print k / 1024}')" >&2
  done
  awk -v k="$sum" 'BEGIN {printf "%.1f", k / 1024}'
}

echo "program: $program"
echo "home: three Chrome profiles, Preferences ${profile_kib} KB each; settle ${settle} s, measure ${seconds} s"

# --- 1. idle ------------------------------------------------------------------
mkdir -p "$work/bare-home"
launch "$work/bin"
launch_bare
sleep "$settle"
mapfile -t tree < <(window_tree)
bare_tree=()
[ -n "$bare_pid" ] && mapfile -t bare_tree < <(window_tree "$bare_pid" "bare: ")
echo "idle, no session, beside the bare web view:"
measure "${tree[@]}" "${bare_tree[@]}"
idle_pct=$total_pct
idle_bare_pct=$bare_pct
pss_mb=$(tree_pss_mb "${tree[@]}")
printf '  %-34s %7s MB PSS\n' "window tree" "$pss_mb"
bare_pss_mb=0
if [ ${#bare_tree[@]} -gt 0 ]; then
  bare_pss_mb=$(tree_pss_mb "${bare_tree[@]}")
  printf '  %-34s %7s MB PSS\n' "bare: window tree" "$bare_pss_mb"
fi
stop_agent
stop_bare

# --- 2. protected session with the helper ---------------------------------
launch "$standins"
now=$(date +%s%3N)
rules=$(absent_rules 20 qv-bench-absent)
session="{\"activeSession\":{\"id\":\"bench-idle\",\"sceneId\":null,\"sceneName\":\"Bench\",\"task\":\"Rest\",\"forceLevel\":\"standard\",\"intervention\":\"close\",\"startAt\":$now,\"endAt\":$((now + 3600 * 1000))},\"scene\":null,\"appRules\":[$rules]}"
answer=$(curl -s --max-time 10 --data-binary "$session" http://127.0.0.1:4517/session)
case "$answer" in *'"ok":true'*) ;; *) echo "idle.sh: the push was refused: $answer"; exit 1 ;; esac
sleep "$settle"
# The helper's pid once settled (the job may have been started again on the way).
helper=$(PATH="$standins:$PATH" HOME="$home" launchctl print "gui/$(id -u)/com.quillaven.helper" 2>/dev/null |
  awk '$1 == "pid" {print $3}')
[ -n "$helper" ] || { echo "idle.sh: the helper is not running"; exit 1; }
mapfile -t tree < <(window_tree)
echo "protected session (standard, 20 rules), helper running:"
measure "${tree[@]}" "helper=$helper"
protected_pct=$total_pct
kill -0 "$helper" 2>/dev/null || echo "  (the helper $helper ended during the measurement: its figure is short)"
stop_agent
stop_helper

echo
printf '%-44s %10s %10s  %s\n' "goal" "measured" "goal" ""
printf '%-44s %8s %% %8s %%  %s\n' "window and web view idle, CPU" "$idle_pct" "1" "$(goal "$idle_pct" 1)"
printf '%-44s %8s %% %8s %%  %s\n' "window, web view and helper protected, CPU" "$protected_pct" "3" "$(goal "$protected_pct" 3)"
printf '%-44s %7s MB %7s MB  %s\n' "window tree PSS, idle" "$pss_mb" "200" "$(goal "$pss_mb" 200)"
if [ -n "${bare_tree[*]}" ]; then
  cpu_x=$(times "$idle_pct" "$idle_bare_pct")
  pss_x=$(times "$pss_mb" "$bare_pss_mb")
  printf '%-44s %9s x %9s x  %s\n' "idle CPU, times the bare web view's" "$cpu_x" "1.2" "$(goal "$cpu_x" 1.2)"
  printf '%-44s %9s x %9s x  %s\n' "idle PSS, times the bare web view's" "$pss_x" "1.1" "$(goal "$pss_x" 1.1)"
else
  echo "(no bench/bare_webview in $build: the side-by-side ratio is not measured)"
fi
