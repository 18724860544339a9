#!/usr/bin/env bash
# The Windows updater end to end, run by ctest inside scripts/with-wine-session:
# an NSIS test installer, signed with a minisign key made here, offered by a
# local HTTPS server (openssl s_server) whose CA the test program trusts in
# the prefix's current-user root store; then windows_update_test.exe checks,
# downloads, refuses tampered bytes and starts the installer.
# Usage: update_test.sh TEST_EXE SOURCE_DIR
set -euo pipefail
exe="$(realpath "$1")"
src="$(realpath "$2")"
work="$(mktemp -d /tmp/kelvane-winupdate.XXXXXX)"
server_pid=""
silent_pid=""
cleanup() {
  for pid in $server_pid $silent_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A throw-away CA and a server certificate for "localhost": wine matches a
# host name against the DNS names of the certificate only (an IP address
# entry never matches there).
mkdir -p "$work/tls" "$work/www" "$work/files"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$work/tls/ca.key" -out "$work/tls/ca.pem" -days 2 \
  -subj "/CN=Kelvane Windows Update Test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req "${ec[@]}" -keyout "$work/tls/server.key" -out "$work/tls/server.csr" -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$work/tls/server.ext"
openssl x509 -req -in "$work/tls/server.csr" -CA "$work/tls/ca.pem" -CAkey "$work/tls/ca.key" -CAcreateserial \
  -out "$work/tls/server.pem" -days 2 -extfile "$work/tls/server.ext" 2>/dev/null

cd "$work/files"
makensis -V1 -NOCD "$src/test_installer.nsi" >/dev/null
[[ -f setup.exe ]] || { echo "update_test: makensis made no setup.exe" >&2; exit 1; }
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
minisign -S -s "$work/release.key" -m setup.exe -t "$(printf 'version:0.5.0\tplatform:windows-x86_64\tkind:nsis')" -x setup.exe.minisig >/dev/null
# The same installer signed for another platform: genuine, and still refused.
cp setup.exe linux.exe
minisign -S -s "$work/release.key" -m linux.exe -t "$(printf 'version:0.5.0\tplatform:linux-x86_64\tkind:makeself')" \
  -x linux.exe.minisig >/dev/null
cp setup.exe tampered.exe
printf 'x' >>tampered.exe
sig="$(base64 -w0 setup.exe.minisig)"

port=""
for p in $(seq 47100 47199); do
  if ! ss -ltn "sport = :$p" | grep -q LISTEN; then port="$p"; break; fi
done
base="https://localhost:$port"
entry() { printf '{"url":"%s","signature":"%s"}' "$1" "${2:-$sig}"; }
# s_server -HTTP sends each file as the whole answer: status line, headers
# with the body's length (so the client knows where it ends), then the body.
serve() {  # serve NAME FILE [STATUS]
  { printf 'HTTP/1.0 %s\r\nContent-Type: application/octet-stream\r\nContent-Length: %s\r\nConnection: close\r\n\r\n' \
      "${3:-200 OK}" "$(stat -c %s "$2")"
    cat "$2"; } >"$work/www/$1"
}
manifest() {  # manifest NAME VERSION PLATFORMS-JSON
  printf '{"version":"%s","platforms":%s}' "$2" "$3" >"$1"
  serve "$1" "$1"
}
manifest same.json 0.4.3 "{\"windows-x86_64\":$(entry "$base/setup.exe")}"
manifest newer.json 0.5.0 "{\"windows-x86_64\":$(entry "$base/setup.exe")}"
manifest both.json 0.5.0 "{\"windows-x86_64-nsis\":$(entry "$base/setup.exe"),\"windows-x86_64\":$(entry "$base/missing.exe")}"
manifest tampered.json 0.5.0 "{\"windows-x86_64\":$(entry "$base/tampered.exe")}"
manifest missing.json 0.5.0 "{\"windows-x86_64\":$(entry "$base/missing.exe")}"
manifest otherplatform.json 0.5.0 "{\"windows-x86_64\":$(entry "$base/linux.exe" "$(base64 -w0 linux.exe.minisig)")}"
manifest other.json 0.5.0 "{\"linux-x86_64\":$(entry "$base/setup.exe")}"
: >empty
serve none.json empty "204 No Content"
serve missing.exe empty "404 Not Found"
serve nothing-here.json empty "404 Not Found"
serve setup.exe setup.exe
serve tampered.exe tampered.exe
serve linux.exe linux.exe

cd "$work/www"
openssl s_server -accept "$port" -cert "$work/tls/server.pem" -key "$work/tls/server.key" -HTTP \
  </dev/null >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do ss -ltn "sport = :$port" | grep -q LISTEN && break; sleep 0.05; done
# A second server that completes the handshake and never sends an answer.
silent_port=$((port + 100))
# Its standard input stays open (an end of input would end the connection).
mkfifo "$work/hold"
openssl s_server -quiet -accept "$silent_port" -cert "$work/tls/server.pem" -key "$work/tls/server.key" \
  <"$work/hold" >/dev/null 2>&1 &
silent_pid=$!
exec 3>"$work/hold"
for _ in $(seq 1 100); do ss -ltn "sport = :$silent_port" | grep -q LISTEN && break; sleep 0.05; done
export KELVANE_TEST_UPDATE_SILENT="https://localhost:$silent_port/latest.json"

export KELVANE_TEST_UPDATE_BASE="$base" KELVANE_TEST_UPDATE_PUBKEY="$(base64 -w0 "$work/release.pub")"
export KELVANE_TEST_UPDATE_CA="$(winepath -w "$work/tls/ca.pem")"
# Windows reads the root store once per process: the refusal runs before
# the CA is trusted, each phase in a process of its own.
for phase in untrusted trust trusted; do
  KELVANE_TEST_UPDATE_PHASE="$phase" wine "$exe" ||
    { echo "update_test: the HTTPS server's log:" >&2; cat "$work/server.log" >&2; exit 1; }
done
