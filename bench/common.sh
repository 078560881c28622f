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
