#!/usr/bin/env bash
# The Linux installer's options, with a stand-in program: a copy of dash with
# a version marker appended (an ELF file, so the installer can find it running
# through /proc/PID/exe as it finds the tracker).
set -uo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
work=$(mktemp -d /tmp/kelvane-installer-test.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in $(running); do kill -KILL "$pid" 2>/dev/null; done  # relaunched stand-ins
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
passed=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then passed=$((passed + 1)); else echo "FAIL: $1" >&2; failures=$((failures + 1)); fi
}

export HOME="$work/home" XDG_STATE_HOME="$work/state"
prefix="$work/prefix"
bin="$prefix/bin/kelvane-tracker"

# installer VERSION: an installer whose program is bash marked with VERSION.
installer() {
  local files="$work/files-$1"
  mkdir -p "$files/bin" "$files/share/applications" "$files/share/icons/hicolor/scalable/apps"
  { cat /bin/dash; printf '\nKELVANE-TEST-VERSION %s\n' "$1"; } >"$files/bin/kelvane-tracker"
  chmod 755 "$files/bin/kelvane-tracker"
  printf '[Desktop Entry]\nExec=/__KELVANE_PREFIX__/bin/kelvane-tracker\n' \
    >"$files/share/applications/com.kelvane.tracker.desktop"
  echo '<svg/>' >"$files/share/icons/hicolor/scalable/apps/com.kelvane.tracker.svg"
  "$root/packaging/linux/make-installer" "$files" "$1" "$work/setup-$1.run"
  echo "$work/setup-$1.run"
}
installed_version() { tail -c 64 "$bin" 2>/dev/null | sed -n 's/^KELVANE-TEST-VERSION //p'; }
running() {  # pids running the installed program
  find /proc/[0-9]* -maxdepth 1 -name exe -lname "$bin" 2>/dev/null | sed 's|^/proc/\([0-9]*\)/exe$|\1|'
}
wait_for() {  # wait_for SECONDS COMMAND...
  local end=$((SECONDS + $1))
  until "${@:2}"; do ((SECONDS < end)) || return 1; sleep 0.1; done
}

v1=$(installer 1.0.0)
v2=$(installer 1.0.1)

# A fresh install: files, modes, desktop entry with the real path, the record.
"$v1" /P "/D=$prefix" >"$work/out" 2>&1
check "fresh install succeeds" test $? -eq 0
check "program installed" test "$(installed_version)" = 1.0.0
check "program executable" test -x "$bin"
check "desktop entry names the program" grep -qxF "Exec=$bin" "$prefix/share/applications/com.kelvane.tracker.desktop"
check "icon installed" test -f "$prefix/share/icons/hicolor/scalable/apps/com.kelvane.tracker.svg"
check "prefix remembered" grep -qxF "prefix=$prefix" "$XDG_STATE_HOME/com.kelvane.tracker/install"
check "version remembered" grep -qxF "version=1.0.0" "$XDG_STATE_HOME/com.kelvane.tracker/install"
check "no temporary files left" test -z "$(find "$prefix" -name '*.new.*')"

# Bad options change nothing.
"$v2" /P /D=relative/path >"$work/out" 2>&1
check "relative prefix refused" test $? -ne 0
check "relative prefix: message" grep -q "must be an absolute path" "$work/out"
"$v2" /P /BOGUS >"$work/out" 2>&1
check "unknown option refused" test $? -ne 0
check "unknown option: nothing changed" test "$(installed_version)" = 1.0.0

# A running install is not replaced without /UPDATE.
"$bin" -c 'sleep 60; :' &
pids+=($!)
wait_for 5 test -n "$(running)"
"$v2" /P >"$work/out" 2>&1
check "running install refused without /UPDATE" test $? -ne 0
check "running install: message" grep -q "is running" "$work/out"
check "running install: program unchanged" test "$(installed_version)" = 1.0.0

# /UPDATE stops a tracker that does not end by itself, installs into the
# remembered prefix and, with /R, relaunches with the arguments after /ARGS.
"$v2" /P /R /UPDATE /ARGS -c 'sleep 60; :' kelvane "two words" >"$work/out" 2>&1
check "update succeeds" test $? -eq 0
check "update replaced the program" test "$(installed_version)" = 1.0.1
wait "${pids[0]}"
check "old instance stopped" test $? -eq 143
check "record updated" grep -qxF "version=1.0.1" "$XDG_STATE_HOME/com.kelvane.tracker/install"
check "relaunched" wait_for 5 test -n "$(running)"
relaunched=$(running | head -1)
check "relaunched with the /ARGS arguments" test "$(tr '\0' '|' <"/proc/$relaunched/cmdline")" = "$bin|-c|sleep 60; :|kelvane|two words|"
check "relaunched in its own session" test "$(ps -o sid= -p "$relaunched" | tr -d ' ')" = "$relaunched"

# /UPDATE waits for a tracker that is ending by itself (the updating one).
kill -KILL "$relaunched"
wait_for 5 test -z "$(running)"
"$bin" -c 'sleep 1; :' &
pids+=($!)
wait_for 5 test -n "$(running)"
"$v1" /P /UPDATE >"$work/out" 2>&1
check "update after the tracker ended" test $? -eq 0
wait "${pids[1]}"
check "waited for it instead of stopping it" test $? -eq 0
check "reinstalled" test "$(installed_version)" = 1.0.0

echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]
