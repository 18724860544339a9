#!/usr/bin/env bash
# shell_single_instance.sh TRACKER SQUATTER
# Runs inside scripts/with-test-session (Xvfb, openbox, D-Bus). Checks the
# fatal stop without a display, the window the tracker opens, that a second launch exits 0 without a window and
# brings the first one forward (also from minimised), that closing the window
# ends the process with 0 — once with the session bus and once without one,
# where the lock-file + socket guard takes over, and once with the bus name
# held by another program, which is said on stderr and handled by that guard
# too.
set -uo pipefail
TRACKER="$1"
SQUATTER="${2:-}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export NO_AT_BRIDGE=1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what="$1"; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

tracker_windows() { xdotool search --onlyvisible --name '^Kelvane Tracker$' 2>/dev/null; }
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
one_window() { [[ $(tracker_windows | wc -l) == 1 ]]; }
is_active() { [[ "$(xdotool getactivewindow 2>/dev/null)" == "$1" ]]; }
is_hidden() { xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
not_hidden() { ! is_hidden "$1"; }

# Launches a second instance; it must end with 0 on its own, quickly.
second_launch() {
  local status=0
  timeout 20 "$TRACKER" >"$work/second.log" 2>&1 || status=$?
  [[ $status == 0 ]] || { echo "second launch exited with $status"; cat "$work/second.log"; return 1; }
}

run_scenario() {
  local label="$1"
  export XDG_DATA_HOME="$work/$label/data" XDG_CACHE_HOME="$work/$label/cache"
  mkdir -p "$XDG_DATA_HOME"
  "$TRACKER" >"$work/$label.log" 2>&1 &
  local first=$!
  pids+=("$first")
  if ! wait_for 30 one_window; then
    fail "$label: the window did not appear"; cat "$work/$label.log"; return
  fi
  local win
  win="$(tracker_windows)"
  check "$label: focused at start" wait_for 5 is_active "$win"
  local geometry
  geometry="$(xdotool getwindowgeometry "$win" | awk '/Geometry/ {print $2}')"
  check "$label: 384x600 (got $geometry)" test "$geometry" == 384x600
  check "$label: no decorations" bash -c "xprop -id $win _MOTIF_WM_HINTS | grep -q '= 0x2, 0x0, 0x0'"
  check "$label: not resizable" bash -c "xprop -id $win WM_NORMAL_HINTS | grep -q 'minimum size: 384 by 600' &&
                                           xprop -id $win WM_NORMAL_HINTS | grep -q 'maximum size: 384 by 600'"
  local x y
  read -r x y < <(xdotool getwindowgeometry "$win" | awk -F'[ ,]+' '/Position/ {print $3, $4}')
  check "$label: centred (at $x,$y)" test "$x" == $(((1920 - 384) / 2)) -a "$y" == $(((1080 - 600) / 2))

  # Behind another window: the second launch brings it to the front.
  xterm -title other-window &
  pids+=($!)
  local other
  wait_for 10 bash -c "xdotool search --onlyvisible --name '^other-window$' >/dev/null" || fail "$label: no xterm"
  other="$(xdotool search --onlyvisible --name '^other-window$' | head -1)"
  xdotool windowactivate --sync "$other"
  check "$label: xterm active" is_active "$other"
  check "$label: second launch exits 0" second_launch
  check "$label: still one window" one_window
  check "$label: first window focused after handover" wait_for 5 is_active "$win"

  # Minimised: restored and focused.
  xdotool windowminimize --sync "$win"
  check "$label: minimised" wait_for 5 is_hidden "$win"
  check "$label: second launch exits 0 while minimised" second_launch
  check "$label: restored" wait_for 5 not_hidden "$win"
  check "$label: focused after restore" wait_for 5 is_active "$win"
  check "$label: still one window after restore" one_window

  # The system close with no page handler closes the window; the process ends with 0.
  xdotool windowactivate --sync "$win" key alt+F4
  local status=0
  if wait_for 15 bash -c "! kill -0 $first 2>/dev/null"; then
    wait "$first" || status=$?
    check "$label: exit status 0 after close (got $status)" test "$status" == 0
  else
    fail "$label: the process did not end after close"
  fi
  kill "$(xdotool search --name '^other-window$' getwindowpid 2>/dev/null)" 2>/dev/null || true
}

# Without a display the shell cannot start: a fatal stop, status 101, with
# the reason on the error stream.
status=0
env -u DISPLAY "$TRACKER" >"$work/nodisplay.out" 2>"$work/nodisplay.err" || status=$?
check "no display: status 101 (got $status)" test "$status" == 101
check "no display: the reason on stderr" grep -q "error while running the application: cannot open the display" \
  "$work/nodisplay.err"

run_scenario dbus

# Without a session bus. "disabled:" makes GLib's bus lookup fail at once
# instead of auto-launching a bus.
(
  export DBUS_SESSION_BUS_ADDRESS=disabled:
  run_scenario nobus
  exit "$failures"
) || failures=$((failures + $?))

# Another program of the member's owns the tracker's bus name and answers
# nothing on it: the tracker says so and starts anyway, one instance kept by
# the lock file.
if [[ -n "$SQUATTER" ]]; then
  "$SQUATTER" com.kelvane.tracker >"$work/squatter.out" 2>&1 &
  squatter=$!
  pids+=("$squatter")
  if wait_for 10 grep -q owned "$work/squatter.out"; then
    run_scenario stranger
    check "stranger: the member is told" grep -q "another program holds the name com.kelvane.tracker" \
      "$work/stranger.log"
  else
    fail "the squatter did not get the bus name"
  fi
  kill "$squatter" 2>/dev/null
fi

if ((failures > 0)); then
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
