#!/usr/bin/env bash
# install-proof.sh [BUILD]: the package's whole life on a throwaway system
# root (dpkg --root), run by hand, not by `make test` (it builds the release
# trees of this and of the next version and takes a few minutes):
#   1. install the package of BUILD's release build (0.4.3) into an empty dpkg database that knows
#      only the packages it depends on (copied from this machine's, whose
#      libraries the program then uses);
#   2. launch it under the test desktop with devstack publishing the next
#      version's signed package: the tracker downloads and verifies it, hands
#      it to the desktop's handler for packages and ends; the handler here is
#      a stand-in software installer that runs dpkg on the same root;
#   3. the root now holds the next version, no home-folder copy was made, and
#      the new version starts, shows its page and ends cleanly;
#   4. purge: nothing of the package is left in the root, and the member's
#      data in the home folder is still there.
# Needs root (unshare); run as:  tests/deb/install-proof.sh build
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ "${1:-}" != --inner ]]; then
  build=$(cd "${1:-build}" && pwd)
  next=$(cd "$(scripts/build-update-tree --configure-only "$build")" && pwd)
  work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-install-proof.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # Both are release builds (no test hooks); the next version has no release
  # notes of its own, so it is packed as a test build.
  old_tree=$(scripts/release --build "$build" --tree-only)
  next_tree=$(scripts/release --build "$next" --tree-only)
  packaging/linux/pack-release --build "$old_tree" --out "$work/old" >/dev/null
  packaging/linux/pack-release --build "$next_tree" --out "$work/next" --test-build >/dev/null
  exec 3>&1
  # A private network keeps devstack's fixed port to this run. It gets a
  # default route to nowhere: without one, GLib's network monitor reports
  # the machine offline and the page skips its update check at launch.
  unshare -n bash -c 'ip link set lo up && ip link add kv0 type veth peer name kv1 && ip link set kv0 up &&
      ip addr add 192.0.2.1/24 dev kv0 && ip route add default via 192.0.2.2 dev kv0 &&
      exec scripts/with-test-session -- "$0" --inner "$1" "$2"' \
    "$0" "$build" "$work" 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
  exit 0
fi

build=$2
work=$3
root=$work/root
say() { echo "[install-proof] $*"; }
fail() { echo "[install-proof] FAIL: $*" >&2; exit 1; }
version_in_root() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Version}' kelvane-tracker 2>/dev/null || true; }
old=$(sed -n 's/^Version: //p' < <(dpkg-deb -f "$work"/old/*.deb))
new=$(sed -n 's/^Version: //p' < <(dpkg-deb -f "$work"/next/*.deb))

# 1. A dpkg database with the dependencies as this machine has them.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/available"
dpkg-deb -f "$work"/old/*.deb Depends | tr ',' '\n' | sed 's/^ *\([^ (]*\).*/\1/' | sort -u |
  xargs dpkg-query -s >"$root/var/lib/dpkg/status"
# Their files are this machine's, not the root's: empty file lists.
sed -n 's/^Package: //p' "$root/var/lib/dpkg/status" |
  while read -r package; do touch "$root/var/lib/dpkg/info/$package:amd64.list"; done
dpkg --root="$root" -i "$work"/old/*.deb >/dev/null
[[ "$(version_in_root)" == "$old" ]] || fail "the package did not install"
say "installed $old into $root (dependencies satisfied, no force)"

# 2. The member's session: a home, devstack, the stand-in software installer.
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
export XDG_CACHE_HOME=$work/home/.cache XDG_STATE_HOME=$work/home/.local/state
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
cat >"$work/software-installer" <<EOF
#!/bin/sh
echo "\$1" >"$work/handed"
dpkg --root="$root" -i "\$1" >"$work/installer.log" 2>&1 && touch "$work/installed"
EOF
chmod 755 "$work/software-installer"
printf '[Desktop Entry]\nType=Application\nName=Software installer\nExec=%s %%f\nMimeType=application/vnd.debian.binary-package;\n' \
  "$work/software-installer" >"$XDG_DATA_HOME/applications/test-software-installer.desktop"
printf '[Default Applications]\napplication/vnd.debian.binary-package=test-software-installer.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"

"$build/bin/kelvane-devstack" --data "$XDG_DATA_HOME/kelvane-devstack" --demo --publish "$work/next" >"$work/devstack.log" 2>&1 &
devstack=$!
trap 'kill $devstack 2>/dev/null || true; wait $devstack 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/54321) 2>/dev/null && break
  sleep 0.1
done
say "devstack publishes $new"

"$root/usr/bin/kelvane-tracker" >"$work/old.log" 2>&1 &
tracker=$!
for _ in $(seq 1 480); do kill -0 "$tracker" 2>/dev/null || break; sleep 0.25; done
kill -0 "$tracker" 2>/dev/null && { kill "$tracker"; fail "the tracker did not end for the update"; }
status=0
wait "$tracker" || status=$?
[[ "$status" == 0 ]] || fail "the tracker ended with status $status"
for _ in $(seq 1 120); do [[ -e "$work/installed" ]] && break; sleep 0.25; done
[[ -e "$work/installed" ]] || fail "the software installer did not install the update: $(cat "$work/installer.log" 2>/dev/null)"
say "the tracker handed $(basename "$(cat "$work/handed")") to the software installer and ended with status 0"

# 3. The next version, installed by the package manager only.
[[ "$(version_in_root)" == "$new" ]] || fail "the root holds $(version_in_root), not $new"
[[ ! -e "$HOME/.local/bin/kelvane-tracker" && ! -e "$XDG_STATE_HOME/com.kelvane.tracker/install" ]] ||
  fail "a home-folder copy was installed"
grep -q "GET /storage/v1/object/public/downloads/kelvane-tracker_${new}_amd64.deb" "$work/devstack.log" ||
  fail "the package was not downloaded from devstack"
"$root/usr/bin/kelvane-tracker" >"$work/new.log" 2>&1 &
tracker=$!
window=
for _ in $(seq 1 120); do
  window=$(xdotool search --onlyvisible --class kelvane-tracker 2>/dev/null | tail -1) || true
  [[ -n "$window" ]] && break
  sleep 0.25
done
[[ -n "$window" ]] || fail "the new version shows no window"
sleep 5 # the update check at launch finds nothing newer
kill -0 "$tracker" 2>/dev/null || fail "the new version ended by itself"
eval "$(xdotool getwindowgeometry --shell "$window")"
import -window root "$work/screen.png"
convert "$work/screen.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$work/new-window.png"
xdotool mousemove --window "$window" $((WIDTH - 22)) 18 click 1
for _ in $(seq 1 80); do kill -0 "$tracker" 2>/dev/null || break; sleep 0.25; done
kill -0 "$tracker" 2>/dev/null && { kill "$tracker"; fail "the new version did not end on close"; }
wait "$tracker" || fail "the new version ended with an error"
say "$new runs from the package, shows its page ($(convert "$work/new-window.png" -format %k info:) colours) and ends cleanly"
[[ -n "${KELVANE_PROOF_SHOT:-}" ]] && cp "$work/new-window.png" "$KELVANE_PROOF_SHOT"

# 4. Purge: nothing of the package stays, the member's data does.
data=$XDG_DATA_HOME/com.kelvane.tracker
[[ -d "$data" ]] || fail "the tracker kept no data in $data"
before=$(find "$data" | wc -l)
dpkg --root="$root" --purge kelvane-tracker >/dev/null
[[ -z "$(version_in_root)" ]] || fail "the package is still known after the purge"
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg' \
         -not -path './var/lib/dpkg/*')
[[ -z "$left" ]] || fail "the purge left: $left"
[[ "$(find "$data" | wc -l)" == "$before" ]] || fail "the purge touched the member's data"
say "purged: nothing of the package is left in the root; the member's data ($before entries in $data) is untouched"
