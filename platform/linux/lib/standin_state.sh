# Sourced by the launchctl and open stand-ins: the private folder that holds
# their state (job folders, pids of started programs).
#
# The folder is $QUILLAVEN_STANDIN_STATE (tests point it at a folder of their
# own), else quillaven-standins-<uid> in $XDG_RUNTIME_DIR, $TMPDIR or /tmp. A
# missing one is made 0700. Whatever is there is then checked without following
# links: in a shared folder such as /tmp another user can make that name first,
# as a symbolic link or a folder of their own, and steer the stand-ins' writes
# into the files they choose. Such a folder is refused and nothing is written;
# so is one of the user's own that others may write to (they may have put links
# in it). One that others may only read, as earlier versions made it, is
# tightened to 0700.

# standin_state TOOL: prints the folder TOOL keeps its state in (made when
# missing); on refusal says why on standard error and returns 1.
standin_state() {
  local tool=$1 uid base found kind owner mode why=''
  uid=$(id -u) || return 1
  base=${QUILLAVEN_STANDIN_STATE:-${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}/quillaven-standins-$uid}
  mkdir -m 700 -- "$base" 2>/dev/null
  # stat does not follow a symbolic link unless told to (-L): this is lstat.
  found=$(stat -c '%u %a %F' -- "$base" 2>/dev/null)
  read -r owner mode kind <<<"$found"
  if [ -z "$found" ]; then
    why="it cannot be made"
  elif [ "$kind" != directory ]; then
    why="it is a $kind"
  elif [ "$owner" != "$uid" ]; then
    why="it belongs to user $owner"
  elif [ "$mode" != 700 ]; then
    case $mode in
      [0-7][0145][0145]) chmod 700 -- "$base" || why="its mode is $mode" ;;
      *) why="its mode is $mode" ;;
    esac
  fi
  if [ -n "$why" ]; then
    printf '%s stand-in: refusing the state folder %s: %s (it must be a folder of user %s, mode 700)\n' \
      "$tool" "$base" "$why" "$uid" >&2
    return 1
  fi
  mkdir -p -m 700 -- "$base/$tool" || return 1
  printf '%s/%s' "$base" "$tool"
}
