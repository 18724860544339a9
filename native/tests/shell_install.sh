#!/usr/bin/env bash
# shell_install.sh BUILD_DIR: `cmake --install` into a fresh prefix puts the
# tracker, a desktop entry that starts the installed binary, its icons and
# its GNOME Shell extension.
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
# Both builds of the GNOME Shell extension, where the Shell looks for them.
for uuid in kelvane-tracker@kelvane.com kelvane-tracker-classic@kelvane.com; do
  dir="$prefix/share/gnome-shell/extensions/$uuid"
  [[ -s "$dir/extension.js" ]] || fail "no extension.js of $uuid"
  [[ "$(jq -r .uuid "$dir/metadata.json")" == "$uuid" ]] || fail "metadata of $uuid names another UUID"
done
echo "install ok"
