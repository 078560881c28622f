#!/usr/bin/env bash
# The helper's footprint during a protected session: the real program run with
# --quillaven-helper under a throw-away HOME whose state holds a live "deadlock"
# session with twenty rules (nothing here matches them), so that every turn
# probes the bridge port, runs ps and matches, and between turns the watch looks
# at the pid list every 250 ms and reads the names of the new ones. The project's bridge alone
# (bridge_test_server, its own HOME) listens on 4517, as the window would, so
# the helper relaunches nothing; launchctl/open stand-ins record, should it try.
#
# Samples /proc every second for HELPER_SECONDS (60): resident memory (and its
# anonymous and file-backed parts) and CPU time, its own and that of the ps
# runs it waits for. /usr/bin/time -v around the helper gives the same run's
# peak RSS and CPU as a cross-check. Ends with the libraries that make up the
# file-backed part.
# Usage: bench/helper.sh BUILD_DIR   (port 4517 must be free)
#   HELPER_PROGRAM=...  measure another build of the program, e.g. one made with
#                       -DQUILLAVEN_GUI=OFF, to see what the window's libraries cost
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$(cd "${1:-build}" && pwd)"
program="${HELPER_PROGRAM:-$build/Quillaven.app/Contents/MacOS/quillaven-desktop}"
listener="$build/tests/bridge/bridge_test_server"
seconds="${HELPER_SECONDS:-60}"

[ -x "$program" ] || { echo "helper.sh: $program not built, skipped"; exit 0; }
[ -x "$listener" ] || { echo "helper.sh: build the bridge_test_server target first, skipped"; exit 0; }
[ -x /usr/bin/time ] || { echo "helper.sh: /usr/bin/time (GNU time) missing, skipped"; exit 0; }
if port_open 4517; then echo "helper.sh: 127.0.0.1:4517 is already in use, skipped"; exit 0; fi

work="$(mktemp -d)"
group=""
listener_pid=""
cleanup() {
  [ -n "$group" ] && kill -KILL -- "-$group" 2>/dev/null
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null && wait "$listener_pid" 2>/dev/null
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/Library/Application Support/Quillaven" "$work/listener-home"
recording_standins "$work"

now=$(date +%s%3N)
rules=$(absent_rules 20 qv-bench-absent-helper)
cat >"$work/home/Library/Application Support/Quillaven/agent-state.json" <<JSON
{"activeSession":{"id":"bench","sceneId":null,"sceneName":"Bench","task":null,"forceLevel":"deadlock",
"intervention":null,"startAt":$now,"endAt":$((now + 3600 * 1000))},"scene":null,"appRules":[$rules],
"events":[],"enforce":true,"lastAction":"session-synced","lastScan":null}
JSON

HOME="$work/listener-home" PATH="$work/bin:$PATH" "$listener" 2>"$work/listener.err" &
listener_pid=$!
for _ in $(seq 100); do listens_4517 "$listener_pid" && break; sleep 0.05; done
listens_4517 "$listener_pid" || { echo "helper.sh: the listener did not get the port"; cat "$work/listener.err"; exit 1; }

# A process group of our own: time, the helper and its ps runs.
HOME="$work/home" PATH="$work/bin:$PATH" setsid /usr/bin/time -v -o "$work/time.txt" \
  "$program" --quillaven-helper >"$work/helper.out" 2>"$work/helper.err" &
group=$!
helper=""
for _ in $(seq 100); do
  helper="$(pgrep -P "$group" -x quillaven-deskt | head -1)"
  [ -n "$helper" ] && break
  sleep 0.02
done
[ -n "$helper" ] || { echo "helper.sh: the helper did not start"; exit 1; }

ticks=$(getconf CLK_TCK)
# utime+stime and cutime+cstime (the waited-for children: ps, kill), in ticks.
cpu() { awk '{sub(/^.*\) /, ""); print $12 + $13, $14 + $15}' "/proc/$helper/stat" 2>/dev/null; }
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$helper/status" 2>/dev/null; }

sleep 2  # the first turns: libraries paged in, the first ps run
read -r own0 kids0 < <(cpu)
t0=$(date +%s%N)
samples="$work/samples"
: >"$samples"
for _ in $(seq "$seconds"); do
  sleep 1
  kill -0 "$helper" 2>/dev/null || break
  echo "$(kib VmRSS) $(kib RssAnon) $(kib RssFile) $(kib RssShmem)" >>"$samples"
done
read -r own1 kids1 < <(cpu)
t1=$(date +%s%N)
cp "/proc/$helper/smaps_rollup" "$work/rollup" 2>/dev/null
cp "/proc/$helper/smaps" "$work/smaps" 2>/dev/null
threads=$(kib Threads)
# SIGTERM to the helper alone (still time's child, as checked): time reports on
# it and exits.
[ "$(ps -o ppid= -p "$helper" | tr -d ' ')" = "$group" ] && kill -TERM "$helper" 2>/dev/null
for _ in $(seq 100); do [ -s "$work/time.txt" ] && grep -q 'Exit status' "$work/time.txt" && break; sleep 0.05; done
kill -KILL -- "-$group" 2>/dev/null
wait "$group" 2>/dev/null
group=""

[ -s "$samples" ] || { echo "helper.sh: the helper exited early"; cat "$work/helper.err"; exit 1; }
[ -s "$work/open.log" ] && echo "helper.sh: warning: the helper ran open (the port probe failed)"

mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
col() { awk -v c="$1" '{s += $c; if (min == "" || $c < min) min = $c; if ($c > max) max = $c} END {printf "%d %d %d", min, s / NR, max}' "$samples"; }
read -r rss_min rss_avg rss_max < <(col 1)
read -r anon_min anon_avg anon_max < <(col 2)
read -r file_min file_avg file_max < <(col 3)
elapsed_ms=$(( (t1 - t0) / 1000000 ))
own_ms=$(( (own1 - own0) * 1000 / ticks ))
kids_ms=$(( (kids1 - kids0) * 1000 / ticks ))

printf '%-40s %10s %10s %10s\n' "helper, protected session, ${seconds} s" min mean max
printf '%-40s %10s %10s %10s\n' "resident memory (VmRSS), MiB" "$(mib "$rss_min")" "$(mib "$rss_avg")" "$(mib "$rss_max")"
printf '%-40s %10s %10s %10s\n' "  anonymous (heap, stacks), MiB" "$(mib "$anon_min")" "$(mib "$anon_avg")" "$(mib "$anon_max")"
printf '%-40s %10s %10s %10s\n' "  file-backed (program, libraries), MiB" "$(mib "$file_min")" "$(mib "$file_avg")" "$(mib "$file_max")"
awk -v own="$own_ms" -v kids="$kids_ms" -v ms="$elapsed_ms" 'BEGIN {
  printf "%-40s %10.0f ms  (%.2f%% of one core)\n", "CPU, the helper itself", own, 100 * own / ms
  printf "%-40s %10.0f ms  (%.2f%% of one core)\n", "CPU, its ps and kill runs", kids, 100 * kids / ms
  printf "goal: the helper itself <= 0.3%% of one core (window gone, it scans alone): %s\n", 100 * own / ms <= 0.3 ? "met" : "MISSED"
  total = 100 * (own + kids) / ms
  printf "%-40s %10.0f ms  (%.2f%% of one core; goal <= 1%%: %s)\n", "CPU, both", own + kids, total, total <= 1 ? "met" : "MISSED"
}'
printf '%-40s %10s\n' "threads" "$threads"
if [ -s "$work/rollup" ]; then
  for k in Pss Pss_Anon Pss_File Private_Clean Private_Dirty Shared_Clean; do
    v=$(awk -v k="$k" '$1 == k":" {print $2}' "$work/rollup")
    [ -n "$v" ] && printf '%-40s %10s MiB\n' "smaps_rollup $k" "$(mib "$v")"
  done
fi
if [ -s "$work/time.txt" ]; then
  maxrss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  user=$(awk -F': ' '/User time/ {print $2}' "$work/time.txt")
  sys=$(awk -F': ' '/System time/ {print $2}' "$work/time.txt")
  printf '%-40s %10s MiB  (user %s s, system %s s, ps runs included)\n' "/usr/bin/time -v peak RSS" "$(mib "$maxrss")" "$user" "$sys"
fi
awk -v k="$rss_max" 'BEGIN {printf "goal: resident memory <= 6 MiB (6144 KiB): %s at its largest\n", k <= 6144 ? "met" : "MISSED"}'
echo "goal: CPU <= 1 % of one core, the helper and its ps runs together"
if [ -s "$work/smaps" ]; then
  echo "largest file-backed parts of the resident memory (KiB):"
  awk '/^[0-9a-f]+-[0-9a-f]+ / {file = (NF >= 6 ? $6 : "[anon]")} $1 == "Rss:" {rss[file] += $2}
       END {for (f in rss) if (f ~ /^\// && rss[f] > 0) printf "%8d  %s\n", rss[f], f}' "$work/smaps" |
    sort -rn | head -12 | sed "s|$build/||"
fi
