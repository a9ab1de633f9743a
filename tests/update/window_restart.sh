#!/usr/bin/env bash
# The whole update path in the real window: an installation made by `cmake --install` (with the
# test build's window program), a signed update on the test HTTPS server, the background check's
# banner in the Studio, the install button, the orderly exit (the server's group is gone), and
# the new bin/tavlo-desktop started from the swapped folder, seen through the marker it writes.
# Run inside tests/window/e2e/x-session.sh. Usage: window_restart.sh <build-dir> <testable> <server.mjs>
set -euo pipefail
build=$1 testable=$2 server=$3
W=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-update-window.XXXXXX")
server_pid= app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
fail() { echo "update window test: FAIL $*" >&2; [ -f "$W/app.err" ] && grep -v '^\[studio\]' "$W/app.err" | tail -20 >&2; exit 1; }

cmake --install "$build" --prefix "$W/inst" >/dev/null
cp "$testable" "$W/inst/bin/tavlo-desktop-window"

# The update: a tree whose program writes the marker, signed for 0.2.0.
mkdir -p "$W/www/u" "$W/new/bin" "$W/new/share/tavlo" "$W/keys" "$W/home" "$W/run"
chmod 700 "$W/run"
printf '#!/bin/sh\necho "new $0" > "$UPDATE_TEST_MARKER"\n' > "$W/new/bin/tavlo-desktop"
chmod 755 "$W/new/bin/tavlo-desktop"
echo 0.2.0 > "$W/new/share/tavlo/version"
tar -C "$W/new" -czf "$W/www/u/tavlo.tar.gz" .
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$W/key.pem" -out "$W/cert.pem" 2>/dev/null
minisign -G -W -p "$W/keys/k.pub" -s "$W/keys/k.sec" >/dev/null
minisign -S -s "$W/keys/k.sec" -m "$W/www/u/tavlo.tar.gz" -x "$W/u.minisig" -t "version:0.2.0" >/dev/null

# The server; its ready line names the port.
mkfifo "$W/server.in" "$W/server.out"
node "$server" "$W/www" "$W/cert.pem" "$W/key.pem" <"$W/server.in" >"$W/server.out" &
server_pid=$!
exec 4>"$W/server.in" 3<"$W/server.out"
read -r _ port <&3
cat > "$W/www/u/$(uname -s | tr A-Z a-z)-$(uname -m).json" <<JSON
{"version": "0.2.0", "notes": "Faster exports.",
 "url": "https://127.0.0.1:$port/u/tavlo.tar.gz", "signature": "$(base64 -w0 "$W/u.minisig")"}
JSON

control() {
  python3 - "$W/control.sock" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
data = b""
while not data.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print(data.decode().strip())
PY
}
# Polls a page condition (the control channel answers when asked; nothing here sleeps as sync).
wait_page() {
  for _ in $(seq 1200); do
    control "eval return Boolean($1)" 2>/dev/null | grep -q '"value":true' && return 0
    sleep 0.1
  done
  fail "timed out waiting for $1"
}

HOME=$W/home XDG_RUNTIME_DIR=$W/run TAVLO_WORKSPACE=$W/ws TAVLO_TEST_CONTROL=$W/control.sock SHELL=/bin/sh \
  TAVLO_TEST_UPDATE_ENDPOINT="https://127.0.0.1:$port/u/{{target}}-{{arch}}.json" \
  TAVLO_TEST_UPDATE_CA="$W/cert.pem" TAVLO_TEST_UPDATE_KEY="$(base64 -w0 "$W/keys/k.pub")" \
  TAVLO_TEST_UPDATE_FIRST_MS=0 TAVLO_TEST_UPDATE_EVERY_MS=500 UPDATE_TEST_MARKER="$W/marker" \
  "$W/inst/bin/tavlo-desktop" 2>"$W/app.err" &
app=$!
for _ in $(seq 600); do [ -S "$W/control.sock" ] && break; sleep 0.1; done
[ -S "$W/control.sock" ] || fail "the app did not start"

# The background checks (every 0.5 s here, so one comes after the Studio listens) reach its banner.
wait_page "location.protocol === 'http:' && !document.getElementById('update').hidden"
title=$(control "eval return document.getElementById('update-title').textContent")
[ "$title" = '{"value":"Tavlo 0.2.0 is available"}' ] || fail "banner title: $title"
# update_check answers with the keys in their order.
info=$(control "eval return window.tavlo.invoke('update_check').then((v) => JSON.stringify(v))")
expected='{"status":"available","version":"0.2.0","current":"0.1.0","notes":"Faster exports.","error":null}'
[ "$info" = "$(python3 -c 'import json,sys; print(json.dumps({"value": sys.argv[1]}, separators=(",", ":")))' "$expected")" ] ||
  fail "update_check: $info"
group=$(control state | python3 -c 'import json,sys; print(json.load(sys.stdin)["live_group"])')
[ "$group" -gt 0 ] || fail "no server group"

control "eval document.getElementById('update-install').click(); return true" >/dev/null
wait "$app" || fail "the app ended with status $?"
app=
[ "$(cat "$W/marker" 2>/dev/null)" = "new $W/inst/bin/tavlo-desktop" ] || fail "marker: $(cat "$W/marker" 2>/dev/null)"
[ "$(cat "$W/inst/share/tavlo/version")" = 0.2.0 ] || fail "the installation was not swapped"
grep -q '^\[desktop\] updated to 0.2.0; relaunching$' "$W/app.err" || fail "no relaunch line"
if kill -0 -- "-$group" 2>/dev/null; then fail "the server's group $group outlived the shell"; fi
leftovers=$(find "$W" -maxdepth 1 -name '.inst*')
[ -z "$leftovers" ] || fail "left beside the installation: $leftovers"
echo "update window test: passed"
