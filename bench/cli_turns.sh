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

source bench/platform.sh
start_platform

# Each program runs from a base folder of its own, signed in with a token written
# into the file by hand (no keyring needed).
setup() {
  mkdir -p "$WORK/$1"
  cp "$2" "$WORK/$1/quindle-cli"
  printf '{"language": "en", "session": {"user": "demo", "token": "%s", "email": "", "email_bound": true}}' \
    "$TOKEN" >"$WORK/$1/config.json"
}
setup new build-bench/quindle-cli
python3 -c "print('hi\\n' * $TURNS, end='')" >"$WORK/input"
# Every run starts without the transcripts of the runs before it.
command_for() { echo "rm -rf $WORK/$1/history; exec $WORK/$1/quindle-cli --model=builtin <$WORK/input >/dev/null"; }

export QUINDLE_AUTH_BASE="$URL" DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent"
if [ $# -ge 1 ]; then
  setup baseline "$1"
  farm-bench -n 10 --timeout 300 --vs "sh -c '$(command_for baseline)'" -- sh -c "$(command_for new)"
else
  farm-bench -n 10 --timeout 300 -- sh -c "$(command_for new)"
fi
