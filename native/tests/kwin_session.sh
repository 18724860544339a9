#!/usr/bin/env bash
# kwin_session.sh BUILD_DIR: the KDE Plasma paths against a real KWin
# (scripts/with-kwin-session).
#   - KWin shows its window list only to a program whose installed desktop
#     entry names its exact executable: the tracker installed by `cmake
#     --install` into a fresh prefix names the focused window (by its desktop
#     entry, our own as "Kelvane Tracker"), while the same program copied
#     beside it, which no entry names, answers null. The installed binary is
#     swapped for kelvane-invoke (the same command table) to ask.
#   - Activity from KWin's idle notifications, with input injected through
#     KWin's fake input (granted to the test client by an entry of its own).
#   - A picture through KDE's own Screenshot portal (kwin_screen_test), with
#     a bare stand-in for Plasma's QML dialog module where it is missing.
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
prefix="$(mktemp -d /tmp/kelvane-kwin-prefix.XXXXXX)"
trap 'rm -rf "$prefix"' EXIT
command -v kwin_wayland >/dev/null || { echo "kwin_session: KWin is not installed; skipped"; exit 0; }

cmake --install "$build" --prefix "$prefix" >/dev/null
cp "$build/bin/kelvane-invoke" "$prefix/bin/kelvane-tracker"
cp "$build/bin/kelvane-invoke" "$prefix/bin/kelvane-unlisted"
cat >"$prefix/share/applications/org.example.Named.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Named On Plasma
Exec=/bin/false
NoDisplay=true
ENTRY
cat >"$prefix/share/applications/kelvane-test-client.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Kelvane test client
Exec=$build/tests/wayland_test_client
NoDisplay=true
X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input
ENTRY
chmod -R a+rX "$prefix"

# Not exec: the prefix is removed afterwards.
# shellcheck disable=SC2016
KELVANE_KWIN_QML="$here/native/tests/kde/qml" "$here/scripts/with-kwin-session" --data-dir "$prefix/share" -- env PREFIX="$prefix" BUILD="$build" bash -c '
  set -uo pipefail
  failed=0
  check() {  # WHAT EXPECTED ACTUAL
    if [[ "$2" == "$3" ]]; then echo "ok - $1"; else echo "FAIL: $1: expected $2, got $3"; failed=1; fi
  }
  ask() { "$1" active_app "{}" 2>&1; }
  await_answer() {  # PROGRAM EXPECTED: the answer once it settles, at most 5 s
    local answer=""
    for _ in $(seq 1 50); do answer="$(ask "$1")"; [[ "$answer" == "$2" ]] && break; sleep 0.1; done
    echo "$answer"
  }
  "$BUILD/tests/wayland_test_client" window org.example.Named >/dev/null &
  named=$!
  check "the installed tracker names the active window by its entry" "\"Named On Plasma\"" \
    "$(await_answer "$PREFIX/bin/kelvane-tracker" "\"Named On Plasma\"")"
  check "a copy that no entry names sees no window list" null "$(ask "$PREFIX/bin/kelvane-unlisted")"
  "$BUILD/tests/wayland_test_client" window com.kelvane.tracker >/dev/null &
  ours=$!
  check "our own window" "\"Kelvane Tracker\"" "$(await_answer "$PREFIX/bin/kelvane-tracker" "\"Kelvane Tracker\"")"
  kill "$ours"; wait "$ours" 2>/dev/null
  check "focus back on the first window" "\"Named On Plasma\"" \
    "$(await_answer "$PREFIX/bin/kelvane-tracker" "\"Named On Plasma\"")"
  kill "$named"; wait "$named" 2>/dev/null
  "$BUILD/tests/wayland_session_test" --gtest_filter="WaylandActivity.*" --gtest_brief=1 || failed=1
  "$BUILD/tests/kwin_screen_test" --gtest_brief=1 || failed=1
  exit "$failed"
'
