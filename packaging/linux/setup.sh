#!/bin/sh
# Kelvane Tracker installer for Linux, run from its self-extracting archive
# (makeself) inside the unpacked folder. Installs for the current user only,
# no root: the program, its desktop entry and its icons under a prefix
# (default ~/.local), and remembers the prefix so that updates find it.
#
#   /P          passive: ask nothing
#   /R          start the tracker again when done
#   /UPDATE     replace a running install: wait for the running tracker to
#               end (it ends by itself after starting an update), then stop it
#   /D=PREFIX   install under PREFIX (absolute) instead of the remembered one
#   /ARGS ...   everything after it is passed to the relaunched tracker
#
# Files are replaced by rename, so a program still running keeps its old file
# and a crash mid-way never leaves a half-written one.
set -eu

APP_ID=com.kelvane.tracker
BIN_NAME=kelvane-tracker
PREFIX_MARKER=/__KELVANE_PREFIX__
here=$(pwd)
VERSION=$(cat "$here/VERSION")

say() { printf '%s\n' "$*"; }
fail() { printf 'Kelvane Tracker installer: %s\n' "$*" >&2; exit 1; }
usage() {
  say "Kelvane Tracker $VERSION installer"
  say "usage: $0 [/P] [/R] [/UPDATE] [/D=PREFIX] [/ARGS tracker-arguments...]"
}

passive=0
relaunch=0
update=0
prefix=
while [ $# -gt 0 ]; do
  case "$1" in
    /P) passive=1 ;;
    /R) relaunch=1 ;;
    /UPDATE) update=1 ;;
    /D=*) prefix=${1#/D=} ;;
    /ARGS) shift; break ;;
    /\?|/HELP|-h|--help) usage; exit 0 ;;
    *) usage >&2; fail "unknown option $1" ;;
  esac
  shift
done
# "$@" now holds the tracker's own arguments.

[ -n "${HOME:-}" ] || fail "HOME is not set"
state_dir=${XDG_STATE_HOME:-$HOME/.local/state}/$APP_ID
record=$state_dir/install

# The prefix: given, else the one of the existing install, else ~/.local.
if [ -z "$prefix" ] && [ -f "$record" ]; then
  while IFS= read -r line; do
    case "$line" in prefix=*) prefix=${line#prefix=} ;; esac
  done <"$record"
fi
[ -n "$prefix" ] || prefix=$HOME/.local
case "$prefix" in
  /*) ;;
  *) fail "the install folder must be an absolute path: $prefix" ;;
esac
prefix=${prefix%/}
bin=$prefix/bin/$BIN_NAME

ask() {
  # Only a member at a terminal can answer; without one the default stands.
  [ "$passive" = 0 ] && [ -r /dev/tty ] && [ -w /dev/tty ] || return "$2"
  printf '%s ' "$1" >/dev/tty
  IFS= read -r answer </dev/tty || return "$2"
  case "$answer" in
    [Yy]*) return 0 ;;
    [Nn]*) return 1 ;;
    *) return "$2" ;;
  esac
}

# Processes of this user running the installed program (also after their file
# was replaced, when the kernel names it "... (deleted)"). One find for all
# of /proc: a process per entry would be slow on a busy machine.
running_pids() {
  pattern=$(printf '%s' "$bin" | sed 's/[][*?\\]/\\&/g')
  find /proc/[0-9]* -maxdepth 1 -name exe \( -lname "$pattern" -o -lname "$pattern (deleted)" \) 2>/dev/null |
    sed 's|^/proc/\([0-9]*\)/exe$|\1|'
}

wait_gone() {
  # $1: tenths of a second to wait
  n=0
  while [ -n "$(running_pids)" ]; do
    [ "$n" -lt "$1" ] || return 1
    sleep 0.1
    n=$((n + 1))
  done
}

stop_running() {
  pids=$(running_pids)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  wait_gone 50 && return 0
  pids=$(running_pids)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  wait_gone 20 || fail "could not stop the running Kelvane Tracker"
}

if ! ask "Install Kelvane Tracker $VERSION into $prefix? [Y/n]" 0; then
  say "Nothing installed."
  exit 1
fi

if [ -n "$(running_pids)" ]; then
  if [ "$update" = 1 ]; then
    # The tracker that started this update ends right after; give it time.
    wait_gone 100 || stop_running
  elif ask "Kelvane Tracker is running. Close it and continue? [y/N]" 1; then
    stop_running
  else
    fail "Kelvane Tracker is running; close it first (or pass /UPDATE)"
  fi
fi

# Copies $1 to $2 through a temporary file in the target folder and a rename.
put() {
  mkdir -p "$(dirname "$2")"
  tmp=$2.new.$$
  cp "$1" "$tmp"
  chmod "$3" "$tmp"
  mv -f "$tmp" "$2"
}

# The desktop entry names the program by its full path.
put_desktop_entry() {
  mkdir -p "$(dirname "$2")"
  tmp=$2.new.$$
  KELVANE_MARKER=$PREFIX_MARKER KELVANE_VALUE=$prefix awk '
    BEGIN { marker = ENVIRON["KELVANE_MARKER"]; value = ENVIRON["KELVANE_VALUE"] }
    {
      out = ""; rest = $0
      while ((i = index(rest, marker)) > 0) {
        out = out substr(rest, 1, i - 1) value
        rest = substr(rest, i + length(marker))
      }
      print out rest
    }' "$1" >"$tmp"
  chmod 644 "$tmp"
  mv -f "$tmp" "$2"
}

say "Installing Kelvane Tracker $VERSION into $prefix"
cd "$here/files"
find . -type f | while IFS= read -r file; do
  file=${file#./}
  case "$file" in
    bin/*) put "$file" "$prefix/$file" 755 ;;
    *.desktop) put_desktop_entry "$file" "$prefix/$file" ;;
    *) put "$file" "$prefix/$file" 644 ;;
  esac
done
cd "$here"

mkdir -p "$state_dir"
printf 'prefix=%s\nversion=%s\n' "$prefix" "$VERSION" >"$record.new.$$"
mv -f "$record.new.$$" "$record"

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$prefix/share/applications" 2>/dev/null || true
fi
say "Kelvane Tracker $VERSION is installed: $bin"

if [ "$relaunch" = 1 ]; then
  # Detached from this installer, whose folder is removed when it ends.
  cd "$HOME" 2>/dev/null || cd /
  if [ -t 1 ]; then
    setsid "$bin" "$@" </dev/null >/dev/null 2>&1 &
  else
    setsid "$bin" "$@" </dev/null &
  fi
fi
exit 0
