#!/usr/bin/env bash
# test_desktop_access.sh
# Runs inside scripts/with-test-session. The test desktop runs the tracker as
# whoever runs the tests (root on CI): another local user must not be able to
# connect to its X server, and the window manager must offer nothing that
# starts a program (openbox's stock root menu has "Terminal emulator").
set -uo pipefail
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what="$1"; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

[[ -n "${DISPLAY:-}" ]] || { echo "FAIL: no DISPLAY (run inside scripts/with-test-session)"; exit 1; }

connects() { timeout 10 xdpyinfo >/dev/null 2>&1; }
check "the test run's own clients connect" connects
check "a client without the cookie is refused" bash -c '! XAUTHORITY=/nonexistent timeout 10 xdpyinfo >/dev/null 2>&1'

# As a second, unprivileged user (only root can make one and switch to it).
if [[ $EUID -eq 0 ]]; then
  other=kelvane-other
  id "$other" >/dev/null 2>&1 ||
    useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$other"
  as_other=(setpriv --reuid="$other" --regid="$other" --init-groups env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY")
  check "another user is refused" bash -c '! "$@" timeout 10 xdpyinfo >/dev/null 2>&1' _ "${as_other[@]}"
  check "another user cannot read the cookie" \
    bash -c '! "$@" XAUTHORITY="$0" timeout 10 xdpyinfo >/dev/null 2>&1' "${XAUTHORITY:-/nonexistent}" "${as_other[@]}"
else
  echo "skip: not root, no second user to connect as (the cookie check above covers it)"
fi

# Clicks on the desktop itself open no menu: nothing new is mapped.
mapped_now() { xwininfo -root -tree 2>/dev/null | awk '/^ *0x/ {print $1}' | while read -r w; do
  xwininfo -id "$w" 2>/dev/null | grep -q 'Map State: IsViewable' && echo "$w"; done | sort; }
before="$(mapped_now)"
for button in 1 2 3; do
  xdotool mousemove 5 5 click "$button" 2>/dev/null
  sleep 0.3
  after="$(mapped_now)"
  if [[ "$after" != "$before" ]]; then
    fail "a click with button $button on the desktop mapped a window (a menu): $(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' ')"
    xdotool key Escape 2>/dev/null
    sleep 0.2
  else
    echo "ok: button $button on the desktop opens nothing"
  fi
done

if ((failures > 0)); then echo "$failures failure(s)"; exit 1; fi
echo "all desktop access checks passed"
