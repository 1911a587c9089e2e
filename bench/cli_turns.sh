#!/usr/bin/env bash
# 1,000 turns of the built-in model in one quindle-cli process, input on a pipe:
# the time a turn spends outside the model (the interrupt watcher, printing, the
# transcript). Timed from outside with farm-bench.
# Usage: bench/cli_turns.sh [other-quindle-cli]   (builds a Release tree in build-bench;
# with an argument, that program is timed side by side as the baseline)
set -euo pipefail
cd "$(dirname "$0")/.."
TURNS=1000
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUINDLE_TESTS=OFF -DQUINDLE_DESK=OFF >/dev/null
cmake --build build-bench -j2 --target quindle-cli quindle-devplatform >/dev/null

WORK="$(mktemp -d)"
OUT="$WORK/platform.out"
build-bench/quindle-devplatform --port 0 --delay-ms 0 >"$OUT" 2>&1 &
PID=$!
trap 'kill $PID 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 100); do [ -s "$OUT" ] && break; sleep 0.1; done
URL="$(head -n1 "$OUT")"
TOKEN="$(python3 -c '
import json, sys, urllib.request
r = urllib.request.Request(sys.argv[1] + "/api/auth/login", data=json.dumps({"username": "demo", "password": "demo"}).encode())
print(json.load(urllib.request.urlopen(r))["token"])' "$URL")"

# Each program runs from a base folder of its own, signed in with a token written
# into the file by hand (no keyring needed).
setup() {
  mkdir -p "$WORK/$1"
  cp "$2" "$WORK/$1/quindle-cli"
  printf '{"language": "en", "session": {"user": "demo", "token": "%s", "email": "", "email_bound": true}}' \
    "$TOKEN" >"$WORK/$1/config.json"
}
setup new build-bench/quindle-cli
yes hi | head -n "$TURNS" >"$WORK/input"
command_for() { echo "exec $WORK/$1/quindle-cli --model=builtin <$WORK/input >/dev/null"; }

export QUINDLE_AUTH_BASE="$URL" DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent"
if [ $# -ge 1 ]; then
  setup baseline "$1"
  farm-bench -n 10 --timeout 300 --vs "sh -c '$(command_for baseline)'" -- sh -c "$(command_for new)"
else
  farm-bench -n 10 --timeout 300 -- sh -c "$(command_for new)"
fi
