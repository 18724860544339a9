#!/usr/bin/env bash
# package.sh BUILD: the release made from BUILD and its Debian package.
#   - scripts/release builds without test hooks whatever BUILD's cache says,
#     and the checker that guards it does find both hooks in BUILD's own
#     binary when BUILD allows automation;
#   - the release holds the installer, the package, their signatures, the
#     screenshot and a manifest naming both;
#   - lintian (errors and warnings) and appstreamcli validate pass;
#   - the package holds exactly the files listed below;
#   - the program unpacked from it (dpkg-deb -x) starts under the test
#     desktop, shows the page, and ends with status 0 when its own close
#     button is clicked.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-deb-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok - $*"; }

# The default configuration is devstack's: a development release of it (a
# release proper refuses those endpoints, checked below).
scripts/release --dev --build "$build" --out "$work/release" --base-url https://downloads.example/linux >/dev/null
version=$(sed -n 's/^KELVANE_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
deb="$work/release/kelvane-tracker_${version}_amd64.deb"
for file in "kelvane-tracker_${version}_x86_64.run" "kelvane-tracker_${version}_x86_64.run.minisig" \
            "kelvane-tracker_${version}_amd64.deb" "kelvane-tracker_${version}_amd64.deb.minisig" \
            kelvane-tracker-screenshot.png latest.json; do
  [[ -s "$work/release/$file" ]] || fail "the release has no $file"
done
[[ "$(jq -r '.platforms["linux-x86_64-deb"].url' "$work/release/latest.json")" == \
   "https://downloads.example/linux/kelvane-tracker_${version}_amd64.deb" ]] || fail "latest.json names no package"
[[ "$(jq -r '.platforms["linux-x86_64-makeself"].url' "$work/release/latest.json")" == \
   "https://downloads.example/linux/kelvane-tracker_${version}_x86_64.run" ]] || fail "latest.json names no installer"
ok "release: installer, package, signatures, screenshot, manifest naming both"

# A release proper of devstack's configuration is refused before anything is
# built or signed: it would sign in over plain HTTP to 127.0.0.1.
if refusal=$(scripts/release --build "$build" --out "$work/refused" 2>&1); then
  fail "scripts/release packed a build with devstack's endpoints"
fi
grep -q 'KELVANE_API_BASE must be an https:// address' <<<"$refusal" || fail "the refusal names no endpoint: $refusal"
[[ ! -e "$work/refused" ]] || fail "the refused release wrote files"
ok "release: devstack's plain-HTTP and loopback endpoints are refused"

# The release binary has no hooks (scripts/release checked the packed one;
# here the one in the package), and the check is not blind: the automation
# build in BUILD carries both.
dpkg-deb -x "$deb" "$work/root"
node scripts/check-release-binary.mjs "$work/root/usr/bin/kelvane-tracker" >/dev/null ||
  fail "the packaged binary carries test hooks"
if grep -q '^KELVANE_AUTOMATION:BOOL=ON' "$build/CMakeCache.txt"; then
  status=0
  found=$(node scripts/check-release-binary.mjs "$build/bin/kelvane-tracker" 2>&1) || status=$?
  [[ "$status" == 1 && "$found" == *"WebDriver hook"* && "$found" == *"test clock"* ]] ||
    fail "the checker missed the hooks of the automation build ($status): $found"
fi
ok "release binary: no WebDriver hook, no test clock (and the automation build has both)"

# Run once: lintian takes most of this layer's time.
status=0
lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
lintian_out=$(grep -v '^running with root privileges' <<<"$lintian_out" || true)
[[ "$status" == 0 ]] || fail "lintian: $lintian_out"
[[ -z "$lintian_out" ]] || echo "$lintian_out"
ok "lintian: no errors, no warnings"
# --no-net: the screenshot's address is checked for form, not fetched.
appstreamcli validate --no-net "$work/root/usr/share/metainfo/com.kelvane.tracker.metainfo.xml" >/dev/null ||
  fail "appstreamcli: $(appstreamcli validate --no-net "$work/root/usr/share/metainfo/com.kelvane.tracker.metainfo.xml")"
grep -q "<release version=\"$version\"" "$work/root/usr/share/metainfo/com.kelvane.tracker.metainfo.xml" ||
  fail "the metainfo has no entry for $version"
ok "appstreamcli validate"

expected="./usr/bin/kelvane-tracker
./usr/share/applications/com.kelvane.tracker.desktop
./usr/share/doc/kelvane-tracker/changelog.gz
./usr/share/doc/kelvane-tracker/copyright
./usr/share/gnome-shell/extensions/kelvane-tracker-classic@kelvane.com/extension.js
./usr/share/gnome-shell/extensions/kelvane-tracker-classic@kelvane.com/metadata.json
./usr/share/gnome-shell/extensions/kelvane-tracker@kelvane.com/extension.js
./usr/share/gnome-shell/extensions/kelvane-tracker@kelvane.com/metadata.json
./usr/share/icons/hicolor/128x128/apps/com.kelvane.tracker.png
./usr/share/icons/hicolor/256x256/apps/com.kelvane.tracker.png
./usr/share/icons/hicolor/32x32/apps/com.kelvane.tracker.png
./usr/share/icons/hicolor/scalable/apps/com.kelvane.tracker.svg
./usr/share/kelvane-tracker/installed-from
./usr/share/man/man1/kelvane-tracker.1.gz
./usr/share/metainfo/com.kelvane.tracker.metainfo.xml"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[[ "$files" == "$expected" ]] || fail "the package's files differ:$(diff <(echo "$expected") <(echo "$files") || true)"
grep -qx 'Exec=/usr/bin/kelvane-tracker' "$work/root/usr/share/applications/com.kelvane.tracker.desktop" ||
  fail "the desktop entry does not start /usr/bin/kelvane-tracker"
ok "the package's files"

# The unpacked program under the test desktop, in a home of its own.
cat >"$work/run.sh" <<'EOF'
set -euo pipefail
work=$1
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CACHE_HOME=$work/home/cache XDG_CONFIG_HOME=$work/home/config
mkdir -p "$HOME"
"$work/root/usr/bin/kelvane-tracker" >"$work/app.log" 2>&1 &
app=$!
window=
for _ in $(seq 1 120); do
  window=$(xdotool search --onlyvisible --class kelvane-tracker 2>/dev/null | tail -1) || true
  [[ -n "$window" ]] && break
  kill -0 "$app" 2>/dev/null || { echo "the program ended before showing its window" >&2; exit 1; }
  sleep 0.25
done
[[ -n "$window" ]] || { echo "no window" >&2; kill "$app"; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$window")"
# The page is shown once the window holds more than a blank fill.
colours=0
for _ in $(seq 1 60); do
  import -window root "$work/screen.png"
  colours=$(convert "$work/screen.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -format %k info:)
  [[ "$colours" -gt 50 ]] && break
  sleep 0.5
done
[[ "$colours" -gt 50 ]] || { echo "the window shows no page ($colours colours)" >&2; kill "$app"; exit 1; }
echo "window ${WIDTH}x${HEIGHT}, $colours colours"
# The page's own close button, at the right end of its title bar.
xdotool mousemove --window "$window" $((WIDTH - 22)) 18 click 1
for _ in $(seq 1 80); do kill -0 "$app" 2>/dev/null || break; sleep 0.25; done
if kill -0 "$app" 2>/dev/null; then echo "the program did not end on close" >&2; kill "$app"; exit 1; fi
wait "$app"
EOF
shown=$(scripts/with-test-session -- bash "$work/run.sh" "$work" 2>"$work/session.err") ||
  fail "the unpacked program: $(cat "$work/session.err") $(tail -5 "$work/app.log" 2>/dev/null)"
ok "the unpacked program shows the page and ends cleanly ($shown)"
