#!/usr/bin/env bash
# GET /status with a new connection per request, in one run: the bridge as the
# agent runs it (bridge_test_server) and the real windowed agent (under a
# private Xvfb), each against nginx serving the very bytes it answered, measured
# by wrk closing every connection. Then what the per-connection lookup of the
# peer's user costs on its own (bridge_bench). Goal: >= 1.0x nginx, no socket
# errors on either side, p99 < 5 ms; a run with socket errors is not a figure.
# Usage: bench/bridge.sh BUILD_DIR   (needs bridge_test_server and the program built)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$(cd "${1:-build}" && pwd)"
server="${BRIDGE_SERVER:-$build/tests/bridge/bridge_test_server}"
program="$build/Quillaven.app/Contents/MacOS/quillaven-desktop"
micro="$build/bench/bridge_bench"
duration="${BRIDGE_BENCH_SECONDS:-10}"
connections="${BRIDGE_BENCH_CONNECTIONS:-32}"
nginx_port=4518

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "bridge.sh: $tool not installed, skipped"; exit 0; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$server" ] || { echo "bridge.sh: build the bridge_test_server target first, skipped"; exit 0; }

work="$(mktemp -d)"
agent_pid=""
nginx_pid=""
xvfb_pid=""
stop_agent() {
  [ -n "$agent_pid" ] && kill -KILL -- "-$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  agent_pid=""
}
cleanup() {
  stop_agent
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if port_open 4517; then echo "bridge.sh: 127.0.0.1:4517 is already in use, skipped"; exit 0; fi
if port_open "$nginx_port"; then echo "bridge.sh: 127.0.0.1:$nginx_port is already in use, skipped"; exit 0; fi
recording_standins "$work"
# nginx's workers drop to an unprivileged user when started as root.
chmod 755 "$work"
mkdir -p "$work/nginx/logs" "$work/www"

# Starts "$@" in a process group of its own with a throw-away home and the
# recording stand-ins; waits until it holds the port. $1: a name for its files.
start_agent() {
  local name="$1"; shift
  mkdir -p "$work/$name-home"
  HOME="$work/$name-home" PATH="$work/bin:$PATH" setsid "$@" >"$work/$name.out" 2>"$work/$name.err" &
  agent_pid=$!
  # Measure our own bridge only: another program may have taken the port since
  # the check above (ours then prints why it could not bind).
  for _ in $(seq 400); do
    listens_4517 "$agent_pid" && return 0
    grep -q 'failed to bind' "$work/$name.err" 2>/dev/null && break
    sleep 0.05
  done
  if port_open 4517; then echo "bridge.sh: 127.0.0.1:4517 is held by another program, skipped"; exit 0; fi
  echo "bridge.sh: $name did not start"; cat "$work/$name.err"; exit 1
}

# nginx answers the bytes of each server's status body with the same CORS and
# content headers, and closes after each answer like the bridge.
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      root $work/www;
      default_type "application/json; charset=utf-8";
      add_header Access-Control-Allow-Origin "*";
      add_header Access-Control-Allow-Methods "GET,POST,OPTIONS";
      add_header Access-Control-Allow-Headers "Content-Type";
    }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx.err" &
nginx_pid=$!
for _ in $(seq 100); do port_open "$nginx_port" && break; sleep 0.05; done
port_open "$nginx_port" || { echo "bridge.sh: nginx did not start"; cat "$work/nginx.err"; exit 1; }

# wrk reuses a connection unless told to close; both servers close after
# every answer and say so.
run_wrk() {  # $1: port, $2: path
  wrk -t2 -c"$connections" -d"${duration}s" --latency -H 'Connection: close' "http://127.0.0.1:$1$2" 2>&1
}
rps() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
pct() { awk -v p="$2" '$1 == p {print $2}' <<<"$1"; }
non2xx() { local n; n=$(awk '/Non-2xx/ {print $NF}' <<<"$1"); echo "${n:-0}"; }
sockerr() { local e; e=$(awk -F': ' '/Socket errors/ {print $2}' <<<"$1"); echo "${e:-none}"; }
row() {  # $1: name, $2: wrk output
  printf '%-16s %12s %10s %10s %10s  non-2xx: %s, socket errors: %s\n' "$1" "$(rps "$2")" "$(pct "$2" 50%)" \
    "$(pct "$2" 90%)" "$(pct "$2" 99%)" "$(non2xx "$2")" "$(sockerr "$2")"
}
verdict() {  # $1: name, $2: bridge wrk output, $3: nginx wrk output
  local valid="yes"
  [ "$(sockerr "$2")" = none ] && [ "$(sockerr "$3")" = none ] || valid="no (socket errors)"
  awk -v name="$1" -v b="$(rps "$2")" -v n="$(rps "$3")" -v valid="$valid" \
    'BEGIN { if (n > 0) printf "%s/nginx requests/s: %.2f (goal >= 1.0; valid figure: %s)\n", name, b / n, valid }'
}

# Measures the server that holds 4517 now against nginx serving its bytes.
# $1: name
measure() {
  curl -s "http://127.0.0.1:4517/status" >"$work/www/$1.json"
  chmod 644 "$work/www/$1.json"
  if ! cmp -s "$work/www/$1.json" <(curl -s "http://127.0.0.1:$nginx_port/$1.json"); then
    echo "bridge.sh: nginx does not serve the bytes of $1"; cat "$work/nginx/logs/error.log"; exit 1
  fi
  local ours theirs
  ours="$(run_wrk 4517 /status)"
  theirs="$(run_wrk "$nginx_port" "/$1.json")"
  row "$1" "$ours" >>"$work/table"
  row "nginx ($1)" "$theirs" >>"$work/table"
  verdict "$1" "$ours" "$theirs" >>"$work/verdicts"
}

: >"$work/table"
: >"$work/verdicts"
start_agent bridge "$server"
measure bridge
stop_agent

if [ -x "$program" ] && start_xvfb "$work"; then
  DISPLAY="$display" start_agent window "$program"
  sleep 1  # the window's start-up work (page load, helper installation) settles
  measure window
  stop_agent
else
  echo "bridge.sh: no program or no Xvfb: the windowed agent is not measured" >>"$work/verdicts"
fi

printf '%-16s %12s %10s %10s %10s  %s\n' server "requests/s" p50 p90 p99 "(goal p99 < 5 ms)"
cat "$work/table"
cat "$work/verdicts"
echo "($connections connections, ${duration} s each, wrk -t2 -H 'Connection: close', $(nproc) cores)"

# The lookup of each connection's peer user in the kernel's socket table, on
# its own (it is inside every bridge figure above).
if [ -x "$micro" ]; then
  "$micro" --benchmark_filter='PeerSocketOwner' --benchmark_min_time=0.2 2>/dev/null |
    awk '/^BM_PeerSocketOwner/ {printf "peer user lookup (%s): %s %s per connection\n", $1, $2, $3}'
fi
