#!/usr/bin/env bash
# shell_install.sh BUILD_DIR: `cmake --install` into a fresh prefix puts the
# tracker, a desktop entry that starts the installed binary, and its icons.
set -euo pipefail
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
entry="$prefix/share/applications/com.kelvane.tracker.desktop"
fail() { echo "FAIL: $*"; exit 1; }
[[ -x "$prefix/bin/kelvane-tracker" ]] || fail "no tracker binary"
[[ -f "$entry" ]] || fail "no desktop entry"
grep -qx 'Name=Kelvane Tracker' "$entry" || fail "entry name"
grep -qx "Exec=$prefix/bin/kelvane-tracker" "$entry" || fail "entry Exec: $(grep Exec= "$entry")"
grep -qx 'Icon=com.kelvane.tracker' "$entry" || fail "entry icon"
for icon in scalable/apps/com.kelvane.tracker.svg 32x32/apps/com.kelvane.tracker.png \
            128x128/apps/com.kelvane.tracker.png 256x256/apps/com.kelvane.tracker.png; do
  [[ -s "$prefix/share/icons/hicolor/$icon" ]] || fail "icon $icon"
done
echo "install ok"
