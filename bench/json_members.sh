#!/usr/bin/env bash
# Large JSON objects in the console's files: one turn of a Lumbra model (counted in
# .quota.json) and start-up, with 80,000 members against the same run with 1,000
# (the goal: within 2x). With a baseline program, each 80,000-member run is first
# paired with the baseline's. Timed from outside with farm-bench.
# Usage: bench/json_members.sh [other-quindle-cli]   (builds a Release tree in build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
# A call cut short by its --timeout still prints the runs that finished; go on.
bench() { farm-bench "$@" || echo "(farm-bench ended with status $?)"; }
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUINDLE_TESTS=OFF -DQUINDLE_DESK=OFF >/dev/null
cmake --build build-bench -j2 --target quindle-cli quindle-devplatform >/dev/null

source bench/platform.sh
start_platform
export QUINDLE_AUTH_BASE="$URL" QUINDLE_LUMBRA_HOST=127.0.0.1 DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent"

# Writes config.json (optionally with an extra object of N members) and .quota.json
# (N counts of today, which a turn keeps) into a fresh folder: $1 folder, $2 program,
# $3 members in .quota.json, $4 members in config.json.
setup() {
  mkdir -p "$WORK/$1"
  cp "$2" "$WORK/$1/quindle-cli"
  python3 - "$WORK/$1" "$TOKEN" "$URL" "$3" "$4" <<'PY'
import datetime, json, sys
folder, token, url, quota_members, config_members = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
config = {"language": "en",
          "session": {"user": "demo", "token": token, "email": "", "email_bound": True},
          "cloud_models": [{"id": "cloud:lumbra-sn", "name": "Sn", "base_url": url + "/v1", "model": "quindle-dev"}]}
if config_members:
    config["notes"] = {"note%06d" % i: i for i in range(config_members)}
day = datetime.date.today().isoformat()
quota = {"%s:user%06d:cloud:lumbra-sn" % (day, i): 1 for i in range(quota_members)}
for name, value in (("config.json", config), (".quota.json", quota)):
    with open(f"{folder}/{name}.orig", "w") as f:
        json.dump(value, f, indent=2, ensure_ascii=False)
PY
}
# Every run starts from the files as written, without transcripts.
run_in() {
  echo "cd $WORK/$1 && rm -rf history && cp config.json.orig config.json && cp .quota.json.orig .quota.json && exec ./quindle-cli $2"
}
turn() { run_in "$1" "--model=cloud:lumbra-sn <$WORK/turn-input >/dev/null"; }
start() { run_in "$1" "--model=builtin </dev/null >/dev/null"; }
printf 'hello\n/exit\n' >"$WORK/turn-input"

setup turn-80k build-bench/quindle-cli 80000 0
setup turn-1k build-bench/quindle-cli 1000 0
setup start-80k build-bench/quindle-cli 0 80000
setup start-1k build-bench/quindle-cli 0 1000
if [ $# -ge 1 ]; then
  setup base-turn-80k "$1" 80000 0
  setup base-start-80k "$1" 0 80000
  echo "== one Lumbra turn, 80,000 members in .quota.json: this build (A) against the baseline (B)"
  bench -n 3 --timeout 1200 --vs "sh -c '$(turn base-turn-80k)'" -- sh -c "$(turn turn-80k)"
  echo "== start-up, an 80,000-member object in config.json: this build (A) against the baseline (B)"
  bench -n 3 --timeout 1200 --vs "sh -c '$(start base-start-80k)'" -- sh -c "$(start start-80k)"
fi
echo "== one Lumbra turn: 80,000 members in .quota.json (A) against 1,000 (B)"
bench -n 10 --timeout 300 --vs "sh -c '$(turn turn-1k)'" -- sh -c "$(turn turn-80k)"
echo "== start-up: an 80,000-member object in config.json (A) against 1,000 (B)"
bench -n 10 --timeout 300 --vs "sh -c '$(start start-1k)'" -- sh -c "$(start start-80k)"
