#!/usr/bin/env bash
# GET /status with a new connection per request: the bridge (as the agent runs
# it, bridge_test_server) against nginx serving the same bytes on another
# loopback port, measured by wrk in one run. Prints a table and the ratio.
# Usage: bench/bridge.sh BUILD_DIR   (needs the bridge_test_server target built)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$(cd "${1:-build}" && pwd)"
server="${BRIDGE_SERVER:-$build/tests/bridge/bridge_test_server}"
duration="${BRIDGE_BENCH_SECONDS:-10}"
connections="${BRIDGE_BENCH_CONNECTIONS:-32}"
nginx_port=4518

for tool in wrk nginx; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "bridge.sh: $tool not installed, skipped"; exit 0; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$server" ] || { echo "bridge.sh: build the bridge_test_server target first, skipped"; exit 0; }

work="$(mktemp -d)"
bridge_pid=""
nginx_pid=""
cleanup() {
  [ -n "$bridge_pid" ] && kill "$bridge_pid" 2>/dev/null && wait "$bridge_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 100); do port_open "$1" && return 0; sleep 0.05; done
  return 1
}

if port_open 4517; then echo "bridge.sh: 127.0.0.1:4517 is already in use, skipped"; exit 0; fi
if port_open "$nginx_port"; then echo "bridge.sh: 127.0.0.1:$nginx_port is already in use, skipped"; exit 0; fi

# The bridge with a throw-away home and no launchctl/open of the machine's own.
mkdir -p "$work/home"
recording_standins "$work"
HOME="$work/home" PATH="$work/bin:$PATH" "$server" 2>"$work/bridge.err" &
bridge_pid=$!
# Measure our own bridge only: another program may have taken the port since
# the check above (our bridge then prints why it could not bind).
for _ in $(seq 100); do
  listens_4517 "$bridge_pid" && break
  [ -s "$work/bridge.err" ] && break
  sleep 0.05
done
if ! listens_4517 "$bridge_pid"; then
  if port_open 4517; then echo "bridge.sh: 127.0.0.1:4517 is held by another program, skipped"; exit 0; fi
  echo "bridge.sh: the bridge did not start"; cat "$work/bridge.err"; exit 1
fi

# nginx answers the very bytes of the bridge's status body, with the same
# CORS and content headers, and closes after each answer like the bridge.
curl -s http://127.0.0.1:4517/status >"$work/status.json" 2>/dev/null ||
  { exec 3<>/dev/tcp/127.0.0.1/4517; printf 'GET /status HTTP/1.1\r\n\r\n' >&3; sed '1,/^\r$/d' <&3 >"$work/status.json"; exec 3<&-; }
mkdir -p "$work/nginx/logs"
# nginx's workers drop to an unprivileged user when started as root.
chmod 755 "$work"
chmod 644 "$work/status.json"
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
    location = /status {
      default_type "application/json; charset=utf-8";
      add_header Access-Control-Allow-Origin "*";
      add_header Access-Control-Allow-Methods "GET,POST,OPTIONS";
      add_header Access-Control-Allow-Headers "Content-Type";
      alias $work/status.json;
    }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx.err" &
nginx_pid=$!
wait_port "$nginx_port" || { echo "bridge.sh: nginx did not start"; cat "$work/nginx.err"; exit 1; }

# wrk reuses a connection unless told to close; the bridge closes after every
# answer anyway, nginx does so because of "Connection: close".
run_wrk() {
  wrk -t2 -c"$connections" -d"${duration}s" --latency -H 'Connection: close' "http://127.0.0.1:$1/status" 2>&1
}
rps() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
pct() { awk -v p="$2" '$1 == p {print $2}' <<<"$1"; }
non2xx() { awk '/Non-2xx/ {print $NF}' <<<"$1"; }
sockerr() { awk -F': ' '/Socket errors/ {print $2}' <<<"$1"; }

bridge_out="$(run_wrk 4517)"
nginx_out="$(run_wrk "$nginx_port")"
if ! cmp -s "$work/status.json" <(curl -s "http://127.0.0.1:$nginx_port/status"); then
  echo "bridge.sh: nginx does not serve the bridge's bytes"; cat "$work/nginx/logs/error.log"; exit 1
fi

printf '%-8s %12s %10s %10s %10s  %s\n' server "requests/s" p50 p90 p99 "note"
printf '%-8s %12s %10s %10s %10s  %s\n' bridge "$(rps "$bridge_out")" "$(pct "$bridge_out" 50%)" \
  "$(pct "$bridge_out" 90%)" "$(pct "$bridge_out" 99%)" "non-2xx: $(non2xx "$bridge_out") socket errors: $(sockerr "$bridge_out")"
printf '%-8s %12s %10s %10s %10s  %s\n' nginx "$(rps "$nginx_out")" "$(pct "$nginx_out" 50%)" \
  "$(pct "$nginx_out" 90%)" "$(pct "$nginx_out" 99%)" "non-2xx: $(non2xx "$nginx_out") socket errors: $(sockerr "$nginx_out")"
awk -v b="$(rps "$bridge_out")" -v n="$(rps "$nginx_out")" \
  'BEGIN { if (n > 0) printf "ratio bridge/nginx requests/s: %.2f (goal >= 0.80)\n", b / n }'
echo "($connections connections, ${duration} s each, wrk -t2, new connection per request, $(nproc) cores;"
echo " the bridge's read errors are wrk trying to reuse a connection the bridge has closed, as it closes"
echo " every one without a Connection header; wrk then opens a new one)"
