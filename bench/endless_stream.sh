#!/usr/bin/env bash
# Peak memory of quindle-cli while a model server streams without end: one endless
# line (no line feed ever; "line", the default) or well-formed content events for
# ever ("events"). The turn must end with an "[error] " text once the line or the
# reply passes its bound, with memory flat instead of growing with the stream.
# Usage: bench/endless_stream.sh [quindle-cli binary] [bytes to stream, default 1 GiB] [line|events]
# Builds a Release tree in build-bench, unless QUINDLE_BENCH_BUILD names another
# build tree; a console binary from an older commit can be given for comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
LIMIT="${2:-1073741824}"
SHAPE="${3:-line}"
BUILD="${QUINDLE_BENCH_BUILD:-build-bench}"  # an existing build tree may be named instead
if [ "$BUILD" = build-bench ]; then
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUINDLE_TESTS=OFF -DQUINDLE_DESK=OFF >/dev/null
  cmake --build build-bench -j2 --target quindle-cli quindle-devplatform >/dev/null
fi
CLI="$(realpath "${1:-$BUILD/quindle-cli}")"

WORK="$(mktemp -d)"
PIDS=()
trap 'kill "${PIDS[@]}" 2>/dev/null; rm -rf "$WORK"' EXIT
"$BUILD/quindle-devplatform" --port 0 --delay-ms 0 >"$WORK/platform.out" 2>&1 &
PIDS+=($!)
python3 - "$LIMIT" "$SHAPE" >"$WORK/stream.out" <<'PY' &
import socket, sys
limit = int(sys.argv[1])
events = sys.argv[2] == "events"
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(1)
print(f"http://127.0.0.1:{srv.getsockname()[1]}", flush=True)
while True:
    conn, _ = srv.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        request += conn.recv(65536)
    head, _, body = request.partition(b"\r\n\r\n")
    length = next((int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")), 0)
    while len(body) < length:
        body += conn.recv(65536)
    block = b"x" * 65536
    sent = 0
    try:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n")
        if events:
            block = b'data: {"choices":[{"delta":{"content":"' + b"x" * 65000 + b'"}}]}\n\n'
        else:
            conn.sendall(b'data: {"choices":[{"delta":{"content":"')
        while sent < limit:
            conn.sendall(block)
            sent += len(block)
    except OSError:
        pass  # the client gave up on the line
    conn.close()
PY
PIDS+=($!)
for f in platform stream; do
  for _ in $(seq 100); do [ -s "$WORK/$f.out" ] && break; sleep 0.1; done
done
URL="$(head -n1 "$WORK/platform.out")"
STREAM="$(head -n1 "$WORK/stream.out")"
TOKEN="$(python3 -c '
import json, sys, urllib.request
r = urllib.request.Request(sys.argv[1] + "/api/auth/login", data=json.dumps({"username": "demo", "password": "demo"}).encode())
print(json.load(urllib.request.urlopen(r))["token"])' "$URL")"
cp "$CLI" "$WORK/quindle-cli"
cat >"$WORK/config.json" <<JSON
{"language": "en", "session": {"user": "demo", "token": "$TOKEN", "email": "", "email_bound": true},
 "cloud_models": [{"id": "cloud:endless", "name": "Endless", "base_url": "$STREAM/v1", "model": "m"}]}
JSON
printf 'hello\n/exit\n' | QUINDLE_AUTH_BASE="$URL" DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent" \
  /usr/bin/time -v "$WORK/quindle-cli" --model=cloud:endless >"$WORK/cli.out" 2>"$WORK/time.out" || true
grep -o '\[error\].*' "$WORK/cli.out" | head -n1 || echo "(no error line)"
grep -E "Maximum resident set size|Elapsed \(wall clock\)" "$WORK/time.out"
