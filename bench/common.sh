#!/usr/bin/env bash
# Shell functions shared by the whole-process benches; sourced, not a bench of
# its own (run directly, it defines them and ends without output).

# True when something accepts connections on 127.0.0.1:$1.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# True when process $1 holds the socket listening on 127.0.0.1:4517 (Linux):
# another program on the port must never be taken for ours.
listens_4517() {
  local inode
  inode=$(awk '$2 == "0100007F:11A5" && $4 == "0A" {print $10; exit}' /proc/net/tcp 2>/dev/null)
  [ -n "$inode" ] || return 1
  [ -d "/proc/$1/fd" ] || { port_open 4517; return; }  # no /proc: trust the port
  ls -l "/proc/$1/fd" 2>/dev/null | grep -q "socket:\[$inode\]"
}

# Writes $1/bin/launchctl and $1/bin/open: stand-ins that only append their
# arguments to $1/launchctl.log and $1/open.log. Put $1/bin first on PATH.
recording_standins() {
  mkdir -p "$1/bin"
  local tool
  for tool in launchctl open; do
    printf '#!/bin/sh\necho "$@" >> "%s/%s.log"\n' "$1" "$tool" >"$1/bin/$tool"
    chmod +x "$1/bin/$tool"
  done
}

# Starts a private Xvfb server on a display number it picks itself; sets
# xvfb_pid (to stop it) and display (":N", empty when it did not start).
# $1: a folder for the display number.
start_xvfb() {
  display=""
  command -v Xvfb >/dev/null || return 1
  Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$1/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 200); do [ -s "$1/display" ] && break; sleep 0.05; done
  [ -s "$1/display" ] && display=":$(head -1 "$1/display")"
  [ -n "$display" ]
}

# The members of an "appRules" array: $1 rules that name processes nobody runs,
# "$2-1", "$2-2", ... (comma-separated, without the brackets).
absent_rules() {
  local i out=""
  for i in $(seq "$1"); do
    out+="${out:+,}{\"id\":\"r$i\",\"label\":\"qv-bench-absent-$i\",\"processNames\":[\"$2-$i\"],\"bundleIds\":[]}"
  done
  printf '%s' "$out"
}
